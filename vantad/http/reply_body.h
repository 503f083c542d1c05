// The body of the API's replies: text of its own, as handlers always wrote it, or bytes
// shared with a cache (a connection record's encoded reply, the device list), which the
// I/O thread writes out without a copy while the cache may already have moved on.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vhttp {

// Bytes that are also held in an in-memory file, so that a large reply (the device list) can
// go out with sendfile: the kernel then takes the pages as they are instead of copying them
// into the socket for every request, which was most of what such a reply cost.
class FileBytes {
 public:
  // The file is made and filled here; without one (no memfd) the bytes are written as usual.
  static std::shared_ptr<const FileBytes> Make(std::string bytes);
  ~FileBytes();
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;

  const std::string& Text() const { return bytes_; }
  int Fd() const { return fd_; }  // -1 without a file

 private:
  FileBytes(std::string bytes, int fd) : bytes_(std::move(bytes)), fd_(fd) {}
  std::string bytes_;
  int fd_;
};

// A std::string (so handlers keep writing `res.body() = ...`) that can instead point at shared
// bytes. Once Share is called the shared bytes are what goes out; the own text is cleared.
class ReplyText : public std::string {
 public:
  using std::string::string;
  using std::string::operator=;
  ReplyText() = default;
  ReplyText(std::string s) : std::string(std::move(s)) {}  // NOLINT: a string is a reply text

  void Share(std::shared_ptr<const std::string> bytes) {
    clear();
    shared_ = std::move(bytes);
  }
  // The same, from a file the server may send from directly.
  void Share(std::shared_ptr<const FileBytes> file) {
    clear();
    shared_ = std::shared_ptr<const std::string>(file, &file->Text());
    file_ = std::move(file);
  }
  const std::shared_ptr<const std::string>& Shared() const { return shared_; }
  const std::shared_ptr<const FileBytes>& File() const { return file_; }
  // What is sent.
  std::string_view Bytes() const {
    return shared_ ? std::string_view(*shared_) : std::string_view(*this);
  }

 private:
  std::shared_ptr<const std::string> shared_;
  std::shared_ptr<const FileBytes> file_;
};

struct ReplyBody {
  using value_type = ReplyText;

  static std::uint64_t size(const value_type& body) { return body.Bytes().size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& b) : body_(b) {}
    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      if (length && *length < (std::uint64_t{1} << 30)) body_.reserve(static_cast<size_t>(*length));
      ec = {};
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      std::size_t n = 0;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      ec = {};
      return n;
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;
    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& b)
        : bytes_(b.Bytes()) {}
    void init(boost::beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      ec = {};
      return {{const_buffers_type{bytes_.data(), bytes_.size()}, false}};
    }

   private:
    std::string_view bytes_;
  };
};

}  // namespace vhttp
