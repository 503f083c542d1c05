// Option parsing for the command-line program.
#include "vantad/cmdline.h"

#include <stdexcept>

#include "qorlibs/ini.h"
#include "vantad/base/log.h"

// Keeps a map of named options, each with its kind, default and current value as text, and fills
// the values from the command words. Options must be defined before Parse, which looks each name
// up in the map and has Set check the text and store it in one canonical form; the typed getters
// convert that form back. Values stay in the map between calls of Parse, so an option absent from
// the words keeps what it had, at first its default.
TFlagSet::Flag& TFlagSet::Define(const std::string& name, Kind kind, std::string def,
                                 const std::string& usage) {
  // A second definition of one option is a programming error of the caller.
  const auto [it, added] = flags_.emplace(name, Flag{kind, usage, def, def});
  if (!added) throw std::logic_error("option defined twice: -" + name);
  return it->second;
}

void TFlagSet::Int(const std::string& name, int64_t def, const std::string& usage, int64_t min,
                   int64_t max) {
  // The default is stored without a range check; min and max bind only the values that pass
  // through Set.
  Flag& f = Define(name, Kind::kInt, std::to_string(def), usage);
  f.min = min;
  f.max = max;
}
void TFlagSet::String(const std::string& name, const std::string& def, const std::string& usage) {
  Define(name, Kind::kString, def, usage);
}
void TFlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  Define(name, Kind::kBool, def ? "true" : "false", usage);
}

bool TFlagSet::Set(Flag& f, const std::string& name, const std::string& text, std::string& why) {
  switch (f.kind) {
    case Kind::kInt: {
      bool ok = false;
      const int64_t v = qor::ini::ParseInt(text, &ok);
      if (!ok) {
        why = "invalid value \"" + text + "\" for flag -" + name + ": parse error";
        return false;
      }
      if (v < f.min || v > f.max) {
        why = "invalid value \"" + text + "\" for flag -" + name + ": not in " +
              std::to_string(f.min) + "-" + std::to_string(f.max);
        return false;
      }
      // Stored in the number's own decimal form, not as typed, so that GetInt can read it back
      // with std::stoll.
      f.value = std::to_string(v);
      return true;
    }
    case Kind::kBool: {
      static const std::map<std::string, bool> kWords = {
          {"1", true},    {"t", true},      {"T", true},      {"true", true},
          {"TRUE", true}, {"True", true},   {"0", false},     {"f", false},
          {"F", false},   {"false", false}, {"FALSE", false}, {"False", false}};
      const auto it = kWords.find(text);
      if (it == kWords.end()) {
        why = "invalid boolean value \"" + text + "\" for -" + name + ": parse error";
        return false;
      }
      f.value = it->second ? "true" : "false";
      return true;
    }
    case Kind::kString:
      f.value = text;
      return true;
  }
  return false;
}

// An empty `why` after the loop means the options ended normally. On an error the options set
// before the bad word keep their new values, and rest_ is left as it was.
TFlagSet::Result TFlagSet::Parse(const std::vector<std::string>& words) {
  std::string why;
  size_t i = 0;
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    // A lone "-" is too short to be an option, so it ends the options and becomes the first
    // remaining word.
    if (w.size() < 2 || w[0] != '-') break;
    size_t dashes = 1;
    if (w[1] == '-') {
      dashes = 2;
      if (w.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = w.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      why = "bad flag syntax: " + w;
      break;
    }
    std::string value;
    bool has_value = false;
    // The first '=' splits, so "-log_file=a=b" gives the value "a=b"; has_value tells "-name="
    // with an empty value from "-name" alone.
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        vlog::WriteStderr(Usage());
        return Result::kHelp;
      }
      why = "flag provided but not defined: -" + name;
      break;
    }
    Flag& f = it->second;
    // A boolean does not take the next word: in "-log_no_stderr false" the option becomes true,
    // and "false" ends the options.
    if (f.kind == Kind::kBool) {
      if (!Set(f, name, has_value ? value : "true", why)) break;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= words.size()) {
        why = "flag needs an argument: -" + name;
        break;
      }
      // The next word is taken whatever it looks like: "-port -5" hands "-5" to Set, where the
      // range check refuses it.
      value = words[++i];
    }
    if (!Set(f, name, value, why)) break;
  }
  if (!why.empty()) {
    vlog::WriteStderr(why + "\n" + Usage());
    return Result::kError;
  }
  rest_.assign(words.begin() + static_cast<std::ptrdiff_t>(std::min(i, words.size())), words.end());
  return Result::kOk;
}

int64_t TFlagSet::GetInt(const std::string& name) const {
  const auto it = flags_.find(name);
  return it == flags_.end() ? 0 : std::stoll(it->second.value);
}
std::string TFlagSet::GetString(const std::string& name) const {
  const auto it = flags_.find(name);
  return it == flags_.end() ? std::string() : it->second.value;
}
bool TFlagSet::GetBool(const std::string& name) const {
  const auto it = flags_.find(name);
  return it != flags_.end() && it->second.value == "true";
}

std::string TFlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (f.kind == Kind::kInt) line += " int";
    if (f.kind == Kind::kString) line += " string";
    // One-letter boolean options keep their text on the same line.
    if (line.size() <= 4)
      line += "\t";
    else
      line += "\n    \t";
    line += f.usage;
    const bool zero = f.def.empty() || f.def == "0" || f.def == "false";
    if (!zero)
      line += f.kind == Kind::kString ? " (default \"" + f.def + "\")" : " (default " + f.def + ")";
    out += line + "\n";
  }
  return out + epilogue_;
}
