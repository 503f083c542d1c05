// What the server checks of a request's head before routing it: the framing and header forms
// HTTP/1.1 asks a server to refuse that the parser (Beast) lets through (obsolete line folding,
// transfer codings other than chunked alone, a repeated Host), the absolute-form
// target taken as its path, and the Host check of a listener that answers only under its own
// names (the operator listener, against DNS rebinding). Kept apart from the sessions so the
// request fuzzer reaches every check.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "vantad/http/router.h"

namespace vhttp {

// True when the header block `head` (the request line and fields, up to the empty line) holds
// a line that starts with SP or HTAB: obsolete line folding, which Beast would join.
bool HasFoldedLine(std::string_view head);

// Checks a parsed request head and brings an absolute-form target ("http://host:port/p?q") to
// its path and query, with the Host field set to the target's authority. false: answer 400.
bool NormalizeRequest(Request& req);

// The names a listener answers under, besides `localhost`, `127.0.0.1`, `[::1]` and the local
// address of the connection: each a host name or address, compared without letter case.
struct HostNames {
  std::vector<std::string> names;
};

// Whether the value of a Host field names this listener: `host` (with or without a port) is
// localhost, 127.0.0.1, [::1], the connection's `local` address, or one of `allowed`.
bool HostAllowed(std::string_view host, const boost::asio::ip::address& local,
                 const HostNames& allowed);

}  // namespace vhttp
