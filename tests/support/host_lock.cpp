/*
 * Takes an exclusive flock on a file under /tmp named after the resource; when the file cannot be
 * opened or the deadline passes, fd_ keeps its -1 and Held() tells the caller.
 */
#include "tests/support/host_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace testsupport {

HostLock::HostLock(const std::string& name) {
  const std::string path = "/tmp/vantad-test-" + name + ".lock";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  // A plain LOCK_EX would block with no deadline.
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (std::chrono::steady_clock::now() > end) {
      close(fd);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  fd_ = fd;
}

HostLock::~HostLock() {
  if (fd_ >= 0) close(fd_);  // closing releases the lock
}

}  // namespace testsupport
