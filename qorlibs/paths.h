// The suite's directory tree. Every path of the agent hangs below "/var/qort/"; a root prefix
// (a setting) is put in front of it by plain concatenation, so packagers and tests can move the
// whole tree. Paths are built by concatenation as the suite always has, doubled slashes
// included, and used unchanged.
#pragma once

#include <string>

namespace paths {

// Text put unchanged in front of "/var/qort/". Set once at start, before any thread runs.
void SetRoot(std::string root);
const std::string& Root();

std::string Log();             // "/var/qort/log/"
std::string PublicData();      // "/var/qort/.data/"
std::string ConnectionInfo();  // PublicData() + "/63696e66/"

// Creates the three directories, one level each, mode 0777 before the umask. Below a root that
// exists (a tree moved by the settings, a fresh directory of a test or a sandbox), "var/" and
// "var/qort/" are made first (0755), so that such a root needs nothing made by hand; the
// machine's own "/var/qort/" (no root) is the installer's and is never made here. Errors (an
// existing directory, a missing parent) are ignored: later file operations report their own.
void CreatePaths();

}  // namespace paths
