// Two small file operations shared by the suite's programs.
#pragma once

#include <string>

namespace files {

// The whole file as text; empty text on any error.
std::string ReadAllText(const std::string& path);

// False only when the status query says the path does not exist; any other outcome, another
// error included, counts as existing.
bool Exists(const std::string& path);

}  // namespace files
