// `scripts/run --sandbox --publish PORT` as a newcomer uses it: started in the background, it
// prints the commands a second shell reaches the agent's API and operator listener with;
// through them the example clients are refreshed from the sandbox's fake site, each reached
// its own way (directly, through a relay, over its VPN, its configuration refused); the
// operator listener answers on the published port of the test's loopback; stopped, it leaves
// nothing behind. The script makes a network namespace of its own inside the test run's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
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

// One GET to 127.0.0.1:port of the test's own network, the whole reply as received.
std::string GetFromLoopback(uint16_t port, const std::string& target) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET " + target +
                            " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nConnection: close\r\n\r\n";
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return out;
}

// The printed API command, asking for another client.
std::string ForClient(const std::string& command, int client) {
  return std::regex_replace(command, std::regex("clienteid: 77"),
                            "clienteid: " + std::to_string(client));
}

TEST(Sandbox, PrintedCommandsReachEveryWayAndThePublishedOperatorPort) {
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
  std::string publish = "--publish";
  // Not the agent's own ports (9101, 9102), which the sandbox's agent holds inside its network.
  constexpr uint16_t kPublished = 19182;
  std::string published = std::to_string(kPublished);
  char bash[] = "bash";
  char* argv[] = {bash, script.data(), flag.data(), publish.data(), published.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawnp(&pid, "bash", &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);

  // The printed commands, once the agent serves.
  std::string command, operator_command, root;
  const std::regex line(R"(sandbox:   (nsenter [^\n]*curl [^\n]*9101[^\n]*))");
  const std::regex operator_line(
      R"(sandbox:   (nsenter [^\n]*curl -s http://127.0.0.1:9102/clients)\n)");
  const std::regex root_line(R"(sandbox: root (/tmp/vantad-sandbox\.[A-Za-z0-9]+),)");
  for (int i = 0; i < 600 && (command.empty() || operator_command.empty()); ++i) {
    const std::string out = Slurp(out_path);
    std::smatch m;
    if (std::regex_search(out, m, line)) command = m[1];
    if (std::regex_search(out, m, operator_line)) operator_command = m[1];
    if (std::regex_search(out, m, root_line)) root = m[1];
    if (command.empty() || operator_command.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(command.empty()) << Slurp(out_path);
  ASSERT_FALSE(operator_command.empty()) << Slurp(out_path);
  ASSERT_FALSE(root.empty()) << Slurp(out_path);
  EXPECT_NE(Slurp(out_path).find("http://127.0.0.1:" + published + "/"), std::string::npos)
      << Slurp(out_path);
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

  // Client 42's own addresses refuse: both servers are reached through relays. Client 63 has
  // no relay: both over its VPN address.
  struct Way {
    int client;
    std::vector<std::string> want;
  } const ways[] = {
      {42,
       {R"("webserver_contest":0)", R"("webserver_via_proxy":true)", R"("pelto_contest":0)",
        R"("pelto_via_proxy":true)"}},
      {63,
       {R"("webserver_contest":0)", R"("webserver_via_vpn":true)", R"("pelto_contest":0)",
        R"("pelto_via_vpn":true)", R"("webserver_ip":"127.0.0.23:8443")"}},
  };
  for (const auto& w : ways) {
    bool reached = false;
    for (int i = 0; i < 60 && !reached; ++i) {
      body = Shell(ForClient(command, w.client));
      reached = true;
      for (const auto& part : w.want) reached = reached && body.find(part) != std::string::npos;
      if (!reached) std::this_thread::sleep_for(500ms);
    }
    EXPECT_TRUE(reached) << w.client << "\n" << body;
  }

  // Client 99's configuration is refused by the service: the operator's list says so, through
  // the printed command and through the published port alike.
  Shell(ForClient(command, 99));
  std::string clients;
  for (int i = 0; i < 60; ++i) {
    clients = Shell(operator_command + "?q=99");
    if (clients.find(R"("refresh":"not_accepted")") != std::string::npos) break;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_NE(clients.find(R"("clienteid":99)"), std::string::npos) << clients;
  EXPECT_NE(clients.find(R"("refresh":"not_accepted")"), std::string::npos) << clients;
  const std::string health = GetFromLoopback(kPublished, "/healthz");
  EXPECT_EQ(health.rfind("HTTP/1.1 200", 0), 0u) << health;
  const std::string via_published = GetFromLoopback(kPublished, "/clients?q=42");
  EXPECT_NE(via_published.find(R"("via":"relay")"), std::string::npos) << via_published;
  EXPECT_NE(GetFromLoopback(kPublished, "/").find("<html"), std::string::npos);

  // The MAC vendor file came from the fake site.
  for (int i = 0; i < 200 && !std::filesystem::exists(root + "/var/qort/.data/mac-vendor.txt"); ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_NE(Slurp(root + "/var/qort/.data/mac-vendor.txt").find("Raspberry Pi"), std::string::npos);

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
  // The published port went with it.
  EXPECT_EQ(GetFromLoopback(kPublished, "/healthz"), "");
  std::filesystem::remove_all(scratch);
}

}  // namespace
