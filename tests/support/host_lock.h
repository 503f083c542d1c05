// A lock shared by the test processes of one machine, for the few resources that tests running
// side by side in one network namespace cannot each have their own of (the agent's own-device
// probe always goes to 127.0.0.1 port 443). Held from construction to destruction.
#pragma once

#include <string>

namespace testsupport {

class HostLock {
 public:
  explicit HostLock(const std::string& name);  // waits (at most three minutes) for the lock
  ~HostLock();
  HostLock(const HostLock&) = delete;
  HostLock& operator=(const HostLock&) = delete;
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace testsupport
