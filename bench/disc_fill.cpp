// Fills an agent's device list through its discovery port: one sealed reply from each of N
// loopback addresses (127.0.<k>.<j>) to 127.0.0.1:59039, as that many suite devices answering
// would. Used by bench/run before it measures the device route.
//   disc_fill <count>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "qorlibs/seal/seal.h"

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(59039);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  int sent = 0;
  for (int i = 0; i < count; ++i) {
    const std::string ip =
        "127.0." + std::to_string(10 + i / 250) + "." + std::to_string(i % 250 + 1);
    const std::string reply = C_Encrypt_String(
        R"({"clienteId":4368,"devid":)" + std::to_string(20000 + i) +
        R"(,"idShowStr":"dev","app":"camera","versao_string":"1.0","hw_model":"R40817",)"
        R"("mac":"AA:BB:CC:00:11:22","online":true})");
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, ip.c_str(), &from.sin_addr);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
            static_cast<ssize_t>(reply.size()))
      ++sent;
    if (fd >= 0) close(fd);
    if (i % 100 == 99) usleep(20000);  // let the listener keep up: datagrams are not queued
  }
  std::printf("sent %d replies\n", sent);
  return sent == count ? 0 : 1;
}
