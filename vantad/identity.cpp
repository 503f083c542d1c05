// The agent's descriptions of itself, built from the identity and the host system: the short
// one that discovery sends and the host description served with the device list.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "qorlibs/files.h"
#include "qorlibs/license.h"
#include "qorlibs/paths.h"
#include "qorlibs/seal/seal.h"
#include "vantad/base/log.h"
#include "vantad/vanta.h"

extern char** environ;

namespace {

// Runs "/bin/sh -c <command>" and collects its standard output and error together. The child
// gets at most `limit` to finish; one that hangs is killed and counts as a failure.
bool RunShell(const char* command, std::string& output, std::string& err,
              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    err = strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDERR_FILENO);
  char sh[] = "/bin/sh";
  char dash_c[] = "-c";
  std::string cmd(command);
  char* argv[] = {sh, dash_c, cmd.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/bin/sh", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    err = "fork/exec /bin/sh: " + std::string(strerror(rc));
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    struct pollfd p {
      fds[0], POLLIN, 0
    };
    const int pr = poll(&p, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) {
      timed_out = pr == 0;
      break;
    }
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    err = "signal: killed";
    return false;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  err = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                          : "signal: " + std::string(strsignal(WTERMSIG(status)));
  return false;
}

}  // namespace

std::string ProcessUserName() {
  const uid_t uid = geteuid();
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[1024];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) return found->pw_name;
  return std::to_string(uid);
}

std::string UnreadableReason(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    return {};
  }
  const int e = errno;
  return e == ENOENT || e == ENOTDIR ? std::string() : std::string(strerror(e));
}

void TVantad::ReportStartDefaults() {
  // A file that is there but closed to the service user is the usual slip of an installation
  // that moved the agent off root: said once, with what to do.
  const std::string identity = paths::PublicData() + "/.license/licinfo.QOR";
  if (const std::string why = UnreadableReason(identity); !why.empty()) {
    const std::string user = ProcessUserName();
    vlog::Logf("identity file {} is not readable by user {} ({}); give it group {} and mode 0640",
               identity, user, why, user);
  }
  start_warnings_.clear();
  const TQORLicense builtin = DefaultLicense();
  const auto me = License.Get();
  if (me->ClienteId == builtin.ClienteId && me->DevId == builtin.DevId) {
    start_warnings_.push_back("the built-in identity is in use (device " +
                              std::to_string(builtin.DevId) + "): no identity file read at " +
                              identity);
    vlog::Logf(
        "WARNING: the built-in identity is in use (device {}); the suite's identity "
        "file belongs at {}",
        builtin.DevId, identity);
  }
  if (Settings.seal.key == qor::seal::SealParams{}.key) {
    start_warnings_.push_back("the published default seal_key is in use");
    vlog::Logf(
        "WARNING: the published default seal_key is in use; set the installation's own "
        "in the settings file");
  }
}

void TVantad::Update_MyId() {
  // Both descriptions are published whole; the host's system is read before, so no change
  // waits on the shell.
  const auto me = License.Get();
  MyId.Change([&](TQORDeviceScanMyId& m) {
    m.ClienteId = me->ClienteId;
    m.Devid = me->DevId;
    m.IdShowStr = me->IdShowStr;
    m.App = "vantad";
  });

  const std::string version = files::ReadAllText("/etc/os-release");
  std::string out, err;
  const bool uname = RunShell("uname -a", out, err);
  if (!uname) vlog::WriteStdout("ERRO: " + err + "\n");
  Host.Change([&](TQORDeviceScanHost& h) {
    h.App = "vantad";
    h.IdShowStr = me->IdShowStr;
    h.DevId = me->DevId;
    h.ClienteId = me->ClienteId;
    h.Type = "host";
    h.OS.OS = "linux";
    h.OS.Version = version;
    if (uname) h.OS.Kernel = out;  // a failed run keeps what an earlier one found
    h.OS.Platform = "64";
  });
}
