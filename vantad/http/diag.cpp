// The diagnostic pages read the process's own entries below /proc, so they show what the
// kernel sees: every thread with its name and state, resident memory and its peak, every open
// descriptor, and the time since start.
#include "vantad/http/diag.h"

#include <dirent.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "qorlibs/files.h"
#include "qorlibs/strings.h"
#include "vantad/base/log.h"
#include "vantad/http/http_server.h"
#include "vantad/http/router.h"

namespace {

namespace http = boost::beast::http;

// Set during static initialisation, before main runs, so uptime counts from program load; the
// steady clock keeps it unaffected by changes of the wall clock.
const auto kStart = std::chrono::steady_clock::now();

// A directory that cannot be opened gives an empty list, so the pages then show a count of 0
// instead of failing.
std::vector<std::string> DirEntries(const char* dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir)) {
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.emplace_back(e->d_name);
    closedir(d);
  }
  // Shorter names first puts decimal ids in numeric order without parsing them: "9" comes before
  // "10", which plain text order would reverse.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return out;
}

std::string ThreadsPage() {
  std::string out;
  const auto tids = DirEntries("/proc/self/task");
  out += fmt::format("threads: {}\n", tids.size());
  for (const auto& tid : tids) {
    std::string name = files::ReadAllText("/proc/self/task/" + tid + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    // The state is the field after the parenthesised name of the stat line.
    const std::string stat = files::ReadAllText("/proc/self/task/" + tid + "/stat");
    // The last ')' is searched for because a thread name may contain one itself: in "7 (a)b) S 1"
    // it is at index 6, and skipping it and the space gives 'S' at index 8. Empty text, as for a
    // thread that has just ended, gives '?'.
    const size_t close = stat.rfind(')');
    const char state =
        close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
    out += fmt::format("{} {} {}\n", tid, name, state);
  }
  return out;
}

// Gives the rest of the line after the key, without its leading blanks: "VmRSS:\t  1234 kB" yields
// "1234 kB". An absent key yields "?".
std::string StatusField(const std::string& status, const std::string& key) {
  const size_t pos = status.find(key + ":");
  if (pos == std::string::npos) return "?";
  size_t b = status.find_first_not_of(" \t", pos + key.size() + 1);
  size_t e = status.find('\n', b);
  return status.substr(b, e == std::string::npos ? e : e - b);
}

std::string MemoryPage() {
  const std::string status = files::ReadAllText("/proc/self/status");
  return fmt::format("VmRSS: {}\nVmHWM: {}\n", StatusField(status, "VmRSS"),
                     StatusField(status, "VmHWM"));
}

std::string FilesPage() {
  // The listing includes the descriptor opendir itself used, which is closed again before the
  // links are read.
  const auto fds = DirEntries("/proc/self/fd");
  std::string out = fmt::format("open files: {}\n", fds.size());
  for (const auto& fd : fds) {
    char target[512];
    const std::string link = "/proc/self/fd/" + fd;
    // readlink writes no terminating NUL, so the string is built from the returned length; a
    // target longer than 511 bytes is cut.
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    out += fmt::format("{} {}\n", fd, n > 0 ? std::string(target, static_cast<size_t>(n)) : "?");
  }
  return out;
}

std::string UptimePage() {
  const auto up =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - kStart);
  return fmt::format("uptime: {}s\n", up.count());
}

void Text(vhttp::Response& res, std::string body) {
  res.result(http::status::ok);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
}

}  // namespace

// The address is captured by copy because the detached thread may outlive the caller's string.
// Listen can wait for a name to resolve, which is why it runs off the caller's thread.
void StartDiagnosticServer(const std::string& address) {
  std::thread([address] {
    // The settings have checked the address: one port in 1-65535, or none.
    const u_strings::THostPort hp = u_strings::SplitHostPort(address);
    const std::string host(hp.host);
    int port = 0;
    try {
      port = hp.has_port ? std::stoi(std::string(hp.port)) : 0;
    } catch (const std::exception&) {
      port = -1;
    }
    if (port <= 0 || port > 65535) {
      vlog::Logf("listen tcp {}: invalid port", address);
      return;
    }
    // Allocated and kept for the life of the process: the server and its sessions hold a reference
    // to the router after this thread has ended.
    auto* router = new vhttp::Router;
    router->Add("/debug/pprof/", http::verb::get, [](const vhttp::Request&, vhttp::Response& res) {
      Text(res, UptimePage() + "\n" + MemoryPage() + "\n" + ThreadsPage() + "\n" + FilesPage());
    });
    router->Add("/debug/pprof/threads", http::verb::get,
                [](const vhttp::Request&, vhttp::Response& res) { Text(res, ThreadsPage()); });
    router->Add("/debug/pprof/memory", http::verb::get,
                [](const vhttp::Request&, vhttp::Response& res) { Text(res, MemoryPage()); });
    router->Add("/debug/pprof/files", http::verb::get,
                [](const vhttp::Request&, vhttp::Response& res) { Text(res, FilesPage()); });
    router->Add("/debug/pprof/uptime", http::verb::get,
                [](const vhttp::Request&, vhttp::Response& res) { Text(res, UptimePage()); });
    auto* server = new vhttp::Server(*router, 1);
    boost::system::error_code ec;
    // Listen has to precede Start, which begins accepting only if the acceptor is already open.
    if (!server->Listen(host, static_cast<uint16_t>(port), ec)) {
      vlog::Logf("listen tcp {}: {}", address, ec.message());
      return;
    }
    server->Start();
  }).detach();
}
