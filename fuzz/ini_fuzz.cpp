// libFuzzer target for the INI reader: the identity file comes from another program and may be
// damaged, so parsing and interpolating arbitrary bytes must stay memory-safe and bounded.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/log_check.h"
#include "qorlibs/ini.h"

namespace {

// Reads every entry of a section and looks its keys up again, which takes the other lookup path.
void Walk(const qor::ini::File& f, std::string_view section) {
  (void)f.HasSection(section);
  for (const auto& [key, value] : f.Entries(section)) {
    const auto again = f.Get(section, key);
    if (!again || *again != value) __builtin_trap();
    (void)f.GetInt(section, key);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string err;
  const auto f = qor::ini::File::Parse(text, qor::ini::Options{.interpolate = true}, &err);
  if (!f) return 0;

  Walk(*f, "DEFAULT");
  Walk(*f, "licinfo");
  // Reach every section the input names, by taking header names straight from its lines.
  for (size_t pos = 0; pos < text.size();) {
    const size_t nl = text.find('\n', pos);
    const std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    const size_t open = line.find('[');
    const size_t close = line.find(']', open == std::string_view::npos ? 0 : open);
    if (open != std::string_view::npos && close != std::string_view::npos) {
      Walk(*f, line.substr(open + 1, close - open - 1));
    }
  }
  for (const char* key : {"id", "idshow", "gid", "clienteid", "clientenome"}) {
    (void)f->Get("licinfo", key);
    (void)f->GetInt("licinfo", key);
  }
  return 0;
}
