// Router implementation. Handle runs on the server's I/O threads for every request, so the hot
// path is one hash lookup on a view of the target and no allocation before the handler runs.
#include "vantad/http/router.h"

#include <stdexcept>
#include <utility>

#include "qorlibs/strings.h"

namespace vhttp {

namespace {

bool EndsWithSlash(std::string_view s) {
  return !s.empty() && s.back() == '/';
}

// True when CleanPath would return the path unchanged; avoids building a string on every request.
bool IsClean(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  std::size_t start = 1;
  while (true) {
    const std::size_t end = path.find('/', start);
    const std::string_view seg =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg == "." || seg == "..") return false;
    if (end == std::string_view::npos) return true;  // a final empty segment is a trailing slash
    if (seg.empty()) return false;                   // "//"
    start = end + 1;
  }
}

// The short HTML body only goes with GET, and the content type with GET and HEAD, as common
// HTTP servers answer a redirect; the clean-path redirect sends neither.
void MovedPermanently(const Request& req, Response& res, std::string location, bool with_body) {
  res.result(http::status::moved_permanently);
  if (with_body && (req.method() == http::verb::get || req.method() == http::verb::head)) {
    res.set(http::field::content_type, "text/html; charset=utf-8");
    if (req.method() == http::verb::get) {
      res.body() = "<a href=\"" + u_strings::HtmlEscape(location) + "\">Moved Permanently</a>.\n\n";
    }
  }
  res.set(http::field::location, std::move(location));
}

}  // namespace

std::string Router::CleanPath(std::string_view path) {
  std::vector<std::string_view> segs;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(start, end - start);
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();  // ".." above the root stays at the root
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    start = end + 1;
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (std::string_view seg : segs) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  if (EndsWithSlash(path)) out += '/';
  return out;
}

void Router::Add(std::string path, http::verb method, Handler h) {
  AddRoute(std::move(path), method, std::move(h), nullptr);
}

void Router::AddRoute(std::string path, http::verb method, Handler h, DeferredHandler d) {
  if (path.empty()) path.push_back('/');  // (assigning "/" trips a g++ 12 -Wrestrict false alarm)
  const bool trailing = EndsWithSlash(path);
  std::string key = trailing ? path.substr(0, path.size() - 1) : path;
  routes_[std::move(key)].push_back(
      Route{next_order_++, method, trailing, std::move(path), std::move(h), std::move(d)});
}

void Router::AddDeferred(std::string path, http::verb method, DeferredHandler h) {
  AddRoute(std::move(path), method, nullptr, std::move(h));
}

void Router::AddPrefix(std::string prefix, http::verb method, Handler h) {
  prefixes_.emplace_back(std::move(prefix),
                         Route{next_order_++, method, false, {}, std::move(h), nullptr});
}

void Router::Handle(const Request& req, Response& res) const {
  if (!Dispatch(req, res, nullptr))
    throw std::logic_error("deferred route answered through Handle");
}

bool Router::Dispatch(const Request& req, Response& res, Done done) const {
  std::string_view route = "other";
  const bool now = Answer(req, res, std::move(done), route);
  if (now) Observe(route, res);
  return now;
}

bool Router::Answer(const Request& req, Response& res, Done done, std::string_view& route) const {
  const std::string_view target(req.target().data(), req.target().size());
  const std::size_t qpos = target.find('?');
  const std::string_view path = target.substr(0, qpos);
  const std::string_view query =
      qpos == std::string_view::npos ? std::string_view{} : target.substr(qpos);

  if (!IsClean(path)) {
    std::string location = CleanPath(path);
    location += query;
    MovedPermanently(req, res, std::move(location), false);
    res.prepare_payload();
    return true;
  }

  const bool trailing = EndsWithSlash(path);
  const std::string_view key = trailing ? path.substr(0, path.size() - 1) : path;
  const auto it = routes_.find(key);
  if (it == routes_.end()) {
    for (const auto& [prefix, r] : prefixes_) {
      if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) continue;
      route = prefix;  // one label for every path below it
      if (r.method != req.method()) {
        res.result(http::status::method_not_allowed);
        res.body().clear();
      } else {
        r.handler(req, res);
      }
      res.prepare_payload();
      return true;
    }
    res.result(http::status::not_found);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = "404 page not found\n";
    res.prepare_payload();
    return true;
  }

  // Routes under one key are stored in registration order.
  route = it->second.front().path;
  for (const Route& r : it->second) {
    if (r.method != req.method()) continue;
    route = r.path;
    if (r.trailing_slash != trailing) {
      std::string location = r.path;
      location += query;
      MovedPermanently(req, res, std::move(location), true);
    } else if (r.deferred) {
      if (!done) return false;
      // A later answer is observed when it is filled, on the thread that fills it.
      const std::string_view path = r.path;
      const bool now = r.deferred(req, res, [this, path, &res, done = std::move(done)] {
        res.prepare_payload();
        Observe(path, res);
        done();
      });
      if (!now) return false;
    } else {
      r.handler(req, res);
    }
    res.prepare_payload();
    return true;
  }

  res.result(http::status::method_not_allowed);
  res.body().clear();
  res.prepare_payload();
  return true;
}

}  // namespace vhttp
