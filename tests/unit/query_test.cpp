// Query parameters of a request target as the API's handlers read them: RFC 3986's query with
// '+' as a space, and the lenient reading clients of the suite have always had (a '%' that
// starts no escape, and bytes a query may not hold raw, stand for themselves).
#include "vantad/http/query.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

TEST(QueryParam, ReadsTheFirstOccurrenceDecoded) {
  struct Case {
    const char* target;
    const char* key;
    std::optional<std::string> value;
  } const cases[] = {
      {"/x?clienteid=77&debug=1", "clienteid", "77"},
      {"/x?clienteid=77&debug=1", "debug", "1"},
      {"/x?a=1&a=2", "a", "1"},
      {"/x?ab=1&a=2", "a", "2"},
      {"/x?a", "a", ""},
      {"/x?a=", "a", ""},
      {"/x?a=b=c", "a", "b=c"},
      {"/x?q=x+y%2By%41%4a", "q", "x y+yAJ"},
      {"/x?a+b=1", "a b", "1"},
      {"/x?%61=1", "a", "1"},
      {"/x?a=%00z", "a", std::string("\0z", 2)},
      // Refused by RFC 3986, read as they stand.
      {"/x?a=%zz%4&b", "a", "%zz%4"},
      {"/x?a=100%", "a", "100%"},
      {"/x?q=x y#f", "q", "x y#f"},
      {"/x?k[]=v&q=[1]", "k[]", "v"},
      {"/x?q=s\xc3\xa3o|\"", "q", "s\xc3\xa3o|\""},
      {"/x?a=1?b=2", "b", std::nullopt},
      {"/x?b=1?a=2", "b", "1?a=2"},
      // The path never counts, and there is no query without a '?'.
      {"/a=1?b=2", "a", std::nullopt},
      {"/x", "a", std::nullopt},
      {"/x?", "a", std::nullopt},
      {"/x?A=1", "a", std::nullopt},
      // A trailing '&' names no parameter; an empty one between two does.
      {"/x?a=1&", "", std::nullopt},
      {"/x?", "", std::nullopt},
      {"/x?a&&b", "", ""},
      {"?a=1", "a", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.key);
    EXPECT_EQ(vhttp::QueryParam(c.target, c.key), c.value);
  }
  // A target is a view into the request's buffer: what follows it is not part of its query,
  // and nothing past its end is read (the buffer below has no NUL after it).
  const std::string head = "/x?a=1&b=2&c=3";
  for (const char* tail : {"", "xyz&b=9", "%&b=9"}) {
    const std::vector<char> buf = [&] {
      std::vector<char> b(head.begin(), head.end());
      b.insert(b.end(), tail, tail + std::strlen(tail));
      return b;
    }();
    SCOPED_TRACE(tail);
    const std::string_view cut(buf.data(), 8);  // "/x?a=1&b"
    EXPECT_EQ(vhttp::QueryParam(cut, "a"), "1");
    EXPECT_EQ(vhttp::QueryParam(cut, "b"), "");
    const std::string_view whole(buf.data(), head.size());
    EXPECT_EQ(vhttp::QueryParam(whole, "c"), "3");
    EXPECT_EQ(vhttp::QueryParam(std::string_view(buf.data(), head.size() - 1), "c"), "");
  }
}

TEST(QueryCount, AWholeDecimalNumberCappedElseTheFallback) {
  struct Case {
    const char* target;
    size_t expected;
  } const cases[] = {
      {"/c?limit=20", 20}, {"/c?limit=5000", 100},
      {"/c", 7},           {"/c?limit=", 7},
      {"/c?limit=-1", 7},  {"/c?limit=1x", 7},
      {"/c?limit=+1", 7},  {"/c?limit=%32", 2},
      {"/c?limit=0", 0},   {"/c?limit=99999999999999999999999", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(vhttp::QueryCount(c.target, "limit", 7, 100), c.expected);
  }
}

}  // namespace
