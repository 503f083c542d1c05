// The HTTPS test server: Asio's TLS stream under Beast's HTTP parser and serializer, on one
// io_context and one thread per server. Certificates come from libcrypto in-process (EC P-256,
// quick to make), cached per process: the CA once, each server address's leaf once per kind.
#include "tests/support/https_server.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <chrono>
#include <ctime>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace testsupport {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

// ---- certificates ----

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

struct Pem {
  std::string key;
  std::string cert;
};

KeyPtr NewKey() {
  KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) throw std::runtime_error("https test server: key generation failed");
  return key;
}

// X509_add_ext stores a copy, so the extension made here is freed here; -1 appends it after those
// already present.
void AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("https test server: bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// issuer == nullptr: self-signed.
CertPtr NewCert(EVP_PKEY* key, const std::string& cn, const std::string& san, bool is_ca,
                X509* issuer, EVP_PKEY* issuer_key) {
  // Serial numbers only need to differ between certificates of one issuer in this process.
  static std::atomic<long> serial{static_cast<long>(std::time(nullptr)) * 1000};
  CertPtr x(X509_new(), X509_free);
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial.fetch_add(1));
  // Valid from an hour ago, so a slightly slow clock does not reject a new certificate, until
  // seven days from now.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 7 * 24 * 3600);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("vantad tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells the extension code whose keys to use: the subject's for the subject key
  // identifier, the issuer's for the authority one. A self-signed certificate is its own issuer.
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
  if (is_ca) {
    AddExtension(x.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(x.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(x.get(), &ctx, NID_basic_constraints, "CA:FALSE");
    AddExtension(x.get(), &ctx, NID_key_usage, "critical,digitalSignature");
    AddExtension(x.get(), &ctx, NID_ext_key_usage, "serverAuth");
    AddExtension(x.get(), &ctx, NID_subject_alt_name, san);
  }
  // Hashes the public key, so X509_set_pubkey must have run. The CA gets this identifier too, and
  // "keyid:always" on a leaf copies it from there; without it that extension could not be made.
  AddExtension(x.get(), &ctx, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) AddExtension(x.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  // Signing comes last because the signature covers every field and extension set above. Without
  // an issuer key the certificate's own key signs.
  if (X509_sign(x.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) <= 0) {
    throw std::runtime_error("https test server: signing failed");
  }
  return x;
}

// Runs a PEM writer against a memory BIO. The data pointer belongs to the BIO, so the text is
// copied into the string before the BIO is freed.
template <class T, class Write>
std::string ToPem(T* obj, Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio, obj);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

std::string CertPem(X509* x) {
  return ToPem(x, [](BIO* b, X509* c) { PEM_write_bio_X509(b, c); });
}
std::string KeyPem(EVP_PKEY* k) {
  return ToPem(k, [](BIO* b, EVP_PKEY* p) {
    PEM_write_bio_PrivateKey(b, p, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

// The CA shared by the servers of this process. Its certificate is also written to a fresh
// temporary directory, because clients are given the CA as a file path; the destructor removes the
// file first, since rmdir needs an empty directory.
struct TestCa {
  KeyPtr key{nullptr, EVP_PKEY_free};
  CertPtr cert{nullptr, X509_free};
  std::string dir;
  std::string file;

  TestCa() {
    key = NewKey();
    cert = NewCert(key.get(), "vantad test CA", "", true, nullptr, nullptr);
    char tmpl[] = "/tmp/https_server_ca_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("https test server: mkdtemp failed");
    dir = tmpl;
    file = dir + "/ca.pem";
    std::ofstream(file) << CertPem(cert.get());
  }
  ~TestCa() {
    ::unlink(file.c_str());
    ::rmdir(dir.c_str());
  }
};

// Built at the first call, so a process that uses neither a CA-signed leaf nor CaFile() creates no
// key and no directory.
TestCa& Ca() {
  static TestCa ca;
  return ca;
}

// Returns the key and certificate for one address and kind. The lock is held during generation as
// well, so two servers starting at once on the same address get the same pair instead of each
// making one.
Pem LeafFor(const std::string& address, bool ca_signed) {
  static std::mutex mu;
  static std::map<std::pair<std::string, bool>, Pem> cache;
  std::lock_guard<std::mutex> lock(mu);
  auto it = cache.find({address, ca_signed});
  if (it != cache.end()) return it->second;
  // Large enough for either address family; only the success of the parse matters, the parsed
  // bytes are not used.
  in6_addr buf;
  const bool is_ip = ::inet_pton(AF_INET, address.c_str(), &buf) == 1 ||
                     ::inet_pton(AF_INET6, address.c_str(), &buf) == 1;
  const std::string san = (is_ip ? "IP:" : "DNS:") + address;
  KeyPtr key = NewKey();
  CertPtr cert = ca_signed
                     ? NewCert(key.get(), address, san, false, Ca().cert.get(), Ca().key.get())
                     : NewCert(key.get(), address, san, false, nullptr, nullptr);
  Pem pem{KeyPem(key.get()), CertPem(cert.get())};
  cache.emplace(std::make_pair(address, ca_signed), pem);
  return pem;
}

std::string LowerCase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Sent inside the TLS stream, so the handshake succeeds and the HTTP parser is what fails. Being
// static, it outlives the asynchronous write that refers to it.
constexpr std::string_view kGarbage = "SSH-2.0-OpenSSH_9.2 not http at all\r\n\r\n";

// ---- server ----

class Session;

// The server's state, shared by the public object and its sessions.
struct ServerCore {
  ServerCore(std::string a, uint16_t p) : address(std::move(a)), port(p) {}

  bool OpenAcceptor();  // on the io thread once running
  void Accept();
  void CloseConnections();  // on the io thread
  HttpsReply Handle(const std::string& target, const std::map<std::string, std::string>& headers);
  // Runs fn on the io thread and waits (bounded) for it.
  void RunOnIo(const std::function<void()>& fn);

  const std::string address;
  std::atomic<uint16_t> port;
  // Atomic because the test's thread changes it while sessions read it, at their start and again
  // for each request; a kept-alive connection therefore follows a change at its next request.
  std::atomic<Mode> mode{Mode::kAnswer};
  bool ca_signed = false;
  bool running = false;

  // Guards handler and log, which the test's thread and the io thread both use.
  mutable std::mutex mu;
  HttpsServer::Handler handler;
  std::vector<std::string> log;
  std::atomic<size_t> connections{0};

  std::unique_ptr<net::io_context> ioc;
  // Keeps run() from returning while nothing is pending, as in refuse mode where no accept is
  // outstanding.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::unique_ptr<ssl::context> ctx;
  std::unique_ptr<tcp::acceptor> acceptor;
  // Weak, so the list does not keep a finished session alive; a session is owned by its pending
  // operations.
  std::vector<std::weak_ptr<Session>> sessions;  // io thread only
  std::thread thread;
};

// One client connection: handshake, then read, handle and write in a loop while keep-alive holds.
// Each pending operation captures a shared_ptr to the session, so it lives exactly as long as
// something is outstanding and is destroyed when a step ends without starting another. All steps
// run on the single io thread, so the members need no lock.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket s, ssl::context& ctx, ServerCore& server)
      : stream_(std::move(s), ctx), server_(server), timer_(stream_.get_executor()) {}

  // Closes the TCP socket under the TLS layer without a closing handshake. Pending socket
  // operations then complete with an error, which ends their chain and releases the session.
  void Close() {
    error_code ec;
    stream_.next_layer().socket().close(ec);
  }

  void Start() {
    if (server_.mode.load() == Mode::kStallHandshake) {
      Drain();
      return;
    }
    stream_.async_handshake(ssl::stream_base::server, [self = shared_from_this()](error_code ec) {
      if (!ec) self->Read();
    });
  }

 private:
  // Swallows whatever the client sends and never answers; ends when the client goes.
  void Drain() {
    // Reads the raw socket below TLS, so the client's hello is consumed but no handshake reply is
    // sent.
    stream_.next_layer().socket().async_read_some(
        net::buffer(scratch_), [self = shared_from_this()](error_code ec, size_t) {
          if (!ec) self->Drain();
        });
  }

  void Read() {
    // The parser needs an empty message each time. buf_ is kept, since it may already hold the
    // start of the next request.
    req_ = {};
    http::async_read(stream_, buf_, req_, [self = shared_from_this()](error_code ec, size_t) {
      if (!ec) self->OnRequest();
    });
  }

  void OnRequest() {
    const std::string target(req_.target());
    {
      std::lock_guard<std::mutex> lock(server_.mu);
      // Logged before the mode is looked at, so requests that hang or get garbage count too; a
      // connection stalled in the handshake adds to Connections() only.
      server_.log.push_back(target);
    }
    switch (server_.mode.load()) {
      case Mode::kHang:
        Read();  // keeps the connection until the client gives up
        return;
      case Mode::kGarbage:
        net::async_write(stream_, net::buffer(kGarbage),
                         [self = shared_from_this()](error_code ec, size_t) {
                           if (!ec) self->stream_.async_shutdown([self](error_code) {});
                         });
        return;
      default:
        break;
    }
    std::map<std::string, std::string> headers;
    for (const auto& field : req_) {
      // Names are lowercased so handlers can look them up in one spelling; when a field is
      // repeated, emplace keeps the first value.
      headers.emplace(LowerCase(std::string(field.name_string())), std::string(field.value()));
    }
    const HttpsReply reply = server_.Handle(target, headers);
    res_ = {};
    res_.version(req_.version());
    res_.result(static_cast<unsigned>(reply.status));
    bool chunked = false;
    for (const auto& [name, value] : reply.headers) {
      // A handler asks for chunked encoding through this header. It is taken out of the list and
      // applied by the serializer below, which then frames the body to match.
      if (LowerCase(name) == "transfer-encoding" && LowerCase(value) == "chunked") {
        chunked = true;
      } else {
        res_.insert(name, value);
      }
    }
    res_.body() = reply.body;
    // Set after version(), because what keep-alive means on the wire depends on the HTTP version.
    res_.keep_alive(req_.keep_alive());
    if (chunked) {
      res_.chunked(true);
    } else {
      // Sets Content-Length from the body, so it must follow the assignment of the body.
      res_.prepare_payload();
    }
    if (reply.delay.count() > 0) {
      // A timer instead of a sleep: the server's one thread goes on serving its other connections
      // during the delay.
      timer_.expires_after(reply.delay);
      timer_.async_wait([self = shared_from_this()](error_code ec) {
        if (!ec) self->Write();
      });
    } else {
      Write();
    }
  }

  void Write() {
    http::async_write(stream_, res_, [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return;
      if (self->res_.keep_alive()) {
        self->Read();
      } else {
        self->stream_.async_shutdown([self](error_code) {});
      }
    });
  }

  beast::ssl_stream<beast::tcp_stream> stream_;
  ServerCore& server_;
  net::steady_timer timer_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  // A member, not a local of OnRequest, because the delayed and asynchronous write still reads it
  // after that method has returned.
  http::response<http::string_body> res_;
  char scratch_[4096];
};

}  // namespace

// Gives the public class's nested type the contents of ServerCore, so that Session can refer to
// the server without naming Impl.
struct HttpsServer::Impl : ServerCore {
  using ServerCore::ServerCore;
};

// Start() calls this before the io thread exists, SetMode() later on that thread. On failure the
// acceptor member is left as it was.
bool ServerCore::OpenAcceptor() {
  error_code ec;
  const auto addr = net::ip::make_address(address, ec);
  if (ec) return false;
  auto a = std::make_unique<tcp::acceptor>(*ioc);
  const tcp::endpoint ep(addr, port.load());
  a->open(ep.protocol(), ec);
  // Allows binding the same port again while connections of the previous listener are still in
  // TIME_WAIT.
  if (!ec) a->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a->bind(ep, ec);
  if (!ec) a->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return false;
  // With port 0 the system picks one. Storing it makes a later reopening, after refuse mode or a
  // restart, listen on the same port.
  port = a->local_endpoint().port();
  acceptor = std::move(a);
  Accept();
  return true;
}

void ServerCore::Accept() {
  tcp::acceptor* a = acceptor.get();
  a->async_accept([this, a](error_code ec, tcp::socket s) {
    // An accept may complete after SetMode() has dropped the acceptor. The pointer comparison
    // stands before is_open() so that a destroyed acceptor is not dereferenced.
    if (ec == net::error::operation_aborted || a != acceptor.get() || !a->is_open()) return;
    if (!ec) {
      connections.fetch_add(1);
      // Answers go out in several TLS records; without this, Nagle holds the last one back until
      // the client's delayed ACK, 40 ms later.
      error_code opt_ec;
      s.set_option(tcp::no_delay(true), opt_ec);
      auto session = std::make_shared<Session>(std::move(s), *ctx, *this);
      // Drops entries of ended sessions at each accept, so the list does not grow with the number
      // of past connections.
      std::erase_if(sessions, [](const std::weak_ptr<Session>& w) { return w.expired(); });
      sessions.push_back(session);
      session->Start();
    }
    Accept();
  });
}

void ServerCore::CloseConnections() {
  for (auto& w : sessions) {
    if (auto session = w.lock()) session->Close();
  }
  sessions.clear();
}

HttpsReply ServerCore::Handle(const std::string& target,
                              const std::map<std::string, std::string>& headers) {
  HttpsServer::Handler h;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Copied so that the handler runs without the lock: it may take its time, or call RequestLog()
    // or SetHandler() itself, without a deadlock.
    h = handler;
  }
  if (!h) return HttpsReply{200, "ok", {}, {}};
  try {
    return h(target, headers);
  } catch (const std::exception& e) {
    // An exception that left here would end the io thread and with it the process; the client sees
    // a 500 with the message instead.
    return HttpsReply{500, e.what(), {}, {}};
  }
}

void ServerCore::RunOnIo(const std::function<void()>& fn) {
  // Shared with the posted function, so the promise still exists if that function runs after the
  // wait below has timed out.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> f = done->get_future();
  net::post(*ioc, [fn, done] {
    fn();
    done->set_value();
  });
  f.wait_for(std::chrono::seconds(5));
}

HttpsServer::HttpsServer(std::string address, uint16_t port)
    : impl_(std::make_unique<Impl>(std::move(address), port)) {}

HttpsServer::~HttpsServer() {
  Stop();
}

void HttpsServer::SetMode(Mode m) {
  const Mode old = impl_->mode.exchange(m);
  // Only entering or leaving refuse mode touches the listener. Going from kAnswer to kHang
  // compares false with false and returns; from kAnswer to kRefuse goes on. Before Start() the
  // stored mode is enough, as Start() looks at it.
  if (!impl_->running || (m == Mode::kRefuse) == (old == Mode::kRefuse)) return;
  Impl* impl = impl_.get();
  impl_->RunOnIo([impl, m] {
    if (m == Mode::kRefuse) {
      impl->acceptor.reset();
      impl->CloseConnections();  // a server that is gone keeps no connection either
    } else {
      impl->OpenAcceptor();
    }
  });
}

void HttpsServer::SetHandler(Handler h) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->handler = std::move(h);
}

void HttpsServer::UseCaSignedCertificate(bool on) {
  // Read only by Start(), so it has to be called before; a running server keeps its certificate.
  impl_->ca_signed = on;
}

bool HttpsServer::Start() {
  Impl& s = *impl_;
  if (s.running) return true;
  const Pem pem = LeafFor(s.address, s.ca_signed);
  // A concurrency hint of 1, as one thread runs this context.
  s.ioc = std::make_unique<net::io_context>(1);
  s.ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  error_code ec;
  s.ctx->use_certificate_chain(net::buffer(pem.cert), ec);
  if (!ec) s.ctx->use_private_key(net::buffer(pem.key), ssl::context::pem, ec);
  // Binding also fixes the port, so a refusing server has one to refuse on.
  if (ec || !s.OpenAcceptor()) {
    s.acceptor.reset();
    s.ioc.reset();
    s.ctx.reset();
    return false;
  }
  // The port number stays known after the listener is closed, so clients can be pointed at it and
  // get their connections refused.
  if (s.mode.load() == Mode::kRefuse) s.acceptor.reset();
  s.work.emplace(s.ioc->get_executor());
  s.thread = std::thread([&s] { s.ioc->run(); });
  s.running = true;
  return true;
}

void HttpsServer::Stop() {
  Impl& s = *impl_;
  if (!s.running) return;
  s.running = false;
  // Stop and join come first, so no handler runs while the rest is torn down. The acceptor goes
  // before the io_context it is bound to, and the TLS context after the sessions that use it.
  s.work.reset();
  s.ioc->stop();
  s.thread.join();
  s.acceptor.reset();
  s.ioc.reset();  // destroys the sessions still waiting, closing their sockets
  s.ctx.reset();
}

uint16_t HttpsServer::Port() const {
  // The constructor's value until the first successful Start(), then the port actually bound.
  return impl_->port.load();
}

std::string HttpsServer::HostPort() const {
  return impl_->address + ":" + std::to_string(Port());
}

std::vector<std::string> HttpsServer::RequestLog() const {
  // Returns a copy, so the caller can go through it while requests keep arriving.
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->log;
}

size_t HttpsServer::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->log.size();
}

size_t HttpsServer::Connections() const {
  return impl_->connections.load();
}

std::string HttpsServer::CaFile() {
  // The first call creates the CA; the path stays valid until the process exits.
  return Ca().file;
}

}  // namespace testsupport
