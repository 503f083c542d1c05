// Whole-file reads and the existence test, with the suite's error conventions.
#include "qorlibs/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace files {

std::string ReadAllText(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes from earlier rounds are dropped, so a read that fails midway cannot pass for a
      // shorter file.
      out.clear();
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

bool Exists(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return true;
  // stat follows links, so a dangling link gives ENOENT and counts as missing, while a path below
  // a regular file gives ENOTDIR and counts as existing.
  return errno != ENOENT;
}

}  // namespace files
