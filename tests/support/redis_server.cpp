// redis-server and redis-cli as child processes of a test.
#include "tests/support/redis_server.h"

#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

// Runs redis-server as child processes and reads their state from the text that redis-cli prints.
// Start builds the command line, spawns the server and polls it with PING; the pid it stores is
// what Pause, Resume and Stop signal. A SentinelGroup holds six such objects, three servers and
// three Sentinels, and starts the servers first because the Sentinels monitor them. Cli and the
// group's queries go through Shell, so a failed command shows up only as missing or unexpected
// text.
extern char** environ;

namespace testsupport {

RedisServer::RedisServer(uint16_t port, std::vector<std::string> extra, std::string password,
                         std::string sentinel_conf, std::string host)
    : port_(port),
      extra_(std::move(extra)),
      password_(std::move(password)),
      sentinel_conf_(std::move(sentinel_conf)),
      host_(std::move(host)) {
  char tmpl[] = "/tmp/vantad-redis-XXXXXX";
  dir_ = mkdtemp(tmpl) ? tmpl : "/tmp";
}

RedisServer::~RedisServer() {
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool RedisServer::Start() {
  std::vector<std::string> words = {
      "redis-server", "--port",    std::to_string(port_), "--bind", host_,
      "--save",       "",          "--appendonly",        "no",     "--dir",
      dir_,           "--logfile", dir_ + "/redis.log"};
  if (!sentinel_conf_.empty()) {
    // Sentinel rewrites its file as it learns the group: a file of its own in its directory.
    const std::string conf = dir_ + "/sentinel.conf";
    // The stream is a temporary, flushed and closed at the end of this statement, so the file is
    // complete before the Sentinel is spawned and reads it.
    std::ofstream(conf) << "port " << port_ << "\nbind " << host_ << "\ndir " << dir_
                        << "\nlogfile " << dir_ << "/sentinel.log\n"
                        << sentinel_conf_ << "\n";
    // Replaces the words above instead of adding to them: a Sentinel gets its port, address and
    // directory from the file.
    words = {"redis-server", conf, "--sentinel"};
  }
  words.insert(words.end(), extra_.begin(), extra_.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of `words`, which must not change from here until the
  // spawn.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  if (posix_spawnp(&pid_, "redis-server", nullptr, nullptr, argv.data(), environ) != 0) {
    // After a failed spawn the pid is unspecified; -1 keeps later signals from going to it.
    pid_ = -1;
    return false;
  }
  // 200 rounds with 25 ms pauses give about 5 s, plus the time redis-cli takes. On false the pid
  // stays set, so Stop still ends the child.
  for (int i = 0; i < 200; ++i) {
    if (Cli("PING") == "PONG") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

void RedisServer::Pause() {
  // The check matters: kill with pid -1 would signal every process this user may signal.
  if (pid_ >= 0) kill(pid_, SIGSTOP);
}

void RedisServer::Resume() {
  if (pid_ >= 0) kill(pid_, SIGCONT);
}

void RedisServer::Stop() {
  if (pid_ < 0) return;
  kill(pid_, SIGCONT);  // a paused server would not act on the SIGTERM
  kill(pid_, SIGTERM);
  int status = 0;
  // waitpid returns 0 while the child runs. Once the loop has reaped it, the call below returns
  // -1, so SIGKILL is not sent to a pid that may already belong to another process.
  for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  if (waitpid(pid_, &status, WNOHANG) == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  // Makes a second Stop, such as the destructor's after an explicit one, do nothing.
  pid_ = -1;
}

// `args` reaches the shell unquoted, so "INFO replication" becomes two arguments. Errors are
// dropped: a server not yet listening gives empty text, which Start reads as not ready.
std::string RedisServer::Cli(const std::string& args) const {
  const std::string auth = password_.empty() ? "" : " --no-auth-warning -a '" + password_ + "'";
  // Bounded: a paused server would hold redis-cli for ever.
  return Shell("timeout 10 redis-cli -h " + host_ + " -p " + std::to_string(port_) + auth + " " +
               args + " 2>/dev/null");
}

SentinelGroup::SentinelGroup(uint16_t base, std::string password, std::string host) {
  const std::string p = std::to_string(base);
  for (uint16_t i = 0; i < 3; ++i) {
    // A replica's first sync starts at once, not after the 5 s Redis waits for others.
    std::vector<std::string> extra = {
        "--requirepass", password, "--masterauth", password, "--repl-diskless-sync-delay", "0"};
    // Only the second and third servers follow `base`, so the first starts as master. All three
    // have --masterauth, since a failover can turn the first into a replica.
    if (i > 0) extra.insert(extra.end(), {"--replicaof", host, p});
    servers_.push_back(std::make_unique<RedisServer>(base + i, extra, password, "", host));
  }
  // The 2 is the quorum: two of the three Sentinels must agree that the master is down. The
  // monitor line comes first because the lines after it refer to the name it defines.
  const std::string conf = "sentinel monitor vantad " + host + " " + p +
                           " 2\n"
                           "sentinel down-after-milliseconds vantad 1000\n"
                           "sentinel failover-timeout vantad 3000\n"
                           "sentinel parallel-syncs vantad 2\n"
                           "sentinel auth-pass vantad " +
                           password + "\nsentinel sentinel-pass " + password + "\nrequirepass " +
                           password + "\n";
  for (uint16_t i = 0; i < 3; ++i)
    sentinels_.push_back(std::make_unique<RedisServer>(base + 10 + i, std::vector<std::string>{},
                                                       password, conf, host));
}

bool SentinelGroup::Start() {
  for (auto& s : servers_)
    if (!s->Start()) return false;
  for (auto& s : sentinels_)
    if (!s->Start()) return false;
  for (int i = 0; i < 600; ++i) {  // at most 30 s
    // Both replicas synced (not merely connected): a write can be acknowledged by them.
    const std::string info = servers_[0]->Cli("INFO replication");
    size_t online = 0;
    for (size_t at = info.find("state=online"); at != std::string::npos;
         at = info.find("state=online", at + 1))
      ++online;
    bool ready = online == 2;
    // With output to a pipe redis-cli prints names and values on alternating lines, hence
    // "num-slaves\n2". "OK 3" means this Sentinel counts three usable ones; all three must say so
    // in the same round.
    for (auto& s : sentinels_) {
      const std::string master = s->Cli("SENTINEL master vantad");
      ready = ready && s->Cli("SENTINEL ckquorum vantad").rfind("OK 3", 0) == 0 &&
              master.find("num-slaves\n2") != std::string::npos;
    }
    if (ready) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::vector<std::string> SentinelGroup::SentinelAddresses() const {
  std::vector<std::string> out;
  for (const auto& s : sentinels_) out.push_back(s->Address());
  return out;
}

std::string SentinelGroup::Master() {
  for (auto& s : sentinels_) {
    const std::string a = s->Cli("SENTINEL get-master-addr-by-name vantad");
    const size_t nl = a.find('\n');
    if (nl != std::string::npos) return a.substr(0, nl) + ":" + a.substr(nl + 1);
  }
  return "";
}

RedisServer* SentinelGroup::ServerAt(const std::string& address) {
  for (auto& s : servers_)
    if (s->Address() == address) return s.get();
  return nullptr;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // Waits for the command to end; its exit status is not reported.
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace testsupport
