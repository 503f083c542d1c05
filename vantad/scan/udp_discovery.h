// The suite's UDP discovery protocol on port 59039: every datagram is one sealed JSON text.
// The agent broadcasts a request every 35 s (sooner when a device route asked), answers every
// request it hears with its own short description, direct and by broadcast, at the port the
// request names, and lists every answer it hears. It hears its own broadcast, so it answers
// and lists itself too.
//
// Two long-lived threads: the listener (with its bind retries) and the request sender. Both
// wait in bounded steps, so Stop() ends them within a second.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "qorlibs/json.h"
#include "qorlibs/vanta_identity.h"
#include "vantad/base/log.h"

class QORDevScan;

inline constexpr uint16_t kDiscoveryPort = 59039;

// The discovery request: the port the requester wants its replies at, and its clock.
struct TQORDeviceScanRequest {
  int64_t Port = 0;
  int64_t Tick = 0;
  static constexpr auto json_fields() {
    using T = TQORDeviceScanRequest;
    return std::make_tuple(qjson::F("port", &T::Port), qjson::F("tick", &T::Tick));
  }
};

// "host:port" split at every colon: the first part and the second read as a decimal number;
// with fewer than two parts, empty text and 0.
std::pair<std::string, int64_t> HostInfo(const std::string& hostport);

// Sends `text` (sealed first when `seal`) as one datagram to "a.b.c.d:port" from a fresh
// ephemeral port, with broadcast permission. A socket that cannot be set up is reported on
// standard output; a failed write is ignored.
void udp_send(const std::string& addr, std::string text, bool seal);

template <class T>
void udp_send_any(const std::string& addr, const T& record, bool seal) {
  udp_send(addr, qjson::Marshal(record), seal);
}

class TUdpDiscovery {
 public:
  struct Env {
    QORDevScan* scan = nullptr;
    // The agent's description as sent in replies (its tick is set per reply).
    std::function<TQORDeviceScanMyId()> myid;
    // Pulls the device list from the instance serving on this machine; called after every
    // failed bind, on a thread of its own choosing (it must not block the listener).
    std::function<void()> pull;
    uint16_t port = kDiscoveryPort;  // the protocol's port; tests pick their own
  };
  explicit TUdpDiscovery(Env env) : env_(std::move(env)) {}
  ~TUdpDiscovery() { Stop(); }
  TUdpDiscovery(const TUdpDiscovery&) = delete;
  TUdpDiscovery& operator=(const TUdpDiscovery&) = delete;

  // Starts the discovery loop and returns.
  void Start();
  void Stop();

  // The loop: serve, or after a failed bind pull the list and retry 5 s later.
  void qor_disc_udp_init();
  // One attempt; 1 when the port cannot be bound, else serves until stopped.
  int qor_disc_udp_listen();
  int qor_disc_udp_listen_port(uint16_t port);
  void qor_disc_udp_listen_send_request();

  // One received datagram from `from_ip`; public for the fuzzer.
  void HandleDatagram(std::string_view bytes, const std::string& from_ip, uint16_t from_port);

 private:
  // Sleeps up to `ms`, or less when stopping; false when stopping.
  bool Pause(int ms);

  Env env_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread loop_, sender_;
  bool sender_started_ = false;
  // Anyone on the LAN can send datagrams that do not open: at most ten such lines a minute.
  vlog::Limiter decrypt_errors_{"qor_disc_udp_listen@90 decript error"};
};
