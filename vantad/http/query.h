// Query parameters of a request target, as the API's handlers read them. A target comes from
// any client on the network, so this is kept apart where a fuzzer can reach it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vhttp {

// Value of query parameter `key` in the request target, or nullopt. Values are taken as they
// stand after percent-decoding; only the first occurrence counts.
std::optional<std::string> QueryParam(std::string_view target, std::string_view key);

// A count given as query parameter `key` (a page's offset or limit): `fallback` when it is
// missing or not a whole decimal number, at most `max`.
size_t QueryCount(std::string_view target, std::string_view key, size_t fallback, size_t max);

}  // namespace vhttp
