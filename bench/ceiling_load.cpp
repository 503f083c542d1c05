// The load of bench/run ceiling: a cloud site's clients asking one agent for their connection
// information at a steady rate, while the agent's refreshes run against the fake site. The
// lookups go out on keep-alive connections at the rate asked whatever the agent does (a lookup
// waits for a free connection when all are busy, and its latency counts from the moment it was
// due, so that a slow agent cannot hide its slowness by slowing the load down). Once a second
// the agent's /metrics, its /proc entries and its console output are read, and over the
// measured window the tool prints refreshes per second (started and ended), the lookups'
// latency (and the tool's own share of it: how long after its due moment each was written),
// resident memory, processor use and console lines per refresh.
//
//   ceiling_load key=value...
//     api=HOST:PORT ops=HOST:PORT   the agent's API and operator listener
//     pid=N console=FILE            the agent's process and its console output
//     rate=N conns=N                lookups per second, connections they share (256)
//     first_conns=N                 connections of the clients' first lookups (1024)
//     warmup=S measure=S            seconds before the window, seconds of the window
//     window=N repeat=N pool=N      which clients: lookup k asks a client of a window of N
//                                   consecutive ids, each window asked `repeat` rounds before
//                                   the next one starts; ids wrap after `pool` (0: never), so
//                                   window=pool repeat=1 cycles over a fixed pool
//     sight_from=ID sight_count=N sight_rate=N
//                                   a second stream during the window only, on connections of
//                                   its own: clients ID.. asked once each (the first-sight
//                                   case), with latencies of their own
//     samples=FILE                  the per-second samples, for looking into a run
//   ceiling_load mode=settled api=... ops=... pid=N console=FILE id=ID due_at=UNIX_TIME
//                conns=N threads=N seconds=S
//                                   one settled client asked as fast as conns connections
//                                   allow, across the moment its record comes due: its answers
//                                   per second and the refresh that the mark starts
//
// The last line is "result" followed by key=value figures, for bench/run to read.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::map<std::string, std::string> g_args;

std::string Arg(const std::string& k, const std::string& def = "") {
  const auto it = g_args.find(k);
  return it == g_args.end() ? def : it->second;
}
long long Num(const std::string& k, long long def) {
  const auto it = g_args.find(k);
  return it == g_args.end() ? def : std::atoll(it->second.c_str());
}

std::pair<std::string, std::string> HostPort(const std::string& hp) {
  const auto c = hp.rfind(':');
  return {hp.substr(0, c), hp.substr(c + 1)};
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Which client a lookup asks, and whether it is that client's first (its record is then in
// no store, or only in the ones the run put it in).
struct Pick {
  int64_t id;
  bool first;
};

// One lookup to be made: the client, the moment it was due, and whether it was a first sight.
struct Lookup {
  int64_t id;
  Clock::time_point due;
  bool first;
};

// A stream of lookups at a steady rate over connections of its own.
class Stream {
 public:
  // First sights go out on connections of their own (first_conns of them), so that lookups the
  // agent answers at once never queue behind ones that wait on its stores.
  Stream(net::io_context& io, tcp::endpoint ep, int conns, int first_conns)
      : io_(io), ep_(ep), has_first_(first_conns > 0) {
    for (int i = 0; i < conns; ++i) conns_.push_back(std::make_unique<Conn>(io, false));
    for (int i = 0; i < first_conns; ++i) conns_.push_back(std::make_unique<Conn>(io, true));
    for (auto it = conns_.rbegin(); it != conns_.rend(); ++it)
      Idle((*it)->first).push_back(it->get());
  }

  // Lookups of clients next() from `start` on, `rate` a second, until `end`. Latencies are
  // kept for lookups due in [keep_from, keep_to).
  void Run(Clock::time_point start, Clock::time_point end, double rate,
           std::function<Pick(uint64_t)> next, Clock::time_point keep_from,
           Clock::time_point keep_to) {
    start_ = start;
    end_ = end;
    rate_ = rate;
    next_ = std::move(next);
    keep_from_ = keep_from;
    keep_to_ = keep_to;
    timer_ = std::make_unique<net::steady_timer>(io_);
    Tick();
  }

  std::vector<double> latencies_ms;  // of the lookups kept
  std::vector<double> first_ms;      // of those that were a client's first
  // Of the lookups kept, how long after it was due each was written: the tool's own share of
  // the latency (waiting for a connection, a connect, the tool's wake-up), beside the agent's.
  std::vector<double> sent_ms;
  uint64_t done = 0, failed = 0, not_ok = 0, issued = 0, max_waiting = 0;

 private:
  struct Conn {
    Conn(net::io_context& io, bool first) : sock(io), first(first) {}
    tcp::socket sock;
    bool first;  // the group it belongs to
    bool open = false, busy = false;
    beast::flat_buffer buf;
    http::request<http::empty_body> req;
    std::unique_ptr<http::response_parser<http::string_body>> parser;
    Lookup what{};
    Clock::time_point sent{};  // when the request began to go out
  };

  // When lookup k is due: the rate's steady schedule from the start.
  Clock::time_point Due(uint64_t k) const {
    return start_ + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(static_cast<double>(k) / rate_));
  }

  // Every lookup due by now is handed out, and the timer wakes the tool when the next one is
  // due. Lookup k goes out at its own moment, not at the next lookup's (k + 1) / rate, which at
  // a low rate is a whole gap between lookups counted as the agent's latency, nor at a coarse
  // tick after it.
  void Tick() {
    const auto now = Clock::now();
    if (now >= end_) {
      // Past the end nothing new is due; what is waiting is dropped.
      waiting_[0].clear();
      waiting_[1].clear();
      return;
    }
    for (auto due = Due(issued); due <= now; due = Due(++issued)) {
      const Pick p = next_(issued);
      Waiting(p.first && has_first_).push_back({p.id, due, p.first});
    }
    max_waiting = std::max<uint64_t>(max_waiting, waiting_[0].size() + waiting_[1].size());
    Dispatch();
    timer_->expires_at(std::min(Due(issued), end_));
    timer_->async_wait([this](beast::error_code) { Tick(); });
  }

  // Idle connections take the waiting lookups, the one used last first: at a low rate one
  // connection that stays warm carries them, and no pass over every connection is made per
  // lookup.
  void Dispatch() {
    for (const bool first : {false, true}) {
      auto& w = Waiting(first);
      auto& idle = Idle(first);
      while (!w.empty() && !idle.empty()) {
        Conn& c = *idle.back();
        idle.pop_back();
        c.busy = true;
        c.what = w.front();
        w.pop_front();
        Send(c);
      }
    }
  }

  void Send(Conn& c) {
    if (!c.open) {
      c.sock = tcp::socket(io_);
      c.sock.async_connect(ep_, [this, &c](beast::error_code ec) {
        if (ec) return Finish(c, false, false);
        c.sock.set_option(tcp::no_delay(true), ec);
        c.open = true;
        c.buf.clear();
        Send(c);
      });
      return;
    }
    c.req = {};
    c.req.method(http::verb::get);
    c.req.target("/zebdevs/DevicesConInfo.QORT");
    c.req.version(11);
    c.req.set(http::field::host, "127.0.0.1");
    c.req.set("clienteid", std::to_string(c.what.id));
    c.req.keep_alive(true);
    c.sent = Clock::now();
    http::async_write(c.sock, c.req, [this, &c](beast::error_code ec, size_t) {
      if (ec) return Finish(c, false, false);
      c.parser = std::make_unique<http::response_parser<http::string_body>>();
      c.parser->body_limit(16 << 20);
      http::async_read(c.sock, c.buf, *c.parser, [this, &c](beast::error_code ec2, size_t) {
        if (ec2) return Finish(c, false, false);
        const auto& res = c.parser->get();
        if (!res.keep_alive()) {
          beast::error_code ignored;
          c.sock.close(ignored);
          c.open = false;
        }
        Finish(c, true, res.result_int() == 200);
      });
    });
  }

  void Finish(Conn& c, bool answered, bool ok) {
    const auto now = Clock::now();
    if (!answered) {
      beast::error_code ignored;
      c.sock.close(ignored);
      c.open = false;
      ++failed;
    } else {
      ++done;
      if (!ok) ++not_ok;
      if (c.what.due >= keep_from_ && c.what.due < keep_to_) {
        const double ms = std::chrono::duration<double, std::milli>(now - c.what.due).count();
        latencies_ms.push_back(ms);
        if (c.what.first) first_ms.push_back(ms);
        sent_ms.push_back(std::chrono::duration<double, std::milli>(c.sent - c.what.due).count());
      }
    }
    c.busy = false;
    if (auto& w = Waiting(c.first); !w.empty() && Clock::now() < end_) {
      c.busy = true;
      c.what = w.front();
      w.pop_front();
      // Posted, so that a connection that keeps failing does not recurse.
      net::post(io_, [this, &c] { Send(c); });
    } else {
      Idle(c.first).push_back(&c);
    }
  }

  net::io_context& io_;
  tcp::endpoint ep_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::deque<Lookup>& Waiting(bool first) { return waiting_[first ? 1 : 0]; }

  std::vector<Conn*>& Idle(bool first) { return idle_[first ? 1 : 0]; }

  std::deque<Lookup> waiting_[2];
  std::vector<Conn*> idle_[2];  // connections with no lookup, the one freed last at the back
  std::unique_ptr<net::steady_timer> timer_;
  Clock::time_point start_, end_, keep_from_, keep_to_;
  double rate_ = 0;
  std::function<Pick(uint64_t)> next_;
  bool has_first_ = false;
};

// What one reading of the agent found.
struct Sample {
  double t = 0;  // seconds since the load started
  std::map<std::string, double> metrics;
  long rss_kb = 0, threads = 0;
  double cpu_s = 0;      // user + system
  uint64_t console = 0;  // console lines so far
  bool metrics_ok = false;
};

// The value of a metric, summed over the series whose labels contain `labels`.
double Metric(const Sample& s, const std::string& name, const std::string& labels = "") {
  double v = 0;
  for (const auto& [k, val] : s.metrics) {
    if (k.compare(0, name.size(), name) != 0) continue;
    if (k.size() != name.size() && k[name.size()] != '{') continue;
    if (!labels.empty() && k.find(labels) == std::string::npos) continue;
    v += val;
  }
  return v;
}

class Sampler {
 public:
  Sampler(net::io_context& io, tcp::endpoint ops, int pid, std::string console)
      : io_(io), ops_(ops), pid_(pid), console_(std::move(console)), timer_(io) {}

  void Run(Clock::time_point start, Clock::time_point end) {
    start_ = start;
    end_ = end;
    Next(start);
  }

  std::vector<Sample> samples;

 private:
  void Next(Clock::time_point at) {
    timer_.expires_at(at);
    timer_.async_wait([this, at](beast::error_code) { Take(at); });
  }

  void Take(Clock::time_point at) {
    auto s = std::make_shared<Sample>();
    ReadProc(*s);
    s->console = CountConsole();
    // Everything one reading's steps use, alive until the last of them ends.
    struct Fetch {
      explicit Fetch(net::io_context& io) : stream(io) {}
      beast::tcp_stream stream;
      http::request<http::empty_body> req{http::verb::get, "/metrics", 11};
      beast::flat_buffer buf;
      http::response<http::string_body> res;
    };
    auto f = std::make_shared<Fetch>(io_);
    f->req.set(http::field::host, "127.0.0.1");
    f->stream.expires_after(5s);
    const auto done = [this, s, at](bool ok, const std::string& body) {
      s->t = Seconds(Clock::now() - start_);
      if (ok) Parse(body, *s);
      s->metrics_ok = ok;
      samples.push_back(*s);
      if (Clock::now() < end_) Next(std::max(at + 1s, Clock::now()));
    };
    f->stream.async_connect(ops_, [f, done](beast::error_code ec) {
      if (ec) return done(false, "");
      http::async_write(f->stream, f->req, [f, done](beast::error_code ec2, size_t) {
        if (ec2) return done(false, "");
        http::async_read(f->stream, f->buf, f->res, [f, done](beast::error_code ec3, size_t) {
          done(!ec3 && f->res.result_int() == 200, f->res.body());
        });
      });
    });
  }

  static void Parse(const std::string& body, Sample& s) {
    std::istringstream in(body);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      const auto sp = line.rfind(' ');
      if (sp == std::string::npos) continue;
      s.metrics[line.substr(0, sp)] = std::atof(line.c_str() + sp + 1);
    }
  }

  void ReadProc(Sample& s) const {
    std::ifstream st("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(st, line)) {
      if (line.rfind("VmRSS:", 0) == 0) s.rss_kb = std::atol(line.c_str() + 6);
      if (line.rfind("Threads:", 0) == 0) s.threads = std::atol(line.c_str() + 8);
    }
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto paren = all.rfind(')');
    if (paren == std::string::npos) return;
    std::istringstream f(all.substr(paren + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && f >> field; ++i) {
      if (i == 14) utime = std::atof(field.c_str());
      if (i == 15) stime = std::atof(field.c_str());
    }
    s.cpu_s = (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

  // Lines written to the console file so far, read on from where the last reading stopped.
  uint64_t CountConsole() {
    if (!console_in_.is_open()) console_in_.open(console_, std::ios::binary);
    if (!console_in_.is_open()) return lines_;
    console_in_.clear();  // the end of the file reached last time
    console_in_.seekg(static_cast<std::streamoff>(offset_));
    char buf[1 << 16];
    while (console_in_.read(buf, sizeof buf) || console_in_.gcount() > 0) {
      const auto n = console_in_.gcount();
      lines_ += static_cast<uint64_t>(std::count(buf, buf + n, '\n'));
      offset_ += static_cast<uint64_t>(n);
    }
    return lines_;
  }

  net::io_context& io_;
  tcp::endpoint ops_;
  int pid_;
  std::string console_;
  std::ifstream console_in_;
  uint64_t offset_ = 0, lines_ = 0;
  net::steady_timer timer_;
  Clock::time_point start_, end_;
};

// The settled client's load: connections that each ask one client again as soon as the last
// answer came, on threads of their own, counting answers per second of the run.
class Hammer {
 public:
  Hammer(tcp::endpoint ep, int64_t id, int conns, int threads, int seconds)
      : ep_(ep), id_(id), conns_(conns), threads_(threads), per_second_(seconds + 2) {}

  void Run(Clock::time_point start, Clock::time_point end) {
    start_ = start;
    end_ = end;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads_; ++t)
      pool.emplace_back([this, t] {
        net::io_context io(1);
        std::vector<std::unique_ptr<Conn>> conns;
        for (int i = t; i < conns_; i += threads_) conns.push_back(std::make_unique<Conn>(io));
        for (auto& c : conns) Connect(*c);
        io.run_for(end_ - Clock::now() + 5s);
      });
    for (auto& th : pool) th.join();
  }

  // Answers in second i of the run.
  uint64_t Answers(size_t i) const { return i < per_second_.size() ? per_second_[i].load() : 0; }
  std::atomic<uint64_t> failed{0};

 private:
  struct Conn {
    explicit Conn(net::io_context& io) : sock(io) {}
    tcp::socket sock;
    beast::flat_buffer buf;
    http::request<http::empty_body> req;
    http::response<http::string_body> res;
  };

  void Connect(Conn& c) {
    if (Clock::now() >= end_) return;
    c.sock = tcp::socket(c.sock.get_executor());
    c.sock.async_connect(ep_, [this, &c](beast::error_code ec) {
      if (ec) {
        ++failed;
        return Connect(c);
      }
      c.sock.set_option(tcp::no_delay(true), ec);
      c.buf.clear();
      c.req = {http::verb::get, "/zebdevs/DevicesConInfo.QORT", 11};
      c.req.set(http::field::host, "127.0.0.1");
      c.req.set("clienteid", std::to_string(id_));
      c.req.keep_alive(true);
      Ask(c);
    });
  }

  void Ask(Conn& c) {
    if (Clock::now() >= end_) return;
    http::async_write(c.sock, c.req, [this, &c](beast::error_code ec, size_t) {
      if (ec) return Again(c);
      c.res = {};
      http::async_read(c.sock, c.buf, c.res, [this, &c](beast::error_code ec2, size_t) {
        if (ec2) return Again(c);
        const auto i = static_cast<size_t>(Seconds(Clock::now() - start_));
        if (i < per_second_.size() && c.res.result_int() == 200) ++per_second_[i];
        if (!c.res.keep_alive()) return Again(c);
        Ask(c);
      });
    });
  }

  void Again(Conn& c) {
    ++failed;
    beast::error_code ignored;
    c.sock.close(ignored);
    Connect(c);
  }

  tcp::endpoint ep_;
  int64_t id_;
  int conns_, threads_;
  std::vector<std::atomic<uint64_t>> per_second_;
  Clock::time_point start_, end_;
};

// mode=settled: the settled client id=ID asked by conns connections on threads threads for
// seconds=S; its record comes due at the Unix time due_at=T. Prints its answers per second, the
// rate in the five seconds from the mark against the rate before it, and how long the refresh
// that began at the mark took.
int Settled(const tcp::endpoint& api, const tcp::endpoint& ops) {
  const int seconds = static_cast<int>(Num("seconds", 25));
  const double due_in =
      static_cast<double>(Num("due_at", 0)) -
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  Hammer hammer(api, Num("id", 1), static_cast<int>(Num("conns", 64)),
                static_cast<int>(Num("threads", 2)), seconds);
  net::io_context io(1);
  Sampler sampler(io, ops, static_cast<int>(Num("pid", 0)), Arg("console"));
  sampler.Run(start, end);
  std::thread readings([&io, seconds] { io.run_for(std::chrono::seconds(seconds + 10)); });
  hammer.Run(start, end);
  readings.join();

  const int mark = static_cast<int>(due_in + 1);  // the first whole second after the mark
  if (mark < 4 || mark + 5 > seconds) {
    std::fprintf(stderr, "ceiling_load: the mark (%.1f s) is not inside the run\n", due_in);
    return 1;
  }
  std::printf("  answers per second:");
  for (int i = 0; i < seconds; ++i)
    std::printf("%s%llu", i == mark ? " | " : " ",
                static_cast<unsigned long long>(hammer.Answers(i)));
  std::printf("\n");
  double before = 0, after = 0, worst = 1e18;
  for (int i = 2; i < mark; ++i) before += static_cast<double>(hammer.Answers(i));
  before /= mark - 2;
  for (int i = mark; i < mark + 5; ++i) {
    after += static_cast<double>(hammer.Answers(i));
    worst = std::min(worst, static_cast<double>(hammer.Answers(i)));
  }
  after /= 5;
  // The refresh: the readings before the mark and the last one.
  const auto& s = sampler.samples;
  const Sample* a = nullptr;
  for (const auto& x : s)
    if (x.metrics_ok && x.t < due_in) a = &x;
  const Sample* b = nullptr;
  for (const auto& x : s)
    if (x.metrics_ok) b = &x;
  double took = -1, started = 0, ended = 0, console = 0;
  if (a && b) {
    started = Metric(*b, "vantad_refreshes_total") - Metric(*a, "vantad_refreshes_total");
    ended = Metric(*b, "vantad_refresh_duration_seconds_count") -
            Metric(*a, "vantad_refresh_duration_seconds_count");
    if (ended > 0)
      took = Metric(*b, "vantad_refresh_duration_seconds_sum") -
             Metric(*a, "vantad_refresh_duration_seconds_sum");
    console = static_cast<double>(b->console - a->console);
  }
  char took_text[64] = "not within the run";
  if (took >= 0)
    std::snprintf(took_text, sizeof took_text, "%s %.2f s", ended > 1 ? "taking in all" : "taking",
                  took);
  std::printf(
      "  before the mark %.0f/s, the five seconds from it %.0f/s (%.2fx, the worst second "
      "%.2fx); refreshes started %.0f, ended %.0f %s; console lines from the mark %.0f\n",
      before, after, before > 0 ? after / before : 0, before > 0 ? worst / before : 0, started,
      ended, took_text, console);
  std::printf(
      "result before_s=%.0f after_s=%.0f ratio=%.3f worst_ratio=%.3f refresh_took_s=%.2f "
      "failed=%llu\n",
      before, after, before > 0 ? after / before : 0, before > 0 ? worst / before : 0, took,
      static_cast<unsigned long long>(hammer.failed.load()));
  return 0;
}

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto eq = a.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "ceiling_load: not key=value: %s\n", argv[i]);
      return 2;
    }
    g_args[a.substr(0, eq)] = a.substr(eq + 1);
  }
  net::io_context io(1);
  tcp::resolver resolver(io);
  const auto [ah, ap] = HostPort(Arg("api", "127.0.0.1:19911"));
  const auto [oh, op] = HostPort(Arg("ops", "127.0.0.1:19912"));
  const tcp::endpoint api = *resolver.resolve(ah, ap).begin();
  const tcp::endpoint ops = *resolver.resolve(oh, op).begin();
  if (Arg("mode") == "settled") return Settled(api, ops);
  const double rate = static_cast<double>(Num("rate", 3000));
  const auto warmup = std::chrono::seconds(Num("warmup", 15));
  const auto measure = std::chrono::seconds(Num("measure", 30));
  const auto window = static_cast<uint64_t>(std::max(1LL, Num("window", 6000)));
  const auto repeat = static_cast<uint64_t>(std::max(1LL, Num("repeat", 3)));
  const auto pool = static_cast<uint64_t>(std::max(0LL, Num("pool", 0)));
  const auto first = static_cast<uint64_t>(Num("first_id", 1));

  const auto start = Clock::now() + 200ms;
  const auto from = start + warmup, to = from + measure;
  Stream load(io, api, static_cast<int>(Num("conns", 256)),
              static_cast<int>(Num("first_conns", 1024)));
  load.Run(
      start, to, rate,
      [=](uint64_t k) {
        const uint64_t round = k / (window * repeat);
        const uint64_t n = round * window + k % window;
        const bool first_round = k % (window * repeat) < window;
        return Pick{static_cast<int64_t>(first + (pool ? n % pool : n)),
                    first_round && (pool == 0 || n < pool)};
      },
      from, to);
  std::unique_ptr<Stream> sight;
  const auto sight_rate = static_cast<double>(Num("sight_rate", 0));
  if (sight_rate > 0) {
    const auto sfrom = static_cast<uint64_t>(Num("sight_from", 1));
    const auto scount = static_cast<uint64_t>(Num("sight_count", 1000));
    sight = std::make_unique<Stream>(io, api, 8, 0);
    // Each asked once: past the last one the stream stops.
    const auto send = from + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(scount / sight_rate));
    sight->Run(
        from, std::min(to, send), sight_rate,
        [=](uint64_t k) {
          return Pick{static_cast<int64_t>(sfrom + k), true};
        },
        from, to);
  }
  // The readings on a thread of their own: on the lookups' thread each one (the /proc files,
  // the console's new lines, parsing the 40 KiB of /metrics) held the lookup due at the same
  // moment, every whole second.
  net::io_context readings_io(1);
  Sampler sampler(readings_io, ops, static_cast<int>(Num("pid", 0)), Arg("console"));
  sampler.Run(start, to + 500ms);
  std::thread readings(
      [&readings_io, &warmup, &measure] { readings_io.run_for(warmup + measure + 30s); });
  io.run_for(warmup + measure + 30s);
  readings.join();

  auto& s = sampler.samples;
  std::erase_if(s, [](const Sample& x) { return !x.metrics_ok; });
  if (s.size() < 2) {
    std::fprintf(stderr, "ceiling_load: too few readings of the agent's metrics\n");
    return 1;
  }
  if (const auto path = Arg("samples"); !path.empty()) {
    std::ofstream out(path);
    out << "t\tstarted\tended\tlookups\tconsole\trss_kb\tthreads\tcpu_s\n";
    for (const auto& x : s)
      out << x.t << '\t' << Metric(x, "vantad_refreshes_total") << '\t'
          << Metric(x, "vantad_refresh_duration_seconds_count") << '\t'
          << Metric(x, "vantad_lookups_total") << '\t' << x.console << '\t' << x.rss_kb << '\t'
          << x.threads << '\t' << x.cpu_s << '\n';
  }
  // The window's readings: the first at or after its start, the last one taken.
  const double wfrom = Seconds(from - start);
  const auto a_it = std::find_if(s.begin(), s.end(), [&](const Sample& x) { return x.t >= wfrom; });
  const Sample& a = a_it == s.end() ? s.front() : *a_it;
  const Sample& b = s.back();
  const double secs = b.t - a.t;
  const auto per_s = [&](const char* m, const std::string& l = "") {
    return secs > 0 ? (Metric(b, m, l) - Metric(a, m, l)) / secs : 0;
  };
  const double ended = Metric(b, "vantad_refresh_duration_seconds_count") -
                       Metric(a, "vantad_refresh_duration_seconds_count");
  const double started = Metric(b, "vantad_refreshes_total") - Metric(a, "vantad_refreshes_total");
  // From the duration histogram: with the number running, what the rate is made of (rate =
  // running / duration).
  const double mean_refresh_s = ended > 0 ? (Metric(b, "vantad_refresh_duration_seconds_sum") -
                                             Metric(a, "vantad_refresh_duration_seconds_sum")) /
                                                ended
                                          : 0;
  long peak_rss = 0, peak_threads = 0;
  for (auto it = a_it; it != s.end(); ++it) {
    peak_rss = std::max(peak_rss, it->rss_kb);
    peak_threads = std::max(peak_threads, it->threads);
  }
  const double console = static_cast<double>(b.console - a.console);
  const double p50 = Percentile(load.latencies_ms, 0.50), p99 = Percentile(load.latencies_ms, 0.99);
  const double lmax = load.latencies_ms.empty() ? 0 : load.latencies_ms.back();
  double fp99 = 0, ap99 = 0;

  std::printf(
      "  window %.1f s: refreshes ended %.0f/s, started %.0f/s, each %.2f s on average, %.0f "
      "running at its end\n",
      secs, ended / secs, started / secs, mean_refresh_s,
      Metric(b, "vantad_refreshes_total") - Metric(b, "vantad_refresh_duration_seconds_count"));
  std::printf(
      "  lookups: %.0f/s asked, %.0f/s answered; latency p50 %.2f ms, p99 "
      "%.2f ms, longest %.1f ms; %llu failed, %llu not 200, up to %llu waiting for a "
      "connection\n",
      rate, static_cast<double>(load.latencies_ms.size()) / Seconds(measure), p50, p99, lmax,
      static_cast<unsigned long long>(load.failed), static_cast<unsigned long long>(load.not_ok),
      static_cast<unsigned long long>(load.max_waiting));
  {
    std::vector<double> again;
    // The lookups of clients asked before: every latency not among the first sights.
    std::vector<double> all = load.latencies_ms, firsts = load.first_ms;
    std::sort(all.begin(), all.end());
    std::sort(firsts.begin(), firsts.end());
    std::set_difference(all.begin(), all.end(), firsts.begin(), firsts.end(),
                        std::back_inserter(again));
    fp99 = Percentile(firsts, 0.99);
    ap99 = Percentile(again, 0.99);
    std::printf(
        "  of them: %zu first sights, p50 %.2f ms, p99 %.2f ms; %zu of clients asked "
        "before, p50 %.2f ms, p99 %.2f ms\n",
        firsts.size(), Percentile(firsts, 0.5), fp99, again.size(), Percentile(again, 0.5), ap99);
  }
  const double sent50 = Percentile(load.sent_ms, 0.50), sent99 = Percentile(load.sent_ms, 0.99);
  std::printf("  of that, the tool's own: written p50 %.2f ms, p99 %.2f ms after they were due\n",
              sent50, sent99);
  std::printf(
      "  agent: processors %.2f busy of its own, resident %ld MiB (up to %ld), threads up "
      "to %ld\n",
      (b.cpu_s - a.cpu_s) / secs, b.rss_kb / 1024, peak_rss / 1024, peak_threads);
  std::printf(
      "  store: sqlite saves %.0f/s, sqlite reads found %.0f/s, redis saves %.0f/s; "
      "probes %.0f/s, %.0f/s found no turn\n",
      per_s("vantad_store_operations_total", "store=\"sqlite\",op=\"save\""),
      per_s("vantad_store_operations_total", "store=\"sqlite\",op=\"read\",result=\"ok\""),
      per_s("vantad_store_operations_total", "store=\"redis\",op=\"save\""),
      per_s("vantad_probes_total"), per_s("vantad_probes_total", "result=\"queue_timeout\""));
  std::printf("  console: %.0f lines/s, %.1f lines per refresh ended; log lines lost %.0f/s\n",
              console / secs, ended > 0 ? console / ended : 0,
              per_s("vantad_log_lines_total", "result=\"lost\""));
  double sp50 = 0, sp99 = 0;
  size_t sn = 0;
  if (sight) {
    sn = sight->latencies_ms.size();
    sp50 = Percentile(sight->latencies_ms, 0.50);
    sp99 = Percentile(sight->latencies_ms, 0.99);
    std::printf(
        "  first-sight lookups: %zu answered (%llu failed), latency p50 %.2f ms, p99 %.2f "
        "ms, longest %.1f ms\n",
        sn, static_cast<unsigned long long>(sight->failed), sp50, sp99,
        sn ? sight->latencies_ms.back() : 0.0);
    std::printf("  of that, the tool's own: written p50 %.2f ms, p99 %.2f ms after they were due\n",
                Percentile(sight->sent_ms, 0.50), Percentile(sight->sent_ms, 0.99));
  }
  std::printf(
      "result refreshes_s=%.1f started_s=%.1f refresh_mean_s=%.3f p50_ms=%.3f p99_ms=%.3f "
      "first_p99_ms=%.3f again_p99_ms=%.3f rss_mib=%ld peak_rss_mib=%ld lines_per_refresh=%.1f "
      "cpus=%.2f failed=%llu sight_n=%zu sight_p50_ms=%.3f sight_p99_ms=%.3f sent_p50_ms=%.3f "
      "sent_p99_ms=%.3f\n",
      ended / secs, started / secs, mean_refresh_s, p50, p99, fp99, ap99, b.rss_kb / 1024,
      peak_rss / 1024, ended > 0 ? console / ended : 0, (b.cpu_s - a.cpu_s) / secs,
      static_cast<unsigned long long>(load.failed), sn, sp50, sp99, sent50, sent99);
  return 0;
}
