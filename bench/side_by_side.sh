# Side-by-side measurement of the agent and nginx serving the same bytes, sourced by bench/run
# inside its private network namespace. The servers run on two processors (SRV_CPUS) and wrk
# on the others (WRK_CPUS), so that the load generator does not take the servers' time; with
# fewer than four processors the figures are printed and nothing is judged. Each figure is the
# median of ROUNDS alternating rounds (agent, nginx, agent, ...), with the spread beside it.
# CPU per request is the steadier figure and the first one judged: the server's user and system
# time over the round (all its threads, or nginx's master and workers) divided by the requests
# wrk completed.

sbs_setup() {
  local n
  n=$(nproc)
  SBS_ROUNDS=${ROUNDS:-3}
  SBS_SECS=${SECS:-5}
  SBS_CONNS=${CONNS:-64}
  SBS_TCK=$(getconf CLK_TCK)
  if [ "$n" -ge 4 ]; then
    SRV_CPUS=0,1
    SRV_CPU1=0
    WRK_CPUS=2-$((n - 1))
    SBS_JUDGE=1
  else
    SRV_CPUS=0-$((n - 1))
    SRV_CPU1=0
    WRK_CPUS=0-$((n - 1))
    SBS_JUDGE=0
    echo "only $n processors: servers and wrk share them; figures are printed, nothing is judged"
  fi
}

# Starts nginx serving directory $1 on 127.0.0.1:$2 with $3 workers pinned to $4; sets
# SBS_NGINX_PID.
sbs_nginx_start() {
  local root=$1 port=$2 workers=$3 cpus=$4 conf d
  conf=$(mktemp -d /tmp/vantad-bench-nginx.XXXXXX)
  # nginx's workers run as nobody: every directory down to the files must let them in, or
  # every reply is a 403 (mktemp makes its directories private).
  d=$root
  while [ "$d" != / ] && [ -n "$d" ]; do
    chmod o+x "$d"
    d=$(dirname "$d")
  done
  chmod -R o+rX "$root"
  cat >"$conf/nginx.conf" <<NGINX
worker_processes $workers;
daemon off;
pid $conf/nginx.pid;
error_log $conf/nginx.err;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  default_type application/json;
  server { listen 127.0.0.1:$port; root $root; }
}
NGINX
  taskset -c "$cpus" nginx -c "$conf/nginx.conf" &
  SBS_NGINX_PID=$!
  for _ in $(seq 50); do
    curl -fs -o /dev/null "http://127.0.0.1:$port/" 2>/dev/null && break
    [ -n "$(ps -o pid= --ppid "$SBS_NGINX_PID")" ] && break
    sleep 0.1
  done
  sleep 0.5
}

# CPU ticks (user + system) of process $1 and of its children.
sbs_ticks() {
  local sum=0 p
  for p in "$1" $(ps -o pid= --ppid "$1" 2>/dev/null); do
    [ -r "/proc/$p/stat" ] || continue
    # Fields 14 and 15 after the command (which may hold spaces) is cut off.
    sum=$((sum + $(sed 's/^.*) //' "/proc/$p/stat" | awk '{print $12 + $13}')))
  done
  echo "$sum"
}

# One round of wrk against url $1 (header $3 when given), server process $2. Prints: requests/s,
# CPU microseconds per request, p99 latency in ms, MiB/s received, replies that were not 2xx.
sbs_round() {
  local url=$1 pid=$2 header=${3:-} t0 t1 out
  t0=$(sbs_ticks "$pid")
  if [ -n "$header" ]; then
    out=$(taskset -c "$WRK_CPUS" wrk -t2 -c"$SBS_CONNS" -d"${SBS_SECS}s" --latency -H "$header" "$url")
  else
    out=$(taskset -c "$WRK_CPUS" wrk -t2 -c"$SBS_CONNS" -d"${SBS_SECS}s" --latency "$url")
  fi
  t1=$(sbs_ticks "$pid")
  echo "$out" | awk -v ticks=$((t1 - t0)) -v tck="$SBS_TCK" '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0;
                     if (v ~ /s$/) return v * 1000; return v }
    function mb(v) { if (v ~ /GB$/) return v * 1024; if (v ~ /MB$/) return v + 0;
                     if (v ~ /KB$/) return v / 1024; return v / 1048576 }
    / requests in / { n = $1 }
    /Requests\/sec/ { r = $2 }
    /Transfer\/sec/ { t = mb($2) }
    /Non-2xx/ { bad = $NF }
    /^ +99%/ { p = ms($2) }
    END { if (n == 0) n = 1; printf "%s %.2f %.3f %.1f %d\n", r, ticks * 1e6 / tck / n, p, t, bad }'
}

# Median and spread of the numbers on stdin: "median (min-max)".
sbs_stat() {
  sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) { print "- (-)"; exit }
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%s (%s-%s)\n", m, v[1], v[NR] }'
}

# sbs_compare NAME AGENT_URL AGENT_PID NGINX_URL NGINX_PID [HEADER]: alternating rounds (the
# servers' processors named by SBS_ON, else SRV_CPUS), then a
# table of medians with spreads and the ratios to nginx. Sets SBS_RATE_RATIO, SBS_CPU_RATIO and
# SBS_P99_RATIO (of the medians).
sbs_compare() {
  local name=$1 aurl=$2 apid=$3 nurl=$4 npid=$5 header=${6:-} i f
  f=$(mktemp /tmp/vantad-bench-rounds.XXXXXX)
  for i in $(seq "$SBS_ROUNDS"); do
    # PERF_OUT=<file>: a CPU profile of the agent during its first round, for looking into it.
    if [ "$i" = 1 ] && [ -n "${PERF_OUT:-}" ]; then
      perf record -q -g -p "$apid" -o "$PERF_OUT" -- sleep $((SBS_SECS - 1)) >/dev/null 2>&1 &
    fi
    echo "agent $(sbs_round "$aurl" "$apid" "$header")" >>"$f"
    echo "nginx $(sbs_round "$nurl" "$npid" "$header")" >>"$f"
  done
  local ar ac ap nr nc np
  ar=$(awk '$1 == "agent" {print $2}' "$f" | sbs_stat)
  ac=$(awk '$1 == "agent" {print $3}' "$f" | sbs_stat)
  ap=$(awk '$1 == "agent" {print $4}' "$f" | sbs_stat)
  nr=$(awk '$1 == "nginx" {print $2}' "$f" | sbs_stat)
  nc=$(awk '$1 == "nginx" {print $3}' "$f" | sbs_stat)
  np=$(awk '$1 == "nginx" {print $4}' "$f" | sbs_stat)
  local at nt abad nbad
  at=$(awk '$1 == "agent" {print $5}' "$f" | sbs_stat)
  nt=$(awk '$1 == "nginx" {print $5}' "$f" | sbs_stat)
  abad=$(awk '$1 == "agent" {s += $6} END {print s + 0}' "$f")
  nbad=$(awk '$1 == "nginx" {s += $6} END {print s + 0}' "$f")
  echo "$name: wrk -t2 -c$SBS_CONNS -d${SBS_SECS}s, servers on cpus ${SBS_ON:-$SRV_CPUS}," \
    "wrk on $WRK_CPUS;" \
    "median of $SBS_ROUNDS rounds (spread)"
  printf '  %-22s %-28s %-28s\n' figure agent nginx
  printf '  %-22s %-28s %-28s\n' "requests/s" "$ar" "$nr"
  printf '  %-22s %-28s %-28s\n' "CPU per request (us)" "$ac" "$nc"
  printf '  %-22s %-28s %-28s\n' "p99 latency (ms)" "$ap" "$np"
  printf '  %-22s %-28s %-28s\n' "received (MiB/s)" "$at" "$nt"
  printf '  %-22s %-28s %-28s\n' "replies not 2xx" "$abad" "$nbad"
  SBS_RATE_RATIO=$(awk -v a="${ar%% *}" -v n="${nr%% *}" 'BEGIN { printf "%.2f", (n > 0 ? a / n : 0) }')
  SBS_CPU_RATIO=$(awk -v a="${ac%% *}" -v n="${nc%% *}" 'BEGIN { printf "%.2f", (n > 0 ? a / n : 0) }')
  SBS_P99_RATIO=$(awk -v a="${ap%% *}" -v n="${np%% *}" 'BEGIN { printf "%.2f", (n > 0 ? a / n : 0) }')
  echo "  ratios to nginx: rate ${SBS_RATE_RATIO}x, CPU per request ${SBS_CPU_RATIO}x," \
    "p99 ${SBS_P99_RATIO}x"
  SBS_VALID=1
  if [ "$abad" != 0 ] || [ "$nbad" != 0 ]; then
    SBS_VALID=0
    echo "  some replies were not 2xx: the comparison is not judged"
  fi
  rm -f "$f"
}

# sbs_judge TEXT EXPR: prints whether the figure meets its target (only with four processors).
sbs_judge() {
  local text=$1 expr=$2
  if [ "${SBS_VALID:-1}" != 1 ]; then
    echo "  target $text: not judged (replies that were not 2xx)"
  elif [ "$SBS_JUDGE" != 1 ]; then
    echo "  target $text: not judged (fewer than four processors)"
  elif awk "BEGIN { exit !($expr) }"; then
    echo "  target $text: met"
  else
    echo "  target $text: MISSED"
  fi
}
