// Router behaviour without sockets: matching, the redirects for unclean paths and trailing
// slashes, and the 404/405 answers that the suite's clients rely on.
#include "vantad/http/router.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace http = vhttp::http;
using vhttp::Request;
using vhttp::Response;
using vhttp::Router;

// Handlers answer with their own name so a case can tell which route ran.
vhttp::Handler Named(const char* name) {
  // The lambda keeps the pointer, not a copy of the text, so the name must outlive the router. The
  // callers here pass string literals, which do.
  return [name](const Request&, Response& res) {
    res.result(http::status::ok);
    res.set(http::field::content_type, "text/plain");
    res.body() = name;
  };
}

// The order of registration matters for the last pairs. "/dup" comes before "/dup/", so GET /dup/
// is matched against "/dup" first and answered with a redirect to it, and "dup-second" does not
// run. "/dir/" has no unslashed twin, which gives the redirect the other way, and "/multi" holds
// two methods under one path.
Router MakeRouter() {
  Router r;
  r.Add("/zebdevs/DevicesFound.QORT", http::verb::get, Named("found"));
  r.Add("/dir/", http::verb::get, Named("dir"));
  r.Add("/Case", http::verb::get, Named("case"));
  r.Add("/multi", http::verb::get, Named("multi-get"));
  r.Add("/multi", http::verb::post, Named("multi-post"));
  r.Add("/dup", http::verb::get, Named("dup-first"));
  r.Add("/dup/", http::verb::get, Named("dup-second"));
  r.Add("/", http::verb::get, Named("root"));
  return r;
}

// Runs one request through Handle with no socket. The target goes in raw, query included, and 11
// is Beast's number for HTTP/1.1. The response comes back by value, so it may outlive a temporary
// router.
Response Serve(const Router& r, http::verb method, const std::string& target) {
  Request req{method, target, 11};
  Response res;
  res.version(11);
  r.Handle(req, res);
  return res;
}

// A null pointer and an empty string mean different things here: a body of "" demands an empty
// body, while nullptr skips the check. For location, nullptr is itself a check, that no such
// header was sent.
struct Case {
  const char* name;
  http::verb method;
  const char* target;
  unsigned status;
  const char* body;          // nullptr: not checked
  const char* location;      // nullptr: must be absent
  const char* content_type;  // nullptr: not checked
};

class RouterCases : public ::testing::TestWithParam<Case> {};

TEST_P(RouterCases, Answers) {
  const Case& c = GetParam();
  // Built anew for every case, so no row can depend on what another one did.
  const Router r = MakeRouter();
  const Response res = Serve(r, c.method, c.target);
  EXPECT_EQ(res.result_int(), c.status);
  if (c.body != nullptr) {
    EXPECT_EQ(res.body(), c.body);
  }
  if (c.location != nullptr) {
    EXPECT_EQ(res[http::field::location], c.location);
  } else {
    // Indexing an absent header gives an empty string, so the count is what tells a missing
    // Location from an empty one.
    EXPECT_EQ(res.count(http::field::location), 0u);
  }
  if (c.content_type != nullptr) {
    EXPECT_EQ(res[http::field::content_type], c.content_type);
  }
  // Content-Length always matches what will be written.
  EXPECT_EQ(res[http::field::content_length], std::to_string(res.body().size()));
}

constexpr auto GET = http::verb::get;
constexpr auto POST = http::verb::post;
constexpr auto PUT = http::verb::put;
constexpr const char* kHtml = "text/html; charset=utf-8";

// The rows also fix the order of the router's decisions. An unclean path is redirected before any
// route is looked up: PUT /x/./y gets 301 though nothing is registered there. A slash redirect
// needs a route with the same method: POST /multi/ goes to /multi, but POST
// /zebdevs/DevicesFound.QORT/ gets 405. The query survives both redirects, with & escaped in the
// HTML body and left raw in Location. The name of a row becomes part of the test name, so it must
// be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, RouterCases,
    ::testing::Values(
        Case{"Registered", GET, "/zebdevs/DevicesFound.QORT", 200, "found", nullptr, "text/plain"},
        Case{"QueryIgnoredForMatching", GET, "/zebdevs/DevicesFound.QORT?x=1", 200, "found",
             nullptr, nullptr},
        Case{"OtherMethod", POST, "/zebdevs/DevicesFound.QORT", 405, "", nullptr, nullptr},
        Case{"ExtraSlash", GET, "/zebdevs/DevicesFound.QORT/", 301,
             "<a href=\"/zebdevs/DevicesFound.QORT\">Moved Permanently</a>.\n\n",
             "/zebdevs/DevicesFound.QORT", kHtml},
        Case{"ExtraSlashKeepsQuery", GET, "/zebdevs/DevicesFound.QORT/?a=1&b=2", 301,
             "<a href=\"/zebdevs/DevicesFound.QORT?a=1&amp;b=2\">Moved Permanently</a>.\n\n",
             "/zebdevs/DevicesFound.QORT?a=1&b=2", kHtml},
        Case{"MissingSlash", GET, "/dir", 301, nullptr, "/dir/", kHtml},
        Case{"SlashedRoute", GET, "/dir/", 200, "dir", nullptr, nullptr},
        Case{"SlashRedirectNeedsTheMethod", POST, "/zebdevs/DevicesFound.QORT/", 405, "", nullptr,
             nullptr},
        Case{"SlashRedirectWithoutBodyForPost", POST, "/multi/", 301, "", "/multi", nullptr},
        Case{"Unknown", GET, "/nothing", 404, "404 page not found\n", nullptr,
             "text/plain; charset=utf-8"},
        Case{"DoubleSlashes", GET, "//zebdevs//DevicesFound.QORT", 301, "",
             "/zebdevs/DevicesFound.QORT", nullptr},
        Case{"DotSegmentsKeepQuery", GET, "/zebdevs/./x/../DevicesFound.QORT?q=1", 301, "",
             "/zebdevs/DevicesFound.QORT?q=1", nullptr},
        Case{"UncleanKeepsTrailingSlash", GET, "/a//b/", 301, "", "/a/b/", nullptr},
        Case{"UncleanEvenForUnknownMethodRoute", PUT, "/x/./y", 301, "", "/x/y", nullptr},
        Case{"NotRooted", GET, "relative", 301, "", "/relative", nullptr},
        Case{"DotDotAboveRoot", GET, "/../..", 301, "", "/", nullptr},
        Case{"CaseSensitiveLower", GET, "/case", 404, nullptr, nullptr, nullptr},
        Case{"CaseSensitiveUpper", GET, "/zebdevs/devicesfound.qort", 404, nullptr, nullptr,
             nullptr},
        Case{"CaseExact", GET, "/Case", 200, "case", nullptr, nullptr},
        Case{"MethodsShareAPath", POST, "/multi", 200, "multi-post", nullptr, nullptr},
        Case{"MethodsShareAPathGet", GET, "/multi", 200, "multi-get", nullptr, nullptr},
        Case{"MethodsShareAPathOther", PUT, "/multi", 405, "", nullptr, nullptr},
        Case{"FirstRegisteredWinsExact", GET, "/dup", 200, "dup-first", nullptr, nullptr},
        Case{"FirstRegisteredWinsSlash", GET, "/dup/", 301, nullptr, "/dup", nullptr},
        Case{"Root", GET, "/", 200, "root", nullptr, nullptr},
        Case{"RootWithQuery", GET, "/?x", 200, "root", nullptr, nullptr}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// No handler runs for this path, so the header can come only from the router's own 404 answer.
TEST(Router, NotFoundCarriesNosniff) {
  const Response res = Serve(MakeRouter(), GET, "/nothing");
  EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
}

TEST(Router, LeavesTheHandlersAnswerAloneApartFromLength) {
  Router r;
  r.Add("/custom", http::verb::get, [](const Request& req, Response& res) {
    res.result(http::status::created);
    // The handler gets the target as it was sent. The query is left out for matching but not
    // removed from the request.
    res.set("X-Seen-Target", std::string(req.target()));
    res.set(http::field::content_type, "application/json");
    res.body() = "{\"ok\":true}";
  });
  const Response res = Serve(r, GET, "/custom?id=3");
  EXPECT_EQ(res.result(), http::status::created);
  EXPECT_EQ(res["X-Seen-Target"], "/custom?id=3");
  EXPECT_EQ(res[http::field::content_type], "application/json");
  EXPECT_EQ(res.body(), "{\"ok\":true}");
  // {"ok":true} is 11 bytes long. The handler sets no length, so the router must have added it
  // after the handler returned.
  EXPECT_EQ(res[http::field::content_length], "11");
  // Nothing beyond what the handler set, plus the length.
  EXPECT_EQ(std::distance(res.begin(), res.end()), 3);
}

TEST(Router, HandlerSeesTheRequest) {
  Router r;
  std::vector<std::string> seen;
  r.Add("/in", http::verb::post, [&seen](const Request& req, Response&) {
    seen.push_back(req.body());
    // The header value is a view into the request, so it is copied into a string before being
    // kept.
    seen.push_back(std::string(req["clienteid"]));
  });
  // Built by hand because Serve has no way to pass a header or a body.
  Request req{http::verb::post, "/in", 11};
  req.set("clienteid", "42");
  req.body() = "payload";
  Response res;
  r.Handle(req, res);
  EXPECT_EQ(seen, (std::vector<std::string>{"payload", "42"}));
}

// Handle does not turn an exception into an error answer. Whoever calls the router has to catch it
// and reply.
TEST(Router, HandlerExceptionsReachTheCaller) {
  Router r;
  r.Add("/boom", http::verb::get,
        [](const Request&, Response&) { throw std::runtime_error("handler failed"); });
  Request req{http::verb::get, "/boom", 11};
  Response res;
  EXPECT_THROW(r.Handle(req, res), std::runtime_error);
}

// A trailing slash is kept, but a final dot segment leaves none behind: "/a/b/../" gives "/a/",
// while "/a/b/.." gives "/a". A ".." at the root is dropped, "..." is an ordinary name, and an
// empty path becomes "/".
TEST(Router, CleanPath) {
  struct {
    const char* in;
    const char* out;
  } const cases[] = {
      {"", "/"},          {"/", "/"},          {"a", "/a"},        {"//", "/"},
      {"/a//b", "/a/b"},  {"/a/b/", "/a/b/"},  {"/a/./b", "/a/b"}, {"/a/../b", "/b"},
      {"/a/b/..", "/a"},  {"/a/b/../", "/a/"}, {"/../../x", "/x"}, {"/a/.", "/a"},
      {"///a///", "/a/"}, {"/.", "/"},         {"/a/..", "/"},     {"/...", "/..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Router::CleanPath(c.in), c.out) << "input: " << c.in;
  }
}

}  // namespace

namespace {

// The observer hears of every answer once, with the registered path that answered or
// "other", and of a deferred answer only when it is filled.
TEST(RouterObserver, EveryAnswerOnceWithABoundedLabel) {
  Router r = MakeRouter();
  vhttp::Done later;
  r.AddDeferred("/later", http::verb::get, [&later](const Request&, Response& res, vhttp::Done d) {
    res.result(http::status::ok);
    // The callback is moved out to the test's variable because the parameter ends with the
    // handler, and the answer is to be finished after that.
    later = std::move(d);
    // Returning false says the answer is still pending. Dispatch passes this on as its own false
    // result below.
    return false;
  });
  std::vector<std::string> seen;
  r.SetObserver([&seen](std::string_view route, const Response& res) {
    // The route arrives as a view, so it is copied into the stored string.
    seen.push_back(std::string(route) + " " + std::to_string(res.result_int()));
  });
  // The label is the registered path, not the requested one: GET /dir is counted under "/dir/".
  // Paths that match nothing or need cleaning share "other", so clients cannot add labels by
  // inventing paths.
  const std::pair<http::verb, const char*> requests[] = {
      {http::verb::get, "/zebdevs/DevicesFound.QORT"},    // 200
      {http::verb::post, "/zebdevs/DevicesFound.QORT"},   // 405
      {http::verb::get, "/dir"},                          // 301 to /dir/
      {http::verb::get, "/nowhere/at/all"},               // 404
      {http::verb::get, "//zebdevs/./DevicesFound.QORT"}  // 301 to the clean path
  };
  for (const auto& [method, target] : requests) Serve(r, method, target);
  EXPECT_EQ(seen, (std::vector<std::string>{"/zebdevs/DevicesFound.QORT 200",
                                            "/zebdevs/DevicesFound.QORT 405", "/dir/ 301",
                                            "other 404", "other 301"}));
  // Drops the five entries above, so that what follows shows the deferred answer alone.
  seen.clear();
  Request req{http::verb::get, "/later", 11};
  // The response and the flag must stay alive until the callback has run, since the answer is
  // completed after Dispatch has returned.
  Response res;
  bool done = false;
  EXPECT_FALSE(r.Dispatch(req, res, [&done] { done = true; }));
  EXPECT_TRUE(seen.empty());
  // An ASSERT, so that the test stops here instead of calling an empty callback.
  ASSERT_TRUE(later);
  // This one call both informs the observer, with the status the handler had set, and runs the
  // completion passed to Dispatch.
  later();
  EXPECT_TRUE(done);
  EXPECT_EQ(seen, std::vector<std::string>{"/later 200"});
}

}  // namespace
