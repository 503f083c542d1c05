# Shared by the project's scripts: dependency installation and the private network namespace.
# Sourced, not run.

VANTAD_TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Debian packages the build needs, and those the tests, benchmarks and fuzzers add (prometheus
# for promtool, which checks the shipped alert rules and dashboard; installed without its
# recommends, and a machine without a service manager or with a policy-rc.d never starts it).
VANTAD_BUILD_PKGS="cmake g++ make pkg-config libboost1.81-dev libssl-dev libfmt-dev libhiredis-dev libsqlite3-dev libcurl4-openssl-dev libpcap-dev libc-ares-dev libpugixml-dev libzmq3-dev cppzmq-dev libsystemd-dev dpkg-dev"
VANTAD_TEST_PKGS="libgtest-dev libgmock-dev iproute2 util-linux redis-server redis-tools sqlite3 openssl ca-certificates fping dnsmasq-base python3 python3-zmq python3-prometheus-client prometheus chromium systemd lintian curl"
VANTAD_BENCH_PKGS="libbenchmark-dev wrk nginx-light curl redis-server redis-tools procps"
VANTAD_FUZZ_PKGS="clang-15"
# The installation test: a Debian root made by debootstrap, booted in a container.
VANTAD_INSTALL_TEST_PKGS="debootstrap systemd-container debian-archive-keyring zstd"

# Installs the named packages that are missing (apt-get; only what is missing).
vantad_install() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  if ! $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"; then
    $sudo apt-get update -q
    $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}

# Re-runs the calling script inside a fresh private network namespace with only loopback up,
# so nothing it starts can reach any network but the namespaces it makes itself.
vantad_enter_netns() {
  if [ "${VANTAD_IN_NETNS:-}" = "1" ]; then
    ip link set lo up
    return 0
  fi
  local ns=(unshare --net)
  [ "$(id -u)" -eq 0 ] || ns=(unshare --user --map-root-user --net)
  exec "${ns[@]}" env VANTAD_IN_NETNS=1 "$@"
}

# Parallel jobs for builds and tests: VANTAD_JOBS when set (several builds sharing a machine),
# else every processor.
vantad_jobs() {
  if [ -n "${VANTAD_JOBS:-}" ]; then echo "$VANTAD_JOBS"; return; fi
  nproc 2>/dev/null || echo 2
}

# The browser test's node packages (a pinned playwright-core, no browser download), fetched
# while the registry can still be reached: the tests themselves run without a network.
vantad_browser_setup() {
  command -v node >/dev/null 2>&1 || vantad_install nodejs npm
  [ -d "$VANTAD_TOP/tests/browser/node_modules" ] && return 0
  (cd "$VANTAD_TOP/tests/browser" && npm ci --no-audit --no-fund --loglevel=error) ||
    echo "browser test: npm ci failed; the test will be skipped"
}
