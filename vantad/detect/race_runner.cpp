// The race runner: a run is a small state object that the probes' completions and the delayed
// starts drive step by step. Its lock guards the slots, the count of candidates still running
// and the decision's claim; the probes themselves are started outside it, since a probe that
// cannot make its URL ends before its start returns.
#include "vantad/detect/race_runner.h"

#include <mutex>

#include "qorlibs/strings.h"
#include "vantad/detect/race.h"

namespace race {

namespace {

using raceacct::Why;

class TRaceRun : public std::enable_shared_from_this<TRaceRun> {
 public:
  TRaceRun(const TRaceTable& table, std::shared_ptr<IRaceSide> side, const TRunEnv& env,
           std::function<void(std::string)> done)
      : table_(table),
        side_(std::move(side)),
        engine_(env.engine),
        clock_(*env.clock),
        log_(env.accounts, env.clienteid, table.server, *env.clock),
        done_(std::move(done)) {}

  void Start(const TSources& sources);

 private:
  using Time = std::chrono::steady_clock::time_point;  // when a probe was started
  // One address of a candidate, with its row in the account.
  struct TEntry {
    std::string address;
    int row = -1;
  };
  // One candidate as it runs: a row of the table with its addresses (one, or a walk's list).
  struct TTask {
    const TCandidateRow* row = nullptr;
    std::vector<TEntry> entries;
  };
  struct TSlotState {
    std::string address;
    int row = -1;
    int code = 1;
    bool second_probe = false;
    bool host = false;  // a relay or cloud host of the settings: counted by host
  };

  void Plan(const TCandidateRow& row, const TSources& sources);
  void PlanVpns(const TCandidateRow& row, const TSources& sources);
  void AddTask(const TCandidateRow& row, std::vector<TEntry> entries);
  void Begin(size_t t);
  void Delayed(size_t t);
  void Step(size_t t, size_t i);
  void ProbeEnded(size_t t, size_t i, int code, raceacct::TProbeNote note, Time began);
  bool FillLocked(const TCandidateRow& row, const TEntry& e, int code);
  void TaskEnded();
  void Decide(size_t from, bool failed);
  void SecondProbe(size_t at, const TSlotState& s, bool failed);
  void SecondProbeEnded(size_t at, const TSlotState& s, int again, bool failed, int code,
                        raceacct::TProbeNote note, Time began);
  void CountHost(const std::string& host, int code, const raceacct::TProbeNote& note,
                 Time began) const;
  Why WhyOf(int row, bool failed);
  void End(const TWinner* winner, int row, Why why);

  const TRaceTable& table_;
  std::shared_ptr<IRaceSide> side_;
  probe::IEngine* engine_;
  const vclock::Clock& clock_;
  raceacct::TRaceLog log_;
  std::vector<TTask> tasks_;  // made by Start, unchanged after

  std::mutex mu_;
  std::array<TSlotState, kSlots> slots_;
  size_t pending_ = 0;   // candidates not yet ended
  bool passed_ = false;  // some candidate filled its slot
  bool decided_ = false;
  int first_row_ = -1;  // the candidate whose pass woke the race
  std::function<void(std::string)> done_;
};

const char* SkipOfDetected(const TSources& s) {
  if (s.gid <= 0) return "device id 0 or less";
  if (s.detected.empty()) return "not seen by discovery";
  if (!u_strings::UsableAddress(s.detected)) return "address shorter than 7 characters";
  return nullptr;
}

void TRaceRun::Start(const TSources& sources) {
  for (const TCandidateRow& row : table_.rows) Plan(row, sources);
  {
    std::lock_guard<std::mutex> g(mu_);
    pending_ = tasks_.size();
    decided_ = tasks_.empty();  // nothing to wait for: decided at once
  }
  if (tasks_.empty()) return Decide(0, false);
  for (size_t t = 0; t < tasks_.size(); ++t) Begin(t);
}

// The candidate's rows in the account (left-out ones with the reason) and its task.
void TRaceRun::Plan(const TCandidateRow& row, const TSources& s) {
  using raceacct::Kind;
  const int64_t at = row.delay_ms;
  switch (row.from) {
    case From::kOwn:
      return AddTask(row, {{"127.0.0.1", log_.Add(row.kind, "127.0.0.1", at)}});
    case From::kDetected: {
      const int r = log_.Add(row.kind, s.detected, at);
      if (const char* why = SkipOfDetected(s)) {
        log_.Skip(r, why);
        return AddTask(row, {});
      }
      return AddTask(row, {{s.detected, r}});
    }
    case From::kConfigured:
      return AddTask(row, {{s.configured, log_.Add(row.kind, s.configured, at)}});
    case From::kVpns:
    case From::kVpnsOfDevice:
      return PlanVpns(row, s);
    case From::kRelay:
      if (row.relay >= s.relays.size()) return AddTask(row, {});
      return AddTask(row, {{s.relays[row.relay], log_.Add(row.kind, s.relays[row.relay], at)}});
    case From::kCloudHosts: {
      std::vector<TEntry> hosts;
      const bool in_turn = row.walk == Walk::kInTurn;
      for (const auto& h : s.cloud_hosts)
        hosts.push_back(
            {h, log_.Add(row.kind, h, in_turn && !hosts.empty() ? raceacct::kAfterPrevious : at)});
      return AddTask(row, std::move(hosts));
    }
  }
}

void TRaceRun::PlanVpns(const TCandidateRow& row, const TSources& s) {
  std::vector<std::string> all;
  all.reserve(s.vpns.size());
  for (const auto& v : s.vpns) all.push_back(v.address);
  const std::vector<int> rows = log_.AddVpns(all, row.delay_ms, row.walk == Walk::kInTurn);
  std::vector<TEntry> tried;
  for (size_t i = 0; i < s.vpns.size(); ++i) {
    const auto& v = s.vpns[i];
    if (row.from == From::kVpnsOfDevice && v.devid != s.gid) {
      log_.Skip(rows[i], "device " + std::to_string(v.devid) + " is not the video server");
    } else if (row.from == From::kVpns && !u_strings::UsableAddress(v.address)) {
      log_.Skip(rows[i], "address shorter than 7 characters");
    } else {
      tried.push_back({v.address, rows[i]});
    }
  }
  AddTask(row, std::move(tried));
}

// A walk is one task over its list; each address of a candidate tried at once is a task.
void TRaceRun::AddTask(const TCandidateRow& row, std::vector<TEntry> entries) {
  if (row.walk != Walk::kEachAtOnce) {
    tasks_.push_back({&row, std::move(entries)});
    return;
  }
  for (auto& e : entries) tasks_.push_back({&row, {std::move(e)}});
}

void TRaceRun::Begin(size_t t) {
  const TCandidateRow& row = *tasks_[t].row;
  // A single candidate without an address has nothing to wait for; a walk looks at its list
  // when its time comes.
  if (row.walk == Walk::kOne && tasks_[t].entries.empty()) return TaskEnded();
  if (row.delay_ms == 0) return Step(t, 0);
  engine_->After(std::chrono::milliseconds(row.delay_ms),
                 [self = shared_from_this(), t] { self->Delayed(t); });
}

// A delayed start goes ahead only while nothing has passed.
void TRaceRun::Delayed(size_t t) {
  bool passed = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    passed = passed_;
  }
  if (passed) return TaskEnded();
  Step(t, 0);
}

// Probes the task's address `i`; a walk ends at the end of its list or once the race is decided.
void TRaceRun::Step(size_t t, size_t i) {
  const TTask& task = tasks_[t];
  if (task.row->walk == Walk::kInTurn) {
    bool decided = false;
    {
      std::lock_guard<std::mutex> g(mu_);
      decided = decided_;
    }
    if (i >= task.entries.size() || decided) return TaskEnded();
  }
  const TEntry& e = task.entries[i];
  log_.Start(e.row);
  side_->Probe(e.address, [self = shared_from_this(), t, i, began = clock_.Steady()](
                              int code, raceacct::TProbeNote n) {
    self->ProbeEnded(t, i, code, std::move(n), began);
  });
}

// Only the settings' own hosts are counted by host: their number is fixed, while a client's
// configuration could name any address.
bool IsSettingsHost(const TCandidateRow& row) {
  return row.from == From::kRelay || row.from == From::kCloudHosts;
}

void TRaceRun::CountHost(const std::string& host, int code, const raceacct::TProbeNote& note,
                         Time began) const {
  dmetrics::CountHostProbe(host, code, note,
                           std::chrono::duration<double>(clock_.Steady() - began).count());
}

void TRaceRun::ProbeEnded(size_t t, size_t i, int code, raceacct::TProbeNote note, Time began) {
  const TCandidateRow& row = *tasks_[t].row;
  const TEntry& e = tasks_[t].entries[i];
  if (row.counted)
    CountProbe(table_.metric_server, raceacct::KindName(row.kind), CodeOf(code, note));
  if (IsSettingsHost(row)) CountHost(e.address, code, note, began);
  log_.Finish(e.row, std::move(note));
  const bool pass =
      code == 0 || table_.by_rule || (row.loopback_passes && e.address == "127.0.0.1");
  bool decide = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    side_->Probed(row, e.address, code, pass, decided_);
    if (pass) decide = FillLocked(row, e, code);
  }
  if (decide) Decide(0, false);
  if (row.walk == Walk::kInTurn && !pass) return Step(t, i + 1);
  TaskEnded();
}

// A pass fills its slot (a later one of the same slot takes its place); the first pass claims
// the decision: true when the caller is to run it.
bool TRaceRun::FillLocked(const TCandidateRow& row, const TEntry& e, int code) {
  slots_[static_cast<size_t>(row.slot)] = {e.address, e.row, code, row.second_probe,
                                           IsSettingsHost(row)};
  if (first_row_ < 0) {
    first_row_ = e.row;
    log_.FirstPass(e.row);  // the log's lock is taken only ever inside this one
  }
  passed_ = true;
  if (decided_) return false;
  decided_ = true;
  return true;
}

void TRaceRun::TaskEnded() {
  bool decide = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    --pending_;
    if (pending_ == 0 && !decided_) decided_ = decide = true;
  }
  if (decide) Decide(0, false);
}

// Reads the slots from position `from` of the order on, as they are when it reaches them; a slot
// with a second probe is taken only when that probe passes. `failed`: a second probe before failed.
void TRaceRun::Decide(size_t from, bool failed) {
  std::array<TSlotState, kSlots> slots;
  {
    std::lock_guard<std::mutex> g(mu_);
    slots = slots_;
  }
  std::array<bool, kSlots> filled{};
  for (size_t k = 0; k < kSlots; ++k)
    filled[k] = slots[k].second_probe ? u_strings::UsableAddress(slots[k].address)
                                      : !slots[k].address.empty();
  const std::optional<size_t> at = NextFilled(table_.order, filled, from);
  if (!at) return End(nullptr, -1, Why::kNone);
  const Slot slot = table_.order[*at];
  const TSlotState& s = slots[static_cast<size_t>(slot)];
  if (s.second_probe) return SecondProbe(*at, s, failed);
  const TWinner w{slot, s.address, s.code};
  End(&w, s.row, WhyOf(s.row, failed));
}

void TRaceRun::SecondProbe(size_t at, const TSlotState& s, bool failed) {
  const int again = log_.Again(s.row);
  side_->Probe(s.address, [self = shared_from_this(), at, s, again, failed,
                           began = clock_.Steady()](int code, raceacct::TProbeNote n) {
    self->SecondProbeEnded(at, s, again, failed, code, std::move(n), began);
  });
}

void TRaceRun::SecondProbeEnded(size_t at, const TSlotState& s, int again, bool failed, int code,
                                raceacct::TProbeNote note, Time began) {
  if (s.host) CountHost(s.address, code, note, began);
  log_.Finish(again, std::move(note));
  {
    std::lock_guard<std::mutex> g(mu_);
    side_->ProbedAgain(code);
  }
  if (code != 0) return Decide(at + 1, true);
  const TWinner w{table_.order[at], s.address, code};
  End(&w, s.row, WhyOf(s.row, failed));
}

Why TRaceRun::WhyOf(int row, bool failed) {
  if (table_.by_rule) return Why::kDecisionOrder;
  if (failed) return Why::kSecondProbe;
  std::lock_guard<std::mutex> g(mu_);
  return row == first_row_ ? Why::kFirstPass : Why::kDecisionOrder;
}

// The race's one end: the decision's claim (decided_) lets only one chain reach it.
void TRaceRun::End(const TWinner* winner, int row, Why why) {
  log_.Decide(row, why);
  std::function<void(std::string)> done;
  {
    std::lock_guard<std::mutex> g(mu_);
    side_->Decided(winner);
    done.swap(done_);
  }
  if (done) done(winner != nullptr ? winner->address : std::string());
}

}  // namespace

void Run(const TRaceTable& table, TSources sources, std::shared_ptr<IRaceSide> side,
         const TRunEnv& env, std::function<void(std::string)> done) {
  auto run = std::make_shared<TRaceRun>(table, std::move(side), env, std::move(done));
  run->Start(sources);
}

}  // namespace race
