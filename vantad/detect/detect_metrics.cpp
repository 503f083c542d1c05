// The detection's metrics: the label texts are made here, and Declare walks the same lists the
// counting uses, so a series a scraper sees at zero is the one that counts later.
#include "vantad/detect/detect_metrics.h"

#include <algorithm>

#include "vantad/base/metrics.h"

namespace dmetrics {
namespace {

// Each name and its help text are a single constant because Declare and the counting functions
// both pass them; a literal repeated in two places could drift apart and split one metric in two.
constexpr std::string_view kProbes = "vantad_probes_total";
constexpr std::string_view kProbesHelp =
    "Reachability probes, by server, candidate kind and result.";
constexpr std::string_view kProbeSeconds = "vantad_probe_duration_seconds";
constexpr std::string_view kProbeSecondsHelp =
    "Duration of reachability probes, by server and candidate kind.";
constexpr std::string_view kWinners = "vantad_race_winner_total";
constexpr std::string_view kWinnersHelp = "Races won, by server and the winner's kind.";
constexpr std::string_view kRefreshes = "vantad_refreshes_total";
constexpr std::string_view kRefreshesHelp = "Refreshes started (fetch and detection).";
constexpr std::string_view kRefreshSeconds = "vantad_refresh_duration_seconds";
constexpr std::string_view kRefreshSecondsHelp = "Duration of refreshes, fetch and detection.";
constexpr std::string_view kFetchFailures = "vantad_config_fetch_failures_total";
constexpr std::string_view kFetchFailuresHelp =
    "Configuration endpoints that did not give a client's configuration, by reason.";
constexpr std::string_view kHostProbes = "vantad_host_probes_total";
constexpr std::string_view kHostProbesHelp =
    "Probes of the relay and cloud web-server hosts of the settings, by host and result.";
constexpr std::string_view kHostSeconds = "vantad_host_probe_duration_seconds";
constexpr std::string_view kHostSecondsHelp =
    "Duration of probes of the relay and cloud web-server hosts of the settings, by host.";

using raceacct::Kind;
using raceacct::Result;

// The candidate kinds each server's races have: the video server has no cloud hosts (the cloud
// web-server hosts count under "web").
constexpr Kind kWebKinds[] = {Kind::kOwn, Kind::kDetected, Kind::kConfigured,
                              Kind::kVpn, Kind::kRelay,    Kind::kCloud};
constexpr Kind kVideoKinds[] = {Kind::kOwn, Kind::kDetected, Kind::kConfigured, Kind::kVpn,
                                Kind::kRelay};
// CountProbe passes its caller's result text through unchecked, so a new result has to be added
// here as well, or Declare will not start its series at zero.
constexpr const char* kProbeResults[] = {"pass", "fail", "queue_timeout"};

// How a request can fail, in the accounts' words; anything else is "error".
constexpr Result kRequestFailures[] = {Result::kRefused, Result::kTimeout, Result::kQueueTimeout,
                                       Result::kTls, Result::kError};
// These texts must match the literals in CountFetchFailure's switch, since nothing else ties the
// two together.
constexpr const char* kAnswerFailures[] = {"empty_reply", "wrong_client", "no_configuration"};
// A probe's answer can fail it too: another client or device named, or a status without one.
constexpr Result kAnswerResults[] = {Result::kWrongClient, Result::kHttpStatus};

// Gives the inside of a label set without braces, so callers can append ",result=..." to it.
// Neither argument is escaped: both must be plain words without quotes or backslashes.
std::string ServerKind(const char* server, const char* kind) {
  return std::string("server=\"") + server + "\",kind=\"" + kind + "\"";
}

// Host names come from the settings, not from fixed words, so they go through LabelValue before
// being quoted. Declare and CountHostProbe both build the label here, which keeps their texts
// identical.
std::string HostLabel(const std::string& host) {
  return "host=\"" + vmetrics::LabelValue(host) + "\"";
}

// Calls f for 6 web kinds and 5 video kinds, 11 pairs in all; with three probe results each,
// Declare makes 33 probe counters from them.
template <class F>
void EachServerKind(F f) {
  for (Kind k : kWebKinds) f("web", raceacct::KindName(k));
  for (Kind k : kVideoKinds) f("video", raceacct::KindName(k));
}

// Yields 1 + 2 + 5 = 8 results, exactly the set HostResult can return; a change to one needs the
// same change in the other.
template <class F>
void EachHostResult(F f) {
  f("pass");
  for (Result r : kAnswerResults) f(raceacct::ResultName(r));
  for (Result r : kRequestFailures) f(raceacct::ResultName(r));
}

bool IsRequestFailure(Result r) {
  return std::find(std::begin(kRequestFailures), std::end(kRequestFailures), r) !=
         std::end(kRequestFailures);
}

}  // namespace

// Runs from the table's constructor and again from SetDetectSettings, so the series without a host
// are declared twice, and declaring one again must be harmless. Hosts of earlier settings are not
// withdrawn here.
void Declare(const TDetectSettings& s) {
  EachServerKind([](const char* server, const char* kind) {
    const std::string sk = ServerKind(server, kind);
    for (const char* result : kProbeResults)
      vmetrics::Declare(kProbes, kProbesHelp, sk + ",result=\"" + result + "\"");
    vmetrics::DeclareHistogram(kProbeSeconds, kProbeSecondsHelp, sk);
    vmetrics::Declare(kWinners, kWinnersHelp, sk);
  });
  vmetrics::Declare(kLookups, kLookupsHelp);
  vmetrics::Declare(kRefreshes, kRefreshesHelp);
  vmetrics::DeclareHistogram(kRefreshSeconds, kRefreshSecondsHelp);
  for (Result r : kRequestFailures)
    vmetrics::Declare(kFetchFailures, kFetchFailuresHelp,
                      std::string("reason=\"") + raceacct::ResultName(r) + "\"");
  for (const char* reason : kAnswerFailures)
    vmetrics::Declare(kFetchFailures, kFetchFailuresHelp, std::string("reason=\"") + reason + "\"");
  // The label carries only the host, so a host present in two of these lists shares one set of
  // series.
  for (const auto* list :
       {&s.webserver_proxy_hosts, &s.pelto_proxy_hosts, &s.webserver_cloud_hosts})
    for (const std::string& host : *list) {
      const std::string h = HostLabel(host);
      EachHostResult([&h](const char* result) {
        vmetrics::Declare(kHostProbes, kHostProbesHelp, h + ",result=\"" + result + "\"");
      });
      vmetrics::DeclareHistogram(kHostSeconds, kHostSecondsHelp, h);
    }
}

void CountProbe(const char* server, const char* kind, const char* result) {
  vmetrics::Count(kProbes, kProbesHelp, ServerKind(server, kind) + ",result=\"" + result + "\"");
}

// The histogram has no result label: failed and timed-out probes weigh on the same durations as
// passed ones.
void ObserveProbe(const char* server, const char* kind, double seconds) {
  vmetrics::Observe(kProbeSeconds, kProbeSecondsHelp, ServerKind(server, kind), seconds);
}

void CountWinner(const char* server, const char* kind) {
  vmetrics::Count(kWinners, kWinnersHelp, ServerKind(server, kind));
}

void CountRefresh() {
  vmetrics::Count(kRefreshes, kRefreshesHelp);
}

void ObserveRefresh(double seconds) {
  vmetrics::Observe(kRefreshSeconds, kRefreshSecondsHelp, seconds);
}

// The answer decides first, and the note is read only for kNone. There, a result outside
// kRequestFailures falls back to kError: a note of kHttpStatus, for example, is counted as an
// error.
void CountFetchFailure(const raceacct::TProbeNote& note, FetchAnswer answer) {
  // Each FetchAnswer value needs a case that sets this. The switch has no default, and appending a
  // null pointer to a std::string is undefined behaviour.
  const char* reason = nullptr;
  switch (answer) {
    case FetchAnswer::kEmpty:
      reason = "empty_reply";
      break;
    case FetchAnswer::kOtherClient:
      reason = "wrong_client";
      break;
    case FetchAnswer::kNoConfiguration:
      reason = "no_configuration";
      break;
    case FetchAnswer::kNone:
      reason = raceacct::ResultName(IsRequestFailure(note.result) ? note.result : Result::kError);
      break;
  }
  vmetrics::Count(kFetchFailures, kFetchFailuresHelp, std::string("reason=\"") + reason + "\"");
}

// The code outranks the note: with code 0 the result is "pass" even if the note says kTimeout.
// With any other code, a note outside the seven known failures becomes kError, so no undeclared
// result text appears.
const char* HostResult(int code, const raceacct::TProbeNote& note) {
  if (code == 0) return "pass";
  if (IsRequestFailure(note.result) || note.result == Result::kWrongClient ||
      note.result == Result::kHttpStatus)
    return raceacct::ResultName(note.result);
  return raceacct::ResultName(Result::kError);
}

// One call adds to both the counter and the histogram. The host must be spelled as in the
// settings, or it counts under a series Declare never made.
void CountHostProbe(const std::string& host, int code, const raceacct::TProbeNote& note,
                    double seconds) {
  const std::string h = HostLabel(host);
  vmetrics::Count(kHostProbes, kHostProbesHelp, h + ",result=\"" + HostResult(code, note) + "\"");
  vmetrics::Observe(kHostSeconds, kHostSecondsHelp, h, seconds);
}

}  // namespace dmetrics
