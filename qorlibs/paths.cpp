// Directory names of the suite's tree, below an optional root prefix.
#include "qorlibs/paths.h"

#include <sys/stat.h>

namespace paths {
namespace {
std::string& RootStore() {
  static std::string root;
  return root;
}
}  // namespace

void SetRoot(std::string root) {
  RootStore() = std::move(root);
}
const std::string& Root() {
  return RootStore();
}

std::string Log() {
  return Root() + "/var/qort/log/";
}
std::string PublicData() {
  return Root() + "/var/qort/.data/";
}
std::string ConnectionInfo() {
  return PublicData() + "/63696e66/";
}

void CreatePaths() {
  struct stat st;
  if (!Root().empty() && stat(Root().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    mkdir((Root() + "/var").c_str(), 0755);
    mkdir((Root() + "/var/qort").c_str(), 0755);
  }
  for (const std::string& dir : {Log(), PublicData(), ConnectionInfo()}) mkdir(dir.c_str(), 0777);
}

}  // namespace paths
