// A small TCP forwarder of `scripts/run --sandbox --publish PORT`: the sandbox's network holds
// only its own loopback, so a desktop browser of the machine cannot reach the operator
// listener there. A Unix socket file is reachable from both networks, so two of these carry
// each connection: one inside the sandbox listens on the socket file and connects to the
// operator listener, one outside listens on 127.0.0.1:PORT and connects to the socket file.
//
//   vantad_sandbox_forward tcp ADDRESS:PORT unix PATH   (listens on loopback only)
//   vantad_sandbox_forward unix PATH tcp ADDRESS:PORT
//
// Prints "ready" once it listens; ends on SIGTERM or SIGINT, or when the process that started
// it ends. At most 64 connections at once; one that stays silent both ways for ten minutes, or
// whose far side does not accept within 5 s, is closed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr int kMaxConnections = 64;
constexpr int kConnectTimeoutMs = 5000;
constexpr int kIdleTimeoutMs = 10 * 60 * 1000;

struct Endpoint {
  bool unix_socket = false;
  std::string path;  // unix
  sockaddr_in in{};  // tcp
};

bool ParseEndpoint(const std::string& kind, const std::string& text, Endpoint& out) {
  if (kind == "unix") {
    if (text.empty() || text.size() >= sizeof(sockaddr_un::sun_path)) return false;
    out.unix_socket = true;
    out.path = text;
    return true;
  }
  if (kind != "tcp") return false;
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string host = text.substr(0, colon);
  const long port = std::strtol(text.c_str() + colon + 1, nullptr, 10);
  if (port < 1 || port > 65535) return false;
  out.in.sin_family = AF_INET;
  out.in.sin_port = htons(static_cast<uint16_t>(port));
  return inet_pton(AF_INET, host.c_str(), &out.in.sin_addr) == 1;
}

int NewSocket(const Endpoint& e) {
  return socket(e.unix_socket ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

sockaddr_un UnixAddress(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size());
  return a;
}

int Listen(const Endpoint& e) {
  const int fd = NewSocket(e);
  if (fd < 0) return -1;
  int rc;
  if (e.unix_socket) {
    unlink(e.path.c_str());
    const sockaddr_un a = UnixAddress(e.path);
    rc = bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  } else {
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    rc = bind(fd, reinterpret_cast<const sockaddr*>(&e.in), sizeof e.in);
  }
  if (rc != 0 || listen(fd, 64) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A connection to the far side, given up after kConnectTimeoutMs.
int Connect(const Endpoint& e) {
  const int fd = NewSocket(e);
  if (fd < 0) return -1;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  int rc;
  if (e.unix_socket) {
    const sockaddr_un a = UnixAddress(e.path);
    rc = connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  } else {
    rc = connect(fd, reinterpret_cast<const sockaddr*>(&e.in), sizeof e.in);
  }
  if (rc != 0 && (errno == EINPROGRESS || errno == EAGAIN)) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (poll(&p, 1, kConnectTimeoutMs) == 1 &&
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
      rc = 0;
  }
  if (rc != 0) {
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Copies both ways until both sides have ended, one of them fails, or nothing moves for
// kIdleTimeoutMs. A side that ends its sending is passed on as a half close.
void Relay(int a, int b) {
  const int fds[2] = {a, b};
  // A side that has ended is left out of the wait (a negative descriptor), so that its
  // hang-up is not reported again and again while the other side still sends.
  pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buf[16384];
  while (p[0].fd >= 0 || p[1].fd >= 0) {
    const int n = poll(p, 2, kIdleTimeoutMs);
    if (n <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || (p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t got = read(fds[i], buf, sizeof buf);
      const int to = fds[1 - i];
      if (got <= 0) {
        if (got < 0) return;
        p[i].fd = -1;
        shutdown(to, SHUT_WR);
        continue;
      }
      for (ssize_t sent = 0; sent < got;) {
        const ssize_t w = send(to, buf + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
        if (w <= 0) return;
        sent += w;
      }
    }
  }
}

std::atomic<int> g_connections{0};

}  // namespace

int main(int argc, char** argv) {
  Endpoint from, to;
  if (argc != 5 || !ParseEndpoint(argv[1], argv[2], from) || !ParseEndpoint(argv[3], argv[4], to)) {
    std::fprintf(stderr, "usage: %s tcp ADDRESS:PORT unix PATH | unix PATH tcp ADDRESS:PORT\n",
                 argv[0]);
    return 2;
  }
  // Published on the machine's own loopback only, never on an address others reach.
  if (!from.unix_socket && (ntohl(from.in.sin_addr.s_addr) >> 24) != 127) {
    std::fprintf(stderr, "sandbox forward: %s is not a loopback address\n", argv[2]);
    return 2;
  }
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  if (pthread_sigmask(SIG_BLOCK, &stop, nullptr) != 0) return 1;
  const int listener = Listen(from);
  if (listener < 0) {
    std::fprintf(stderr, "sandbox forward: cannot listen on %s: %s\n", argv[2],
                 std::strerror(errno));
    return 1;
  }
  std::thread([listener, to] {
    for (;;) {
      const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if (g_connections.load() >= kMaxConnections) {
        close(c);
        continue;
      }
      ++g_connections;
      std::thread([c, to] {
        if (const int far = Connect(to); far >= 0) {
          Relay(c, far);
          close(far);
        }
        close(c);
        --g_connections;
      }).detach();
    }
  }).detach();
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  if (from.unix_socket) unlink(from.path.c_str());
  return 0;
}
