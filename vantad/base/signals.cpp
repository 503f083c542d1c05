// Signals taken synchronously by the main task (sigtimedwait), so that what they cause (log
// lines, file opens, an orderly stop) runs as ordinary code.
#include "vantad/base/signals.h"

#include <signal.h>
#include <time.h>

#include <cerrno>

namespace vsignals {
namespace {

sigset_t Set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void Block() {
  // A signal ignored by inheritance (nohup ignores SIGHUP, a shell's background job SIGINT)
  // would be discarded instead of waiting to be taken.
  for (int sig : {SIGHUP, SIGTERM, SIGINT}) signal(sig, SIG_DFL);
  const sigset_t set = Set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Taken Wait(std::chrono::milliseconds limit, int* signo) {
  const sigset_t set = Set();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(limit);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(s.count());
  ts.tv_nsec = static_cast<long>(std::chrono::nanoseconds(limit - s).count());
  const int sig = sigtimedwait(&set, nullptr, &ts);
  if (sig < 0) return Taken::kNone;  // time-out or EINTR: the caller waits again
  if (signo) *signo = sig;
  return sig == SIGHUP ? Taken::kReopenLog : Taken::kStop;
}

const char* Name(int signo) {
  switch (signo) {
    case SIGHUP:
      return "SIGHUP";
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    default:
      return "signal";
  }
}

}  // namespace vsignals
