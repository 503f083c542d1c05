// The connection detection's metrics for operators: their names, help texts and label values
// in one place, so that what is counted where things happen and what is declared at zero when
// the table is made (or given its settings) are the same series. Label values are bounded:
// servers, candidate kinds, results and reasons are fixed lists, and a host label is only ever
// a relay or cloud web-server host of the settings, never an address of a client's
// configuration.
#pragma once

#include <string>
#include <string_view>

#include "vantad/base/detect_settings.h"
#include "vantad/detect/race_account.h"

namespace dmetrics {

inline constexpr std::string_view kLookups = "vantad_lookups_total";
inline constexpr std::string_view kLookupsHelp = "Connection lookups.";

// Every series of the detection whose labels are known in advance, at zero: the probes, races,
// refreshes, lookups and configuration-fetch failures, and the host series of the relay and
// cloud web-server hosts of `s`. Declaring again is harmless.
void Declare(const TDetectSettings& s);

// One first probe of a race's candidate; `result` is "pass", "fail" or "queue_timeout".
void CountProbe(const char* server, const char* kind, const char* result);
void ObserveProbe(const char* server, const char* kind, double seconds);
void CountWinner(const char* server, const char* kind);

void CountRefresh();
void ObserveRefresh(double seconds);

// One configuration endpoint that did not give the client's configuration: the request failed
// (`note` from FailedRequest) or its answer was not one (`answer` set).
enum class FetchAnswer { kNone, kEmpty, kOtherClient, kNoConfiguration };
void CountFetchFailure(const raceacct::TProbeNote& note, FetchAnswer answer = FetchAnswer::kNone);

// One probe of a relay or cloud web-server host of the settings (second probes of the decision
// included: each is a request the host answered or not). `code` 0 is a pass, else `note` says
// how it failed.
void CountHostProbe(const std::string& host, int code, const raceacct::TProbeNote& note,
                    double seconds);
// The result label of a host probe: "pass", or how it failed (the accounts' words).
const char* HostResult(int code, const raceacct::TProbeNote& note);

}  // namespace dmetrics
