// libzmq's connect never fails for an endpoint that refuses: the socket retries in the
// background. The dial is therefore watched through the socket monitor: a connection, or ten
// retries 250 ms apart without one (then "could not dial"), decides it. After a failed dial
// the endpoint is dropped, so no message ever arrives on that socket.
#include "vantad/zmq_subscriber.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <vector>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "vantad/base/log.h"

namespace {

constexpr int kReconnectMs = 250;
constexpr int kDialRetries = 10;
constexpr int kReceiveStepMs = 1000;  // receives wait in bounded steps

zmq::context_t& Context() {
  static zmq::context_t* const ctx = new zmq::context_t(1);  // lives for the process
  return *ctx;
}

// Waits for the outcome of the dial on `sub`: true on a connection, false with the reason.
bool Dial(zmq::socket_t& sub, const std::string& endpoint, std::string& why) {
  static std::atomic<int> n{0};
  const std::string monitor_addr = fmt::format("inproc://zmq-dial-{}", n++);
  if (zmq_socket_monitor(sub.handle(), monitor_addr.c_str(),
                         ZMQ_EVENT_CONNECTED | ZMQ_EVENT_CONNECT_RETRIED) != 0) {
    why = zmq_strerror(zmq_errno());
    return false;
  }
  zmq::socket_t mon(Context(), zmq::socket_type::pair);
  mon.connect(monitor_addr);
  try {
    sub.connect(endpoint);
  } catch (const zmq::error_t& e) {
    zmq_socket_monitor(sub.handle(), nullptr, 0);
    why = e.what();
    return false;
  }
  int retries = 0;
  bool connected = false;
  // Each retry comes about 250 ms after the last; the bound covers all of them with room.
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(kReconnectMs * (kDialRetries + 4) + 2000);
  while (!connected && retries < kDialRetries && std::chrono::steady_clock::now() < end) {
    zmq::pollitem_t item{mon.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, std::chrono::milliseconds(100)) <= 0) continue;
    zmq::message_t event, address;
    if (!mon.recv(event) || !mon.recv(address)) break;
    if (event.size() < 2) continue;
    uint16_t id = 0;
    std::memcpy(&id, event.data(), sizeof id);
    if (id == ZMQ_EVENT_CONNECTED) connected = true;
    if (id == ZMQ_EVENT_CONNECT_RETRIED) ++retries;
  }
  zmq_socket_monitor(sub.handle(), nullptr, 0);
  if (connected) return true;
  why = fmt::format("dial {}: no connection after {} attempts", endpoint, retries + 1);
  try {
    sub.disconnect(endpoint);
  } catch (const zmq::error_t&) {
  }
  return false;
}

}  // namespace

void _zmq_teste1(const std::string& endpoint) {
  vlog::Logf("Conectando\n");
  zmq::socket_t sub(Context(), zmq::socket_type::sub);
  sub.set(zmq::sockopt::reconnect_ivl, kReconnectMs);
  sub.set(zmq::sockopt::rcvtimeo, kReceiveStepMs);
  sub.set(zmq::sockopt::linger, 0);
  std::string why;
  if (!Dial(sub, endpoint, why)) vlog::Logf("could not dial: {}", why);
  try {
    sub.set(zmq::sockopt::subscribe, "");
  } catch (const zmq::error_t& e) {
    vlog::Logf("could not subscribe: {}", e.what());
  }
  vlog::Logf("Conectado, aguardando eventos\n");
  for (;;) {
    std::vector<zmq::message_t> parts;
    try {
      const auto got = zmq::recv_multipart(sub, std::back_inserter(parts));
      if (!got) continue;  // the step's wait ended without a message
    } catch (const zmq::error_t& e) {
      vlog::Logf("could not receive message: {}", e.what());
      return;  // the socket closes with its scope
    }
    if (parts.size() < 2)
      throw std::runtime_error(
          fmt::format("runtime error: index out of range [1] with length {}", parts.size()));
    vlog::Logf("[{}] {}\n", vlog::Outside(parts[0].to_string_view()),
               vlog::Outside(parts[1].to_string_view()));
  }
}

void zmq_teste1(const std::string& endpoint) {
  try {
    for (;;) _zmq_teste1(endpoint);
  } catch (const std::exception& e) {
    vlog::WriteStdout(fmt::format("Recovered in f {}\n", e.what()));
  }
}
