// Query parameter lookup in a request target, through Boost.URL's query grammar and decoding
// ('+' read as a space, as forms send it).
#include "vantad/http/query.h"

#include <algorithm>
#include <boost/url/decode_view.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/grammar/hexdig_chars.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <charconv>

namespace vhttp {
namespace {

namespace urls = boost::urls;

// What RFC 3986 lets stand unescaped in a query.
constexpr auto kQueryChars = urls::pchars + '/' + '?';
const urls::encoding_opts kPlusAsSpace{true, false, false};

// The API has always read a query leniently: a '%' that starts no escape, and bytes a query may
// not hold raw (a space, '#', '[', '"', a UTF-8 byte), stand for themselves. Boost.URL refuses
// such a query whole, so they are escaped first, which decodes back to the same values.
std::string Escaped(std::string_view q) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(q.size() + 16);
  for (size_t i = 0; i < q.size(); ++i) {
    const auto c = static_cast<unsigned char>(q[i]);
    const bool an_escape = c == '%' && i + 2 < q.size() && urls::grammar::hexdig_chars(q[i + 1]) &&
                           urls::grammar::hexdig_chars(q[i + 2]);
    if (an_escape || (c != '%' && kQueryChars(q[i]))) {
      out += q[i];
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

std::optional<std::string> Find(urls::params_encoded_view params, std::string_view key) {
  const size_t n = params.size();
  size_t i = 0;
  for (const urls::param_pct_view p : params) {
    // A trailing '&' ends the list; it names no parameter of its own.
    if (++i == n && p.key.empty() && !p.has_value) break;
    if (urls::decode_view(p.key, kPlusAsSpace) == key)
      return p.has_value ? p.value.decode(kPlusAsSpace) : std::string();
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> QueryParam(std::string_view target, std::string_view key) {
  // The query is all that follows the first '?', a '#' included: a request target has no
  // fragment, and a '#' a client sent anyway has always been part of the value.
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  // Boost 1.81's parse_query reads its view up to the first NUL, not to its size
  // (boostorg/url#757): it gets a copy, which ends in one. A query it accepts holds no raw NUL.
  std::string query(target.substr(q + 1));
  if (const auto params = urls::parse_query(query)) return Find(*params, key);
  query = Escaped(query);
  const auto params = urls::parse_query(query);
  return params ? Find(*params, key) : std::nullopt;
}

size_t QueryCount(std::string_view target, std::string_view key, size_t fallback, size_t max) {
  const std::optional<std::string> v = QueryParam(target, key);
  if (!v) return fallback;
  size_t n = 0;
  const auto r = std::from_chars(v->data(), v->data() + v->size(), n);
  if (r.ec != std::errc() || r.ptr != v->data() + v->size()) return fallback;
  return std::min(n, max);
}

}  // namespace vhttp
