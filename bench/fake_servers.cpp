// The fake site of bench/fake_site.h as a program of its own, for the benches that run the real
// agent against it (bench/run busy, http, ceiling):
//
//   fake_servers CA_FILE SETTINGS_FILE [DELAY_MS]
//
// copies the test CA's PEM to CA_FILE (the agent's tls_ca_file), writes the settings lines
// that point an agent at the site to SETTINGS_FILE, has every server answer after DELAY_MS (a
// second unless told; bench/run ceiling runs several), prints "ready" once every server
// listens, and serves until its standard input closes, SIGTERM or SIGINT arrives, or an hour
// has passed (so that a forgotten one goes away by itself). Only inside a private network
// namespace.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "bench/fake_site.h"
#include "tests/support/https_server.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s CA_FILE SETTINGS_FILE [DELAY_MS]\n", argv[0]);
    return 2;
  }
  // Blocked before any thread starts, so that only the signalfd below sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  if (pthread_sigmask(SIG_BLOCK, &stop, nullptr) != 0) return 1;
  const int sigfd = signalfd(-1, &stop, SFD_CLOEXEC);
  if (sigfd < 0) return 1;

  const auto delay =
      argc == 4 ? std::chrono::milliseconds(std::atoll(argv[3])) : benchsite::kAnswerDelay;
  benchsite::FakeSite site(delay);
  if (!site.Start()) {
    std::fprintf(stderr, "fake_servers: cannot listen on 127.0.0.10-20 (not in a namespace?)\n");
    return 1;
  }
  {
    std::ifstream in(testsupport::HttpsServer::CaFile(), std::ios::binary);
    std::ofstream ca(argv[1], std::ios::binary);
    ca << in.rdbuf();
    std::ofstream(argv[2]) << benchsite::SettingsLines(argv[1]);
    if (!ca) return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  const auto end = std::chrono::steady_clock::now() + std::chrono::hours(1);
  while (std::chrono::steady_clock::now() < end) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {sigfd, POLLIN, 0}};
    if (poll(fds, 2, 1000) < 0) break;
    if (fds[1].revents) break;
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) break;
    if (fds[0].revents & POLLIN) {
      char buf[256];
      if (read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
    }
  }
  close(sigfd);
  return 0;
}
