// Licence file reading.
#include "qorlibs/license.h"

#include <unistd.h>

#include "qorlibs/ini.h"
#include "qorlibs/paths.h"

// The identity comes wholly from the file or wholly from these constants: LicReadFromFile picks
// once, on whether the load succeeds, so a file that loads but lacks keys is not completed from
// here.
TQORLicense DefaultLicense() {
  TQORLicense l;
  l.ClienteId = 4368;
  l.ClienteNome = "QOR TECNOLOGIA";
  l.DevId = 1294;
  l.IdShow = 1294;
  l.IdShowStr = "100 001 294";
  return l;
}

TQORLicense LicReadFromFile() {
  const std::string path = paths::PublicData() + "/.license/licinfo.QOR";
  qor::ini::Options opt;
  opt.interpolate = true;
  std::string err;
  const auto file = qor::ini::File::Load(path, opt, &err);
  if (!file) {
    // Standard output only, not the log; a line of its own, as the identity lines follow it.
    const std::string msg = "Fail to read file: " + err + "\n";
    // The result is taken and ignored, so a failed write cannot change the identity returned.
    [[maybe_unused]] const ssize_t n = write(STDOUT_FILENO, msg.data(), msg.size());
    return DefaultLicense();
  }
  return LicFromIni(*file);
}

TQORLicense LicFromIni(const qor::ini::File& file) {
  TQORLicense l;
  constexpr std::string_view kSec = "licinfo";
  l.ClienteId = file.GetInt(kSec, "clienteid");
  l.ClienteNome = file.Get(kSec, "clientenome").value_or("");
  l.DevId = file.GetInt(kSec, "id");
  l.IdShow = file.GetInt(kSec, "idshow");
  // Read from its own key, not formatted from idshow, so the two can differ.
  l.IdShowStr = file.Get(kSec, "GID").value_or("");
  return l;
}
