// A real HTTPS server for tests, on a loopback address and port of the test's choosing, with
// certificates made in-process when first needed: self-signed ones like the LAN devices the agent
// probes, or ones signed by a test CA (CaFile) like a cloud endpoint. Its modes play the ways a
// server fails: hanging after the request, stalling before TLS, answering garbage, refusing.
// One thread of its own runs every connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpsReply {
  int status = 200;
  std::string body;
  // Sent as given. "Transfer-Encoding: chunked" makes the body go out chunked instead of with a
  // Content-Length.
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // waited before the answer is written
};

enum class Mode {
  kAnswer,          // answer every request through the handler; keep-alive honoured
  kHang,            // accept, handshake, read the request, never answer
  kStallHandshake,  // accept the TCP connection, never do TLS
  kGarbage,         // handshake, read the request, answer bytes that are not HTTP, close
  kRefuse,          // not listening at all
};

class HttpsServer {
 public:
  using Handler = std::function<HttpsReply(const std::string& target,
                                           const std::map<std::string, std::string>& headers)>;

  // address: 127.0.0.x; port 0 picks a free one (known after Start).
  HttpsServer(std::string address, uint16_t port);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Takes effect for connections accepted (and requests read) from now on; switching to or from
  // kRefuse closes or reopens the listening socket before returning.
  void SetMode(Mode m);
  // Header names reach the handler in lower case. Without a handler every request gets 200 "ok".
  void SetHandler(Handler h);
  // Default: a self-signed certificate; on: one signed by CaFile()'s CA. Both name the server's
  // address as IP subjectAltName. Applies from the next Start.
  void UseCaSignedCertificate(bool on);

  bool Start();  // false when the address cannot be bound
  void Stop();   // closes every connection; Start may be called again (same port)

  uint16_t Port() const;
  std::string HostPort() const;                       // "127.0.0.5:8443"
  std::string Url(const std::string& target) const {  // "https://127.0.0.5:8443" + target
    return "https://" + HostPort() + target;
  }

  std::vector<std::string> RequestLog() const;  // targets received, in order
  size_t Requests() const;
  size_t Connections() const;  // TCP connections accepted

  // PEM file of the test CA, made once per process in a temporary directory.
  static std::string CaFile();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
