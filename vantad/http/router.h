// Request routing for the agent's HTTP API: exact, case-sensitive paths with one handler per
// (path, method). Unclean paths and paths that differ from a route only by a trailing slash are
// redirected, as the suite's clients expect of this API.
//
// A handler either answers at once, on the I/O thread, or (a deferred handler) may take the
// work elsewhere and call `done` when the response is filled, from any thread.
#pragma once

#include <boost/beast/http.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vantad/http/reply_body.h"

namespace vhttp {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<ReplyBody>;
using Handler = std::function<void(const Request&, Response&)>;
using Done = std::function<void()>;
// Returns true when it answered at once (and will not call `done`); otherwise it must call
// `done` exactly once, and until then the request and the response stay alive and untouched
// by the server.
using DeferredHandler = std::function<bool(const Request&, Response&, Done done)>;

class Router {
 public:
  // Routes are tried in registration order: when two routes could answer a request (the same
  // path twice, or "/a" and "/a/" both registered), the first one added wins.
  void Add(std::string path, http::verb method, Handler h);
  void AddDeferred(std::string path, http::verb method, DeferredHandler h);
  // Paths below `prefix` (which ends with a slash) that no exact route takes, such as
  // "/clients/77" under "/clients/"; the handler reads the rest of the path itself.
  void AddPrefix(std::string prefix, http::verb method, Handler h);

  // Told of every answer once it is filled, redirects, refusals and 404s included: `route` is
  // the registered path of the route that answered (or whose path matched), "other" for a path
  // that no route has, so that what the observer keeps per route stays bounded.
  using Observer = std::function<void(std::string_view route, const Response& res)>;
  void SetObserver(Observer o) { observer_ = std::move(o); }

  // Answers the request: true when `res` is filled on return; false when a deferred handler
  // took it, and `done` will be called (once) when `res` is filled.
  bool Dispatch(const Request& req, Response& res, Done done) const;

  // Fills status, headers and body of res; the caller sets version and keep-alive. Exceptions
  // thrown by a handler propagate to the caller. For routes without deferred handlers.
  void Handle(const Request& req, Response& res) const;

  // Lexical path cleaning of a rooted path ("//", "/./", "/../" resolved), keeping a trailing slash
  // when the input had one. Exposed for tests.
  static std::string CleanPath(std::string_view path);

 private:
  struct Route {
    std::size_t order;
    http::verb method;
    bool trailing_slash;
    std::string path;
    Handler handler;
    DeferredHandler deferred;
  };

  void AddRoute(std::string path, http::verb method, Handler h, DeferredHandler d);
  bool Answer(const Request& req, Response& res, Done done, std::string_view& route) const;
  void Observe(std::string_view route, const Response& res) const {
    if (observer_) observer_(route, res);
  }

  // Hashing by string_view lets Handle look up the request path without copying it.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };

  // Keyed by the path without its trailing slash, so one lookup finds both the exact route and
  // the one that only differs by the slash.
  std::unordered_map<std::string, std::vector<Route>, Hash, std::equal_to<>> routes_;
  std::size_t next_order_ = 0;
  Observer observer_;
  std::vector<std::pair<std::string, Route>> prefixes_;
};

}  // namespace vhttp
