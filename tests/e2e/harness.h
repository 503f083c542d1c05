// Test harness for the real agent: a private root directory and settings file per test, the
// program started as a child with its output captured, and a small HTTP client for its API.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

struct HttpReply {
  int status = 0;                              // 0: no answer
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One request on a fresh connection to 127.0.0.1:port, with a bounded wait.
HttpReply Http(uint16_t port, const std::string& method, const std::string& target,
               const std::map<std::string, std::string>& headers = {},
               std::chrono::milliseconds limit = std::chrono::seconds(5));

class Agent {
 public:
  // A fresh root below /tmp with "var/qort" in it, and a settings file naming it.
  Agent();
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  const std::string& Root() const { return root_; }
  std::string SettingsPath() const { return root_ + "/vantad.ini"; }
  // Extra lines for the [vantad] section of the settings file (before Start).
  void AddSetting(const std::string& line) { settings_ += line + "\n"; }
  void WriteFile(const std::string& rel, const std::string& text) const;
  std::string ReadFile(const std::string& rel) const;
  bool FileExists(const std::string& rel) const;

  // Words run in place of the program, which follows them with its arguments; the first is
  // looked up on PATH. For a launcher that prepares the program's surroundings (a network
  // namespace, say) and then execs it; Pid() is then the launcher's process. Before Start.
  void SetLauncher(std::vector<std::string> words) { launcher_ = std::move(words); }
  // Starts the program (under `name`, a link to it, when given) with the arguments.
  void Start(const std::vector<std::string>& args, const std::string& name = "");
  // Waits for the process to end; its exit status, or -1 when it did not end in time.
  int Wait(std::chrono::milliseconds limit);
  void Stop();
  pid_t Pid() const { return pid_; }
  // Standard output and standard error of the program so far.
  std::string Output() const;
  // Waits until the output holds `text`.
  bool WaitOutput(const std::string& text, std::chrono::milliseconds limit) const;
  // Starts the program with "-port <port>" and the extra arguments, and waits until it serves.
  bool StartServing(uint16_t port, const std::vector<std::string>& extra = {});
  // Waits until the API answers on `port`.
  bool WaitServing(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  std::string root_;
  std::string settings_;
  std::vector<std::string> launcher_;
  pid_t pid_ = -1;
};

// A unique TCP port for a test, so that tests may run side by side.
uint16_t TestPort(int n);

}  // namespace e2e
