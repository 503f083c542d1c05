// The in-memory files behind large shared replies.
#include "vantad/http/reply_body.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace vhttp {

// Copies the bytes into a memfd, continuing after short writes; on failure the object still holds
// the text, with descriptor -1.
std::shared_ptr<const FileBytes> FileBytes::Make(std::string bytes) {
  int fd = memfd_create("vantad-reply", MFD_CLOEXEC);
  size_t done = 0;
  while (fd >= 0 && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      // With -1 the destructor won't close this number again, by then possibly another file's.
      fd = -1;
      break;
    }
    done += static_cast<size_t>(n);
  }
  return std::shared_ptr<const FileBytes>(new FileBytes(std::move(bytes), fd));
}

FileBytes::~FileBytes() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace vhttp
