// The one runner of the reachability races. A race is a table: its candidates (what kind, where
// the address comes from, when it starts, which slot its pass fills, whether the decision probes
// it again) and the order in which the decision reads the slots. The runner starts the
// candidates on the probe engine, wakes at the first pass (or when every candidate has ended),
// decides over the slots, and writes the race's account; what a server's race writes into the
// configuration in use is left to a small side object of that race (web_race.cpp,
// video_race.cpp).
//
// Each step of a run is a function of its own (start, a probe ended, a candidate ended, the
// decision, a second probe ended, the end, a late direct pass), in the way a transfer of a
// multi-handle moves from state to state: nothing waits, so a race in progress holds no thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vantad/base/clock.h"
#include "vantad/detect/race_account.h"
#include "vantad/net/probe_engine.h"

namespace race {

// Where a pass is kept until the decision reads it. The first four are the web race's slots in
// the numbering of WebDecision.
enum class Slot : uint8_t { kDetected, kConfigured, kRelay, kVpn, kOwn, kCloud };
inline constexpr size_t kSlots = 6;

// Where a candidate's address comes from.
enum class From : uint8_t {
  kOwn,           // the agent's own machine: 127.0.0.1
  kDetected,      // the device list's address of the server's device id
  kConfigured,    // the client's configured address, unchanged
  kVpns,          // the client's VPN list (entries shorter than 7 characters left out)
  kVpnsOfDevice,  // the client's VPN list, entries of the server's device only (any length)
  kRelay,         // one relay of the settings' list (TCandidateRow::relay)
  kCloudHosts,    // the cloud web-server hosts of the settings
};

// How a candidate of several addresses is tried.
enum class Walk : uint8_t {
  kOne,         // one address
  kEachAtOnce,  // every address at once, each a candidate of its own
  kInTurn,      // the next address when one fails; none once the race is decided
};

struct TCandidateRow {
  raceacct::Kind kind = raceacct::Kind::kOwn;
  From from = From::kOwn;
  Slot slot = Slot::kOwn;
  // Started this long after the race, and then only while nothing has passed; 0: at once.
  uint16_t delay_ms = 0;
  uint8_t relay = 0;  // From::kRelay: the position in the list
  Walk walk = Walk::kOne;
  // A failing probe of 127.0.0.1 fills the slot too: discovery saw the server on this machine.
  bool loopback_passes = false;
  // The decision probes the slot again before taking it (only an address of 7 characters or
  // more), and goes on to the next slot on a failure.
  bool second_probe = false;
  bool counted = true;  // in vantad_probes_total
};

struct TRaceTable {
  raceacct::Server server = raceacct::Server::kWeb;
  const char* metric_server = "web";  // the server label of vantad_probes_total
  std::span<const TCandidateRow> rows;
  std::span<const Slot> order;  // the decision's order over the slots
  // The one candidate is taken whatever its probe gave (the agent's own device).
  bool by_rule = false;
  // The late-direct rule applies (when the run is told to: TRunEnv::prefer_late_direct): after
  // a decision for a relay or a VPN address, the first direct candidate (detected, configured)
  // that the order prefers and that passes later is handed to the side at once (Upgraded).
  bool late_direct = false;
};

// Slots of an address reached directly, not through a relay or over a VPN.
inline constexpr bool DirectSlot(Slot s) {
  return s == Slot::kDetected || s == Slot::kConfigured;
}

// The position in `order`, from `from` on, of the first filled slot; none when no slot from
// there on is filled.
inline std::optional<size_t> NextFilled(std::span<const Slot> order,
                                        const std::array<bool, kSlots>& filled, size_t from = 0) {
  for (size_t i = from; i < order.size(); ++i)
    if (filled[static_cast<size_t>(order[i])]) return i;
  return std::nullopt;
}

// What the candidates' addresses come from, taken when the race starts.
struct TSources {
  struct TVpn {
    std::string address;
    int64_t devid = 0;
  };
  int64_t gid = 0;         // the server's device id
  std::string detected;    // the device list's address of gid ("" when gid <= 0)
  std::string configured;  // the client's configured address
  std::vector<TVpn> vpns;  // the client's VPN list
  std::vector<std::string> relays;
  std::vector<std::string> cloud_hosts;
};

struct TWinner {
  Slot slot;
  std::string address;
  int code;  // of its last probe (not 0 only for a candidate taken by rule or loopback)
};

using ProbeDone = std::function<void(int code, raceacct::TProbeNote note)>;

// What is particular to one server's race. The hooks are called one at a time, under the run's
// lock; they must not start anything of the run themselves.
class IRaceSide {
 public:
  virtual ~IRaceSide() = default;
  // One probe of `address` (the server's own probe, with its log lines).
  virtual void Probe(const std::string& address, ProbeDone done) = 0;
  // A first probe ended; `decided`: the decision has begun already.
  virtual void Probed(const TCandidateRow& /*row*/, const std::string& /*address*/, int /*code*/,
                      bool /*pass*/, bool /*decided*/) {}
  // A second probe of the decision ended.
  virtual void ProbedAgain(int /*code*/) {}
  // The outcome (no winner: null), just before the race's done.
  virtual void Decided(const TWinner* winner) = 0;
  // The late-direct rule: `direct` passed after the race was decided for a relay or a VPN
  // address; written as a direct win would be, at once. False when it could not be (a newer
  // refresh wrote the record), and then nothing changed. Called after the race's done, outside
  // the run's lock, at most once per run.
  virtual bool Upgraded(const TWinner& /*direct*/) { return false; }
};

// The server's own probe, as a side is given it.
using Prober = std::function<void(const std::string& address, ProbeDone done)>;

// A side that probes with the server's probe it is given and writes into its race context.
template <class Context>
class TSideOf : public IRaceSide {
 public:
  TSideOf(std::shared_ptr<Context> t, Prober probe) : t_(std::move(t)), probe_(std::move(probe)) {}
  void Probe(const std::string& address, ProbeDone done) override {
    probe_(address, std::move(done));
  }

 protected:
  std::shared_ptr<Context> t_;

 private:
  Prober probe_;
};

struct TRunEnv {
  probe::IEngine* engine = nullptr;  // every delayed start goes through it
  const vclock::Clock* clock = nullptr;
  raceacct::TAccounts* accounts = nullptr;  // none: no account kept
  int64_t clienteid = 0;
  bool prefer_late_direct = false;  // the table's late-direct rule is on
};

// Runs the race of `table`. `done` is called exactly once, with the winner's address or empty
// text, after side->Decided.
void Run(const TRaceTable& table, TSources sources, std::shared_ptr<IRaceSide> side,
         const TRunEnv& env, std::function<void(std::string)> done);

}  // namespace race
