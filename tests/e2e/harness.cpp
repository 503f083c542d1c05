// Harness implementation: process control through posix_spawn, HTTP through Beast.
#include "tests/e2e/harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// Runs the agent as a child process on a private temporary directory and watches it from outside,
// through its files, its captured output and HTTP polls. Settings and launcher words must be in
// place before Start, which writes the settings file, spawns the child and keeps its pid in pid_.
// Wait reaps the child and puts pid_ back to -1, the value by which Stop and the destructor know
// that nothing is left to end.
extern char** environ;

namespace e2e {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

// Every exception, a refused connection included, ends as status 0, so callers can poll a server
// that is not up yet.
HttpReply Http(uint16_t port, const std::string& method, const std::string& target,
               const std::map<std::string, std::string>& headers, std::chrono::milliseconds limit) {
  HttpReply out;
  try {
    boost::asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(limit);
    stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> req(http::string_to_verb(method), target, 11);
    req.set(http::field::host, "127.0.0.1");
    // set() replaces a field of the same name, so a caller's Host wins over the default above.
    for (const auto& [k, v] : headers) req.set(k, v);
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    // Raises the parser's default limit, above which a large body would fail the read and give
    // status 0.
    parser.body_limit(64 * 1024 * 1024);
    http::read(stream, buf, parser);
    const auto& res = parser.get();
    out.status = res.result_int();
    for (const auto& f : res) {
      std::string name(f.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // When a field is repeated, the last value stays.
      out.headers[name] = std::string(f.value());
    }
    out.body = res.body();
  } catch (const std::exception&) {
    out.status = 0;
  }
  return out;
}

Agent::Agent() {
  // A writable array, because mkdtemp puts the final name in place of the X's.
  char tmpl[] = "/tmp/vantad-e2e-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
  root_ = tmpl;
  std::filesystem::create_directories(root_ + "/var/qort");
  settings_ = "[vantad]\nroot = " + root_ + "\n";
}

Agent::~Agent() {
  // The child has to end first, or it could still create files while the tree is being removed.
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

void Agent::WriteFile(const std::string& rel, const std::string& text) const {
  const std::filesystem::path p = root_ + "/" + rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A missing file reads as an empty string, so output can be polled before it exists.
std::string Agent::ReadFile(const std::string& rel) const {
  std::ifstream in(root_ + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Agent::FileExists(const std::string& rel) const {
  struct stat st;
  return stat((root_ + "/" + rel).c_str(), &st) == 0;
}

void Agent::Start(const std::vector<std::string>& args, const std::string& name) {
  { std::ofstream(SettingsPath()) << settings_; }
  std::string program = VANTAD_BIN;
  if (!name.empty()) {
    program = root_ + "/" + name;
    // Throws if the link exists, so one Agent can use a given name for a single Start.
    std::filesystem::create_symlink(VANTAD_BIN, program);
  }
  std::vector<std::string> words = launcher_;
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  // argv points into the strings of words, which must not change from here until the spawn.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  // An inherited VANTAD_SETTINGS is dropped, leaving the child just the entry added below.
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("VANTAD_SETTINGS=", 0) != 0) env_store.emplace_back(*e);
  env_store.push_back("VANTAD_SETTINGS=" + SettingsPath());
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string out = root_ + "/output.txt";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // O_APPEND keeps the output of earlier runs when the same Agent is started again.
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  // Must follow the open, so that standard error joins the file and not the test's own output.
  posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  const int rc =
      launcher_.empty()
          ? posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data())
          : posix_spawnp(&pid_, words[0].c_str(), &fa, nullptr, argv.data(), envp.data());
  if (rc != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  if (pid_ < 0) throw std::runtime_error("spawn " + words[0]);
}

// A child ended by a signal gives 128 plus its number: SIGTERM, 15, gives 143. Without a child the
// result is -1 at once.
int Agent::Wait(std::chrono::milliseconds limit) {
  if (pid_ < 0) return -1;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Once reaped, the pid may be reused by the system, so it must not be signalled again.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

void Agent::Stop() {
  if (pid_ < 0) return;
  kill(pid_, SIGTERM);
  if (Wait(std::chrono::seconds(5)) == -1 && pid_ > 0) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
}

std::string Agent::Output() const {
  return ReadFile("output.txt");
}

// Searches the whole file, so text from an earlier run also counts. The text is looked for at
// least once, even with a zero limit.
bool Agent::WaitOutput(const std::string& text, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  do {
    if (Output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

bool Agent::WaitServing(uint16_t port, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  do {
    if (Http(port, "GET", "/zebdevs/DevicesConInfos.QORT", {}, std::chrono::seconds(1)).status ==
        200)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

bool Agent::StartServing(uint16_t port, const std::vector<std::string>& extra) {
  std::vector<std::string> args{"-port", std::to_string(port)};
  args.insert(args.end(), extra.begin(), extra.end());
  Start(args);
  return WaitServing(port);
}

// TestPort(130) is 19230. Ports differ only if tests pass different n, and n above 46435 would
// wrap past 65535.
uint16_t TestPort(int n) {
  return static_cast<uint16_t>(19100 + n);
}

}  // namespace e2e
