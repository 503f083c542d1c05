// `scripts/run --sandbox` as a newcomer uses it: started in the background, it prints the
// command a second shell reaches the agent with; through that command the record of an
// example client is refreshed from the sandbox's fake site; stopped, it leaves nothing behind.
// The script makes a network namespace of its own inside the test run's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "tests/support/redis_server.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using testsupport::Slurp;

// Output of a shell command, bounded by timeout(1).
std::string Shell(const std::string& command) {
  std::string quoted;
  for (char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  std::string out;
  FILE* p = popen(("timeout 10 sh -c '" + quoted + "' 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(Sandbox, PrintedCommandReachesTheAgentAndTheRecordIsRefreshed) {
  char tmpl[] = "/tmp/vantad-sandbox-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string scratch = tmpl;
  const std::string out_path = scratch + "/out.txt";

  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  env_store.push_back("VANTAD_BIN_DIR=" + std::filesystem::path(VANTAD_BIN).parent_path().string());
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string script = std::string(VANTAD_SOURCE_DIR) + "/scripts/run";
  std::string flag = "--sandbox";
  char bash[] = "bash";
  char* argv[] = {bash, script.data(), flag.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawnp(&pid, "bash", &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);

  // The printed command, once the agent serves.
  std::string command, root;
  const std::regex line(R"(sandbox:   (nsenter [^\n]*curl [^\n]*))");
  const std::regex root_line(R"(sandbox: root (/tmp/vantad-sandbox\.[A-Za-z0-9]+),)");
  for (int i = 0; i < 600 && command.empty(); ++i) {
    const std::string out = Slurp(out_path);
    std::smatch m;
    if (std::regex_search(out, m, line)) command = m[1];
    if (std::regex_search(out, m, root_line)) root = m[1];
    if (command.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(command.empty()) << Slurp(out_path);
  ASSERT_FALSE(root.empty()) << Slurp(out_path);
  EXPECT_TRUE(std::filesystem::exists(root));

  // Client 77 is fetched from the fake site and its servers are found where it says.
  std::string body;
  bool refreshed = false;
  for (int i = 0; i < 60 && !refreshed; ++i) {
    body = Shell(command);
    refreshed = body.find(R"("nome":"Loja Shopping")") != std::string::npos &&
                body.find(R"("webserver_contest":0)") != std::string::npos &&
                body.find(R"("pelto_contest":0)") != std::string::npos;
    if (!refreshed) std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(refreshed) << command << "\n" << body << "\n" << Slurp(out_path);
  EXPECT_NE(body.find(R"("_server_clienteid":4368)"), std::string::npos) << body;

  // Stopped, the agent ends cleanly and the temporary directory goes with the script.
  kill(pid, SIGTERM);
  int status = -1;
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    std::this_thread::sleep_for(50ms);
    if (i == 199) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "the sandbox did not end on SIGTERM";
    }
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << Slurp(out_path);
  EXPECT_FALSE(std::filesystem::exists(root)) << root;
  std::filesystem::remove_all(scratch);
}

}  // namespace
