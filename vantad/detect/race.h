// Pieces shared by the reachability races: the metrics and account notes of a probe, the web
// race's decision order, and one HTTPS probe request of a candidate address.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "vantad/detect/detect_metrics.h"
#include "vantad/detect/race_account.h"
#include "vantad/detect/race_context.h"
#include "vantad/detect/race_runner.h"
#include "vantad/net/probe_engine.h"

namespace race {

// The result label of a probe: "pass", "fail", or "queue_timeout" for a probe whose request
// never got its turn (a failure too, but not one of the server's making).
inline const char* ResultLabel(const TProbeCode& code) {
  return code.code == 0 ? "pass" : code.no_turn ? "queue_timeout" : "fail";
}

// For the operator's metrics: one probe of a candidate, by server ("web", "video"), kind
// ("own", "detected", "configured", "vpn", "relay", "cloud") and result.
inline void CountProbe(const char* server, const char* kind, const TProbeCode& code) {
  dmetrics::CountProbe(server, kind, ResultLabel(code));
}

// The code of a probe with the note of how it ended: a queue time-out is counted apart.
inline TProbeCode CodeOf(int code, const raceacct::TProbeNote& n) {
  return TProbeCode(code, n.result == raceacct::Result::kQueueTimeout);
}

// The local web-server race's slots, in its order of preference: the address discovery saw,
// the configured one, a relay, a VPN address (a relay before a VPN address). Usually only the
// first pass's slot is filled when the race decides; two passes close together can both be in
// before it reads them, and then this order chooses. It is the web race's decision order.
using WebSlot = Slot;
inline constexpr Slot kWebDecisionOrder[] = {Slot::kDetected, Slot::kConfigured, Slot::kRelay,
                                             Slot::kVpn};

// The slot the web race takes, given which are filled (indexed by WebSlot): the first filled
// in that order; none when all are empty.
inline std::optional<WebSlot> WebDecision(const std::array<bool, 4>& filled) {
  std::array<bool, kSlots> all{};
  std::copy(filled.begin(), filled.end(), all.begin());
  const auto at = NextFilled(kWebDecisionOrder, all);
  if (!at) return std::nullopt;
  return kWebDecisionOrder[*at];
}

// How a probe that got an answer but did not pass ended: the server named another client or
// device, or named none (then its HTTP status, when not a success, is the likelier reason).
inline raceacct::TProbeNote RefusedAnswer(long status, int64_t named_client, bool empty) {
  raceacct::TProbeNote n;
  if (named_client > 0) {
    n.result = raceacct::Result::kWrongClient;
    n.detail = std::to_string(named_client);
  } else if (status < 200 || status > 299) {
    n.result = raceacct::Result::kHttpStatus;
    n.detail = std::to_string(status);
  } else {
    n.result = raceacct::Result::kError;
    n.detail = empty ? "empty reply" : "the reply names no client";
  }
  return n;
}

// A URL that cannot be made into a request: nothing was sent.
inline raceacct::TProbeNote BadUrl(std::string error) {
  probe::Result r;
  r.bad_url = true;
  r.error = std::move(error);
  return raceacct::FailedRequest(r);
}

inline raceacct::TProbeNote OtherDevice(int64_t server_id, int64_t devid) {
  return {raceacct::Result::kWrongClient,
          "device " + std::to_string(server_id) + ", expected " + std::to_string(devid)};
}

// A probe of https://<host><path> with the header clienteid, the 5 s limit and any certificate.
inline probe::Request ProbeRequest(const std::string& url, int64_t clienteid, size_t max_body) {
  probe::Request req;
  req.url = url;
  req.headers = {{"clienteid", std::to_string(clienteid)}};
  req.limit = std::chrono::seconds(5);
  req.verify_tls = false;  // LAN and VPN servers are checked by their reply, not a certificate
  req.max_body = max_body;
  return req;
}

}  // namespace race
