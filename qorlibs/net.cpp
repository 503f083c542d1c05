// The download runs on the caller's thread with libcurl's easy interface: it is used by a
// background loader that has nothing else to do meanwhile, and its limits bound the wait.
#include "qorlibs/net.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace qnet {
namespace {

// A download is one blocking curl_easy_perform call, during which libcurl calls back into
// AddCaFile while setting up TLS and into Write for the body. The Sink on the caller's stack links
// Write to Download_file, carrying the descriptor in and the byte count out. Data reaches the
// final name only after the transfer, the status check, fsync and close have succeeded in that
// order.
struct Sink {
  int fd = -1;
  size_t written = 0;
  bool failed = false;
};

// A short write is resumed from `done`, so a chunk counts in `written` only once all of it is
// stored.
size_t Write(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t len = size * n;
  size_t done = 0;
  while (done < len) {
    const ssize_t w = ::write(s->fd, data + done, len - done);
    if (w <= 0) {
      s->failed = true;
      return 0;  // ends the transfer with a write error
    }
    done += static_cast<size_t>(w);
  }
  s->written += len;
  return len;
}

// Adds to the store already in the context; an unreadable CA file fails the transfer instead of
// continuing without it.
CURLcode AddCaFile(CURL*, void* ssl_ctx, void* user) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  const auto* file = static_cast<const std::string*>(user);
  return X509_STORE_load_file(store, file->c_str()) == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

}  // namespace

int Download_file(const std::string& url, const std::string& path, const DownloadOptions& opt) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  // Parsed before any file is opened, so a malformed URL leaves the disk untouched.
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return -1;
  const std::string part = path + ".part";
  Sink sink;
  // O_TRUNC drops what an interrupted run left in the part file.
  sink.fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (sink.fd < 0) return -1;
  const auto fail = [&](const std::string& why) {
    if (opt.log) opt.log("Downloaded a file " + path + " error: " + why);
    ::close(sink.fd);
    ::unlink(part.c_str());
    return -1;
  };
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return fail("curl_easy_init");
  char errbuf[CURL_ERROR_SIZE] = {};
  // The easy handle uses the parsed URL without owning it; `parsed` is declared before `h` and so
  // is freed after it.
  curl_easy_setopt(h.get(), CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h.get(), CURLOPT_MAXREDIRS, static_cast<long>(opt.max_redirects));
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(opt.limit.count()));
  curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_TIME, static_cast<long>(opt.stall.count()));
  // Keeps libcurl from using signals for timeouts, which is needed when running on a thread of a
  // larger program.
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYPEER, opt.verify_tls ? 1L : 0L);
  curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYHOST, opt.verify_tls ? 2L : 0L);
  if (opt.verify_tls && !opt.ca_file.empty()) {
    // The system store that curl loads, and the extra CAs added to it.
    curl_easy_setopt(h.get(), CURLOPT_SSL_CTX_FUNCTION, AddCaFile);
    // Only the pointer is kept, which suffices because `opt` outlives the transfer.
    curl_easy_setopt(h.get(), CURLOPT_SSL_CTX_DATA, const_cast<std::string*>(&opt.ca_file));
  }
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, Write);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = curl_easy_perform(h.get());
  if (rc != CURLE_OK)
    return fail("Get \"" + url + "\": " + (errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  // An HTTP error such as 404 still gives CURLE_OK, with its error page already in the part file,
  // so the status is checked separately. After redirects it is the last response's.
  if (status != 200) return fail("statuscode " + std::to_string(status));
  if (::fsync(sink.fd) != 0 || ::close(sink.fd) != 0) {
    sink.fd = -1;
    ::unlink(part.c_str());
    return -1;
  }
  // Both names share a directory, so the rename replaces an existing file in one step.
  if (::rename(part.c_str(), path.c_str()) != 0) {
    ::unlink(part.c_str());
    return -1;
  }
  if (opt.log) opt.log("Downloaded a file " + path + " with size " + std::to_string(sink.written));
  return 0;
}

}  // namespace qnet
