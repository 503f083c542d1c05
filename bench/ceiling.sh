# bench/run ceiling, sourced by bench/run inside its private network namespace: the ceiling of
# one real agent loaded as a cloud site loads it. The agent (pinned to four processors when the
# machine has them) keeps its records in a Redis of the bench's own and in SQLite on the
# machine's disk (under build-bench/, not tmpfs: the sync of every save is part of the cost),
# every outside host of its settings points at the fake site of bench/fake_site.h, whose
# configuration endpoint and relays answer after DELAYS ms (50, 200 and 1000 by turns), and
# bench/ceiling_load asks it for connection records at RATE (4500) lookups a second.
#
# The clients are a site's known clients whose records have aged: each is stored in Redis as the
# agent itself stored a client of this site (the record of one refresh, copied for every id),
# fetched an hour ago, so that its first lookup loads it and finds it due. They come RATE / 3 a
# second, each asked three times two seconds apart (an app polling until its record settles),
# more than the agent can refresh, so the refreshes run at the agent's ceiling. The same load
# does this on any build, with or without a refresh-age setting; seeding new ids instead of
# repeating a pool keeps every refresh one of a due record.
#
# Each delay is measured for DURATION seconds (30) after WARMUP seconds (15) of load, on a fresh
# agent and a fresh Redis: refreshes ended a second, the lookups' latency (all, the clients'
# first lookups, the ones after), resident memory, console lines per refresh under the load and
# for one refresh of the same kind alone on the idle agent, and the clients one agent keeps fresh
# at that rate with records refreshed every two minutes. Then the first-sight case (SIGHT=0
# leaves it out): SIGHT_CLIENTS (3000) clients refreshed against the 50 ms site by an agent that
# is then stopped, their records left in SQLite only (Redis emptied), looked up once each by a
# second stream during the window while the load above keeps the refreshes saving flat out.
# Last (SETTLED=0 leaves it out), a settled client asked by 64 connections as fast as they go,
# across the moment its record comes due: its answers a second in the five seconds from that
# mark against those before it, and how long the refresh the mark starts takes.

# ceiling_stop PID: SIGTERM, and SIGKILL if it has not gone within 10 s (an overloaded agent
# saves every changed record on its way out, which the figures do not need).
ceiling_stop() {
  local pid=$1 i
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  for i in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# The processor time of each thread of process $1, as "tid ticks" lines.
ceiling_thread_ticks() {
  local t
  for t in /proc/"$1"/task/*; do
    [ -r "$t/stat" ] && echo "${t##*/} $(sed 's/^.*) //' "$t/stat" | awk '{print $12 + $13}')"
  done
}
# ceiling_busiest BEFORE AFTER SECONDS: the busiest thread between two such readings, in
# processors.
ceiling_busiest() {
  awk -v secs="$3" -v tck="$(getconf CLK_TCK)" 'NR == FNR { a[$1] = $2; next }
    { d = $2 - a[$1]; if (d > m) m = d } END { printf "%.2f", m / tck / secs }' "$1" "$2"
}

ceiling_run() {
  local c=$VANTAD_TOP/build-bench/ceiling n rate conns warmup secs delays sight clients i
  n=$(nproc)
  rate=${RATE:-4500}
  conns=${CONNS:-256}
  warmup=${WARMUP:-15}
  secs=${DURATION:-30}
  delays=${DELAYS:-50 200 1000}
  sight=${SIGHT:-1}
  # Enough for the whole run and a little more.
  clients=$((rate / 3 * (warmup + secs + 10)))
  rm -rf "$c"
  mkdir -p "$c"
  CE_AGENT="" CE_FAKE="" CE_REDIS=""
  ceiling_cleanup() {
    ceiling_stop "$CE_AGENT"
    ceiling_stop "$CE_FAKE"
    ceiling_stop "$CE_REDIS"
    CE_AGENT="" CE_FAKE="" CE_REDIS=""
    exec 9>&-
    rm -rf "$c"
  }
  trap ceiling_cleanup EXIT

  # The agent on 0-3, the load on 4, Redis on 5, the fake site on the rest; with fewer than
  # eight processors the others share what the agent leaves.
  local pin_agent="" pin_load="" pin_redis="" pin_site=""
  if [ "$n" -ge 8 ]; then
    pin_agent="taskset -c 0-3" pin_load="taskset -c 4" pin_redis="taskset -c 5"
    pin_site="taskset -c 6-$((n - 1))"
  elif [ "$n" -ge 5 ]; then
    pin_agent="taskset -c 0-3" pin_load="taskset -c 4-$((n - 1))"
    pin_redis=$pin_load pin_site=$pin_load
  else
    echo "only $n processors: the agent, the load and the fake site share them"
  fi

  $pin_redis redis-server --port 16380 --bind 127.0.0.1 --save "" --appendonly no \
    --dir "$c" >"$c/redis.out" 2>&1 &
  CE_REDIS=$!
  for i in $(seq 100); do
    [ "$(redis-cli -p 16380 PING 2>/dev/null)" = PONG ] && break
    sleep 0.05
  done

  # ceiling_site DELAY: the fake site answering after DELAY ms, serving while descriptor 9 is
  # open; writes $c/site.ini.
  ceiling_site() {
    ceiling_stop "$CE_FAKE"
    exec 9>&-
    rm -f "$c/fake.in" "$c/fake.out"
    mkfifo "$c/fake.in"
    $pin_site build-bench/bin/fake_servers "$c/ca.pem" "$c/site.ini" "$1" <"$c/fake.in" \
      >"$c/fake.out" 2>&1 &
    CE_FAKE=$!
    exec 9>"$c/fake.in"
    for i in $(seq 100); do
      grep -qx ready "$c/fake.out" 2>/dev/null && return 0
      sleep 0.1
    done
    echo "the fake site did not start:"; cat "$c/fake.out"; exit 1
  }
  # ceiling_agent [keep]: the agent with a fresh root (or the one it has, when told "keep"),
  # its API on 19911 and its operator listener on 19912, console output to $c/console.out.
  ceiling_agent() {
    ceiling_stop "$CE_AGENT"
    [ "${1:-}" = keep ] || { rm -rf "$c/r"; mkdir -p "$c/r/var/qort"; }
    { printf '[vantad]\nroot = %s\nredis_address = 127.0.0.1:16380\n' "$c/r"
      printf 'operator_address = 127.0.0.1:19912\n'
      # Settings to try beside the defaults, one "key = value" a line (CEILING_SETTINGS).
      [ -n "${CEILING_SETTINGS:-}" ] && printf '%b\n' "$CEILING_SETTINGS"
      cat "$c/site.ini"; } >"$c/vantad.ini"
    VANTAD_SETTINGS="$c/vantad.ini" $pin_agent build-bench/bin/vantad -port 19911 \
      >"$c/console.out" 2>&1 &
    CE_AGENT=$!
    for i in $(seq 100); do
      curl -fs -o /dev/null http://127.0.0.1:19911/zebdevs/DevicesConInfos.QORT &&
        curl -fs -o /dev/null http://127.0.0.1:19912/healthz && return 0
      sleep 0.1
    done
    echo "the agent did not start:"; tail -20 "$c/console.out"; exit 1
  }
  # ceiling_metric NAME [FORMAT]: the value of an unlabelled series of the agent's metrics.
  ceiling_metric() {
    curl -s --max-time 5 http://127.0.0.1:19912/metrics |
      awk -v m="$1" -v f="${2:-%d}" '$1 == m { v = $2 } END { printf f, v + 0 }'
  }
  # ceiling_refresh ID: looks client ID up once and waits (bounded) until one more refresh has
  # ended, and a moment for its last lines and saves.
  ceiling_refresh() {
    local before
    before=$(ceiling_metric vantad_refresh_duration_seconds_count)
    curl -fs -o /dev/null -H "clienteid: $1" http://127.0.0.1:19911/zebdevs/DevicesConInfo.QORT
    for _ in $(seq 200); do
      [ "$(ceiling_metric vantad_refresh_duration_seconds_count)" -gt "$before" ] && break
      sleep 0.05
    done
    sleep 0.5
  }
  # ceiling_seed FROM TO [THEN]: the records of clients FROM..TO in Redis, each a copy of the
  # template (the record the agent stored for client 4999999 of this site after its refresh)
  # with its own id, fetched at THEN (Unix seconds; an hour ago unless told) and with no refresh
  # running, so that a lookup loads it and finds it due (or, fetched less than two minutes ago,
  # settled).
  ceiling_seed() {
    if [ ! -s "$c/template.json" ]; then
      ceiling_refresh 4999999
      redis-cli -p 16380 GET conn:cliente:4999999 >"$c/template.json"
      grep -q '"id":4999999' "$c/template.json" ||
        { echo "no record of client 4999999 in Redis to copy"; exit 1; }
    fi
    local fetched
    fetched=$(date -u -d "@${3:-$(($(date +%s) - 3600))}" +%Y-%m-%dT%H:%M:%SZ)
    awk -v a="$1" -v b="$2" -v t="$fetched" 'NR == 1 {
      gsub(/"age_of_data":"[^"]*"/, "\"age_of_data\":\"" t "\"")
      gsub(/"running":true/, "\"running\":false")
      for (i = a; i <= b; i++) {
        v = $0
        gsub(/"id":4999999/, "\"id\":" i, v)
        k = "conn:cliente:" i
        printf "*3\r\n$3\r\nSET\r\n$%d\r\n%s\r\n$%d\r\n%s\r\n", length(k), k, length(v), v
      }
    }' "$c/template.json" | redis-cli -p 16380 --pipe >/dev/null
  }
  # ceiling_measure LABEL [ceiling_load arguments]: one window; prints the tool's lines and the
  # fake site's busiest thread, appends a row to $c/table.
  ceiling_measure() {
    local label=$1 out
    shift
    ceiling_thread_ticks "$CE_FAKE" >"$c/site.before"
    out=$($pin_load build-bench/bin/ceiling_load api=127.0.0.1:19911 ops=127.0.0.1:19912 \
      pid="$CE_AGENT" console="$c/console.out" rate="$rate" conns="$conns" warmup="$warmup" \
      measure="$secs" window=$((rate * 2 / 3)) repeat=3 pool="$clients" \
      samples="$c/samples-$label.tsv" "$@") || { echo "$out"; echo "ceiling_load failed"; exit 1; }
    ceiling_thread_ticks "$CE_FAKE" >"$c/site.after"
    echo "$out" | grep -v '^result '
    echo "  fake site: its busiest server thread $(ceiling_busiest "$c/site.before" \
      "$c/site.after" $((warmup + secs))) processors busy over the run"
    echo "$label $(echo "$out" | grep '^result ' | cut -d' ' -f2-)" \
      "alone=${alone:-0} alone_s=${took:-0}" >>"$c/table"
  }

  echo "ceiling: $rate lookups/s ($((rate / 3)) clients/s, each asked 3 times 2 s apart) on" \
    "$conns connections, ${warmup}s of warm-up, ${secs}s measured; agent ${pin_agent:-unpinned}," \
    "$n processors on the machine; $clients due records in Redis"
  : >"$c/table"
  : >"$c/settled"
  local d alone before took
  for d in $delays; do
    echo "relays and configuration answering after $d ms:"
    ceiling_site "$d"
    redis-cli -p 16380 FLUSHALL >/dev/null
    ceiling_agent
    ceiling_seed 1 $((clients + 1))
    # One due record refreshed with nothing else to do: the lines the same refresh writes alone.
    sleep 0.5
    before=$(wc -l <"$c/console.out")
    took=$(ceiling_metric vantad_refresh_duration_seconds_sum %.3f)
    ceiling_refresh $((clients + 1))
    alone=$(($(wc -l <"$c/console.out") - before))
    took=$(awk -v a="$took" -v b="$(ceiling_metric vantad_refresh_duration_seconds_sum %.3f)" \
      'BEGIN { printf "%.2f", b - a }')
    echo "  one refresh of a due record alone on the idle agent: $alone console lines, $took s"
    ceiling_measure "${d}ms"
    ceiling_stop "$CE_AGENT"; CE_AGENT=""
  done

  if [ "$sight" != 0 ]; then
    local m=${SIGHT_CLIENTS:-3000} base=5000000 ended=0
    echo "first sight: $m clients refreshed against the 50 ms site, their records then left in" \
      "SQLite only"
    ceiling_site 50
    redis-cli -p 16380 FLUSHALL >/dev/null
    ceiling_agent
    local url="http://127.0.0.1:19911/zebdevs/DevicesConInfo.QORT"
    curl -s --no-progress-meter -Z --parallel-max 32 \
      "$url?clienteid=[$((base + 1))-$((base + m))]" >/dev/null || true
    for _ in $(seq 600); do
      ended=$(ceiling_metric vantad_refresh_duration_seconds_count)
      [ "$ended" -ge "$m" ] && break
      sleep 0.1
    done
    # Their last saves, then a stop that writes whatever changed since.
    sleep 1
    ceiling_stop "$CE_AGENT"; CE_AGENT=""
    redis-cli -p 16380 FLUSHALL >/dev/null
    ceiling_seed 1 "$clients"
    ceiling_agent keep
    alone="" took=""
    echo "  refreshes ended before the stop: $ended; now $m first-sight lookups, one each," \
      "over the window, while due records are refreshed flat out"
    ceiling_measure sight sight_from=$((base + 1)) sight_count="$m" \
      sight_rate=$(((m + secs - 1) / secs))
    ceiling_stop "$CE_AGENT"; CE_AGENT=""
  fi

  if [ "${SETTLED:-1}" != 0 ]; then
    # Its record was fetched 108 s before it is loaded, so that it comes due 12 s later, in the
    # middle of the run.
    local id=7000001 fetched pin_hammer=$pin_load settled
    [ "$n" -ge 8 ] && pin_hammer="taskset -c 4-$((n - 1))"
    echo "a settled client at full load across its two-minute mark (the 50 ms site):"
    ceiling_site 50
    redis-cli -p 16380 FLUSHALL >/dev/null
    ceiling_agent
    [ -s "$c/template.json" ] || ceiling_seed 1 0  # the template only
    fetched=$(($(date +%s) - 108))
    ceiling_seed "$id" "$id" "$fetched"
    settled=$(curl -fs -H "clienteid: $id" http://127.0.0.1:19911/zebdevs/DevicesConInfo.QORT)
    [[ $settled == *'"webserver_contest":0'* && $settled == *'"running":false'* ]] ||
      { echo "client $id not settled: ${settled:0:300}"; exit 1; }
    settled=$($pin_hammer build-bench/bin/ceiling_load mode=settled api=127.0.0.1:19911 \
      ops=127.0.0.1:19912 pid="$CE_AGENT" console="$c/console.out" id="$id" \
      due_at=$((fetched + 120)) conns=64 threads=4 seconds=30) ||
      { echo "$settled"; echo "ceiling_load failed"; exit 1; }
    echo "$settled" | grep -v '^result '
    echo "settled $(echo "$settled" | grep '^result ' | cut -d' ' -f2-)" >"$c/settled"
    ceiling_stop "$CE_AGENT"; CE_AGENT=""
  fi

  echo
  echo "ceiling (refreshes ended a second over the window, the mean time of one under the load and"
  echo "of one alone on the idle agent; lookups' p99 over all of them, over the clients' first"
  echo "lookups and over the ones after; console lines per refresh under the load and for the one"
  echo "alone; clients kept fresh = refreshes/s * 120 s, the refresh age):"
  awk '{ for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    if (NR == 1) printf "  %-6s %11s %9s %7s %7s %7s %9s %9s %7s %13s %5s %10s %5s\n", "delay",
      "refreshes/s", "refresh s", "alone s", "p50 ms", "p99 ms", "p99 first", "p99 after",
      "RSS MiB", "lines/refresh", "alone", "kept fresh", "cpus"
    printf "  %-6s %11.0f %9.2f %7s %7.2f %7.2f %9.2f %9.2f %7d %13.1f %5s %10.0f %5.2f\n", $1,
      v["refreshes_s"], v["refresh_mean_s"], v["alone"] ? v["alone_s"] : "-", v["p50_ms"],
      v["p99_ms"], v["first_p99_ms"], v["again_p99_ms"], v["peak_rss_mib"],
      v["lines_per_refresh"], v["alone"] ? v["alone"] : "-", v["refreshes_s"] * 120, v["cpus"]
    if ($1 == "sight") sight = sprintf("  first-sight lookups of records in SQLite only: %d, " \
      "p50 %.2f ms, p99 %.2f ms", v["sight_n"], v["sight_p50_ms"], v["sight_p99_ms"]) }
    END { if (sight != "") print sight }' "$c/table"
  # The targets, judged on this machine's figures.
  echo "targets:"
  awk 'function judge(what, ok) { printf "  %-64s %s\n", what, ok ? "met" : "NOT MET" }
    { for (i = 2; i <= NF; i++) { split($i, kv, "="); v[$1, kv[1]] = kv[2] } rows[$1] = 1 }
    END {
      if (("50ms", "refreshes_s") in v)
        judge(sprintf("refreshes at 50 ms >= 1000/s (%.0f)", v["50ms", "refreshes_s"]),
          v["50ms", "refreshes_s"] >= 1000)
      if (("1000ms", "refreshes_s") in v)
        judge(sprintf("refreshes at 1 s >= 400/s (%.0f)", v["1000ms", "refreshes_s"]),
          v["1000ms", "refreshes_s"] >= 400)
      worst = 0; lines_ok = 1
      for (r in rows) {
        if (v[r, "p99_ms"] > worst) worst = v[r, "p99_ms"]
        if (v[r, "alone"] > 0 && v[r, "lines_per_refresh"] > v[r, "alone"]) lines_ok = 0
      }
      judge(sprintf("lookups p99 < 2 ms throughout (worst %.2f ms)", worst), worst < 2)
      judge("console lines per refresh under load <= alone", lines_ok)
      if (("sight", "sight_p99_ms") in v)
        judge(sprintf("first-sight lookups from SQLite p99 < 2 ms (%.2f ms)",
          v["sight", "sight_p99_ms"]), v["sight", "sight_p99_ms"] < 2)
      if (("settled", "ratio") in v) {
        judge(sprintf("settled client across its mark keeps >= 0.95x its rate (%.2fx)",
          v["settled", "ratio"]), v["settled", "ratio"] >= 0.95)
        t = v["settled", "refresh_took_s"]
        judge(sprintf("its refreshes end within 3 s in all (%s)", t < 0 ? "did not end" : t " s"),
          t >= 0 && t <= 3)
      }
    }' "$c/table" "$c/settled"
  ceiling_cleanup
  trap - EXIT
}
