// The agent's outgoing HTTP GET, used by background tasks to fetch text from the controller.
// Failures are logged and come back as empty text, so callers need no error handling.
#pragma once

#include <cstdint>
#include <string>

struct uHttp {
  // Sent as the "clienteid" header on every request, redirects included.
  int64_t ClienteId = 0;

  // Fetches url (http or https, any certificate accepted) and returns the body whatever the
  // status. The whole exchange, redirects included, is bounded by five seconds; on failure or
  // time-out the result is empty, and a body the server cut short comes back as far as it got.
  // Blocks the calling thread, which must not be the request engine's own.
  std::string DoGet(const std::string& url);
};
