// The Debian package made by scripts/package, checked without installing it: its file list
// and modes (dpkg-deb -c, dpkg -x into a scratch directory), its control area (the maintainer
// scripts, run against stand-ins of every command they call, do what dh_installsystemd
// --no-enable --no-start makes them do and never enable or start the service; /etc files are
// conffiles; dependencies were computed; Installed-Size), and the unit file (systemd-analyze
// verify and its offline security exposure). The package is given in VANTAD_DEB; without it
// the tests are skipped, as building one is too slow for every run. scripts/test-install
// installs it for real in a booted Debian container.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct CommandResult {
  int status = -1;     // exit status, -1 when it did not exit normally
  std::string output;  // standard output and standard error together
};

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs a shell command, bounded by `timeout` (seconds) through timeout(1).
CommandResult RunCommand(const std::string& command, int timeout = 120) {
  CommandResult r;
  const std::string line =
      "timeout " + std::to_string(timeout) + " sh -c " + Quote(command) + " 2>&1";
  FILE* p = popen(line.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) r.output.append(buf, n);
  const int st = pclose(p);
  if (st != -1 && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

bool HaveProgram(const std::string& name) {
  return RunCommand("command -v " + Quote(name) + " >/dev/null", 10).status == 0;
}

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The package unpacked once for the whole suite: data into data/, control area into control/.
class PackageTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* deb = std::getenv("VANTAD_DEB");
    if (!deb || !*deb) return;
    deb_ = deb;
    char tmpl[] = "/tmp/vantad-deb-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    scratch_ = tmpl;
    const std::string data = (scratch_ / "data").string();
    const std::string control = (scratch_ / "control").string();
    unpacked_ = RunCommand("dpkg -x " + Quote(deb_) + " " + Quote(data)).status == 0 &&
                RunCommand("dpkg-deb -e " + Quote(deb_) + " " + Quote(control)).status == 0;
  }
  static void TearDownTestSuite() {
    if (!scratch_.empty()) fs::remove_all(scratch_);
    scratch_.clear();
  }
  void SetUp() override {
    if (deb_.empty()) GTEST_SKIP() << "VANTAD_DEB is not set (scripts/package prints a .deb)";
    ASSERT_TRUE(unpacked_) << "could not unpack " << deb_;
  }
  static fs::path Data() { return scratch_ / "data"; }
  static fs::path Control() { return scratch_ / "control"; }

  // The one file named `name` below dir in the unpacked data (the library's directory is the
  // machine's multiarch one), empty when there is none or several.
  static fs::path FindOne(const fs::path& dir, const std::string& name) {
    fs::path found;
    int count = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->path().filename() == name) {
        found = it->path();
        ++count;
      }
    return count == 1 ? found : fs::path();
  }

  static inline std::string deb_;
  static inline fs::path scratch_;
  static inline bool unpacked_ = false;
};

struct ShippedFile {
  const char* dir;  // below the package root
  const char* name;
  mode_t mode;
};

TEST_F(PackageTest, FilesAreShippedWithTheirModes) {
  const ShippedFile files[] = {
      {"usr/bin", "vantad", 0755},
      {"usr/lib", "libvantad.so.0.1.0", 0644},
      {"usr/include", "vantad.h", 0644},
      {"etc/vantad", "vantad.ini.example", 0644},
      {"etc/vantad", "vantad.ini", 0640},  // the installation's key goes there
      {"etc/logrotate.d", "vantad", 0644},
      {"lib/systemd/system", "vantad.service", 0644},
      {"usr/share/doc/vantad", "copyright", 0644},
      {"usr/share/doc/vantad", "changelog.gz", 0644},
      {"usr/share/man/man8", "vantad.8.gz", 0644},
      {"usr/share/lintian/overrides", "vantad", 0644},
      {"usr/share/vantad", "grafana-dashboard.json", 0644},
      {"usr/share/vantad", "prometheus-alerts.yml", 0644},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(std::string(f.dir) + "/" + f.name);
    const fs::path p = FindOne(Data() / f.dir, f.name);
    ASSERT_FALSE(p.empty()) << "missing, or shipped more than once";
    struct stat st {};
    ASSERT_EQ(lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, f.mode);
  }
  // The monitoring files are the project's own, unchanged.
  for (const auto& [shipped, source] :
       {std::pair{"usr/share/vantad/grafana-dashboard.json", "vantad-grafana-dashboard.json"},
        std::pair{"usr/share/vantad/prometheus-alerts.yml", "vantad-alerts.yml"}})
    EXPECT_EQ(Slurp(Data() / shipped), Slurp(fs::path(VANTAD_SOURCE_DIR) / "packaging" / source))
        << shipped;

  // The program is the agent itself, not a script or a stray build product.
  EXPECT_EQ(Slurp(Data() / "usr/bin/vantad").substr(0, 4),
            "\x7f"
            "ELF");

  // The library under its soname, with the development link beside it.
  const fs::path lib = FindOne(Data() / "usr/lib", "libvantad.so.0.1.0");
  ASSERT_FALSE(lib.empty());
  EXPECT_EQ(fs::read_symlink(lib.parent_path() / "libvantad.so.0"), "libvantad.so.0.1.0");
  EXPECT_EQ(fs::read_symlink(lib.parent_path() / "libvantad.so"), "libvantad.so.0");
  if (HaveProgram("readelf")) {
    const auto d = RunCommand("readelf -d " + Quote(lib.string()));
    EXPECT_NE(d.output.find("Library soname: [libvantad.so.0]"), std::string::npos) << d.output;
  }

  // The suite's data tree itself, and nothing below it (the agent makes its own directories).
  struct stat st {};
  ASSERT_EQ(lstat((Data() / "var/qort").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(fs::is_empty(Data() / "var/qort"));

  // The installed settings hold no key of their own; the example says where it comes from.
  const std::string ini = Slurp(Data() / "etc/vantad/vantad.ini");
  EXPECT_EQ(ini.find("\nseal_key"), std::string::npos) << ini;
  const std::string example = Slurp(Data() / "etc/vantad/vantad.ini.example");
  EXPECT_NE(example.find("# seal_key = "), std::string::npos);
  EXPECT_EQ(example.find("\nseal_key"), std::string::npos);

  // The rotation runs as the service's user (its directory is group-writable) and tells the
  // agent to reopen its log.
  const std::string rotate = Slurp(Data() / "etc/logrotate.d/vantad");
  for (const char* part :
       {"/var/qort/log/QORT-vantad-console.log {", "\tsu vantad vantad\n", "\tweekly\n",
        "\tcompress\n", "\tpostrotate\n", "systemctl kill -s HUP vantad.service", "\tendscript\n"})
    EXPECT_NE(rotate.find(part), std::string::npos) << part;

  // The manual page and the changelog are what gzip made of them.
  for (const char* gz : {"usr/share/man/man8/vantad.8.gz", "usr/share/doc/vantad/changelog.gz"}) {
    const auto z = RunCommand("gzip -cd " + Quote((Data() / gz).string()));
    EXPECT_EQ(z.status, 0) << gz;
    EXPECT_FALSE(z.output.empty()) << gz;
  }
  const auto man =
      RunCommand("gzip -cd " + Quote((Data() / "usr/share/man/man8/vantad.8.gz").string()));
  for (const char* part :
       {".SH SIGNALS", "SIGHUP", "\\-port", "VANTAD_SETTINGS", "QORT\\-vantad\\-console.log"})
    EXPECT_NE(man.output.find(part), std::string::npos) << part;
  const auto changelog =
      RunCommand("gzip -cd " + Quote((Data() / "usr/share/doc/vantad/changelog.gz").string()));
  EXPECT_EQ(changelog.output.rfind("vantad (0.1.0) ", 0), 0u) << changelog.output;
}

TEST_F(PackageTest, ListingIsOwnedByRootAndHoldsNothingElse) {
  const auto list = RunCommand("dpkg-deb -c " + Quote(deb_));
  ASSERT_EQ(list.status, 0) << list.output;
  std::istringstream lines(list.output);
  std::string line;
  int regular = 0;
  while (std::getline(lines, line)) {
    SCOPED_TRACE(line);
    EXPECT_NE(line.find(" root/root "), std::string::npos) << "not owned by root";
    if (!line.empty() && line[0] == '-') ++regular;
    // Only the agent's own places; no build directory, no /usr/local.
    const size_t at = line.find(" ./");
    ASSERT_NE(at, std::string::npos);
    const std::string path = line.substr(at + 3);
    const bool allowed =
        path.empty() || path == "etc/" || path == "etc/logrotate.d/" ||
        path == "etc/logrotate.d/vantad" || path == "lib/" || path == "usr/" || path == "var/" ||
        path == "var/qort/" || path == "usr/share/" || path == "usr/share/doc/" ||
        path.rfind("etc/vantad/", 0) == 0 || path.rfind("lib/systemd/", 0) == 0 ||
        path.rfind("usr/bin/", 0) == 0 || path.rfind("usr/lib/", 0) == 0 ||
        path.rfind("usr/include/", 0) == 0 || path.rfind("usr/share/doc/vantad/", 0) == 0 ||
        path.rfind("usr/share/man/", 0) == 0 || path.rfind("usr/share/lintian/", 0) == 0 ||
        path.rfind("usr/share/vantad/", 0) == 0;
    EXPECT_TRUE(allowed) << "unexpected path " << path;
  }
  EXPECT_EQ(regular, 13);
}

// One run of a maintainer script with every command it calls replaced by a stand-in that
// records its words (the script's PATH holds the stand-ins only, so nothing on this machine is
// touched). `answers` gives a stand-in's exit status for calls starting with given words
// ("getent" 2: no such user yet; "deb-systemd-helper debian-installed" 1: a first
// installation). The script's test for a running systemd looks at a scratch directory instead,
// present when `systemd` is set.
struct ScriptRun {
  int status = -1;
  std::vector<std::string> calls;
  bool Called(const std::string& prefix) const {
    for (const auto& c : calls)
      if (c.rfind(prefix, 0) == 0) return true;
    return false;
  }
  std::string All() const {
    std::string out;
    for (const auto& c : calls) out += c + "\n";
    return out;
  }
};

ScriptRun RunScript(const fs::path& script, const fs::path& scratch,
                    const std::vector<std::string>& args, bool systemd,
                    const std::vector<std::pair<std::string, int>>& answers) {
  fs::remove_all(scratch);
  const fs::path bin = scratch / "bin", log = scratch / "calls", run = scratch / "run-systemd";
  fs::create_directories(bin);
  if (systemd) fs::create_directories(run);
  for (const char* name :
       {"adduser", "addgroup", "getent", "dpkg-statoverride", "chown", "chgrp", "chmod", "mkdir",
        "rm", "rmdir", "deb-systemd-helper", "deb-systemd-invoke", "systemctl", "deluser"}) {
    std::string body =
        "#!/bin/sh\necho \"" + std::string(name) + " $*\" >> " + Quote(log.string()) + "\n";
    for (const auto& [when, code] : answers) {
      const std::string n = name;
      if (when != n && when.rfind(n + " ", 0) != 0) continue;
      const std::string rest = when.size() > n.size() ? when.substr(n.size() + 1) : "";
      body += "case \"$*\" in " + (rest.empty() ? std::string("*") : "\"" + rest + "\"*") +
              ") exit " + std::to_string(code) + ";; esac\n";
    }
    body += "exit 0\n";
    std::ofstream(bin / name) << body;
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  std::string text = Slurp(script);
  const std::string marker = "/run/systemd/system";
  for (size_t at; (at = text.find(marker)) != std::string::npos;)
    text.replace(at, marker.size(), run.string());
  const fs::path copy = scratch / script.filename();
  std::ofstream(copy) << text;
  std::string line = "env -i PATH=" + Quote(bin.string()) + " /bin/sh " + Quote(copy.string());
  for (const auto& a : args) line += " " + Quote(a);
  ScriptRun r;
  r.status = RunCommand(line, 20).status;
  std::istringstream calls(Slurp(log));
  for (std::string c; std::getline(calls, c);) r.calls.push_back(c);
  return r;
}

TEST_F(PackageTest, MaintainerScriptsActAsDhInstallsystemdWithoutEnablingOrStarting) {
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    SCOPED_TRACE(script);
    struct stat st {};
    ASSERT_EQ(stat((Control() / script).c_str(), &st), 0) << "missing";
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(Slurp(Control() / script).rfind("#!/bin/sh\n", 0), 0u);
    EXPECT_EQ(RunCommand("sh -n " + Quote((Control() / script).string())).status, 0);
  }
  EXPECT_FALSE(fs::exists(Control() / "preinst"));
  const fs::path scratch = scratch_ / "scripts";
  const auto never_starts = [](const ScriptRun& r) {
    for (const char* verb :
         {"deb-systemd-invoke start", "deb-systemd-invoke restart", "systemctl start",
          "systemctl enable", "systemctl restart", "deb-systemd-helper enable"})
      EXPECT_FALSE(r.Called(verb)) << verb << "\n" << r.All();
  };

  // A first installation under a running systemd: the user, the settings' group, the data
  // directories; systemd learns of the unit and its links are recorded for purge, but it is
  // neither enabled nor started.
  auto r = RunScript(
      Control() / "postinst", scratch, {"configure", ""}, true,
      {{"getent", 2}, {"deb-systemd-helper debian-installed", 1}, {"dpkg-statoverride", 1}});
  EXPECT_EQ(r.status, 0) << r.All();
  EXPECT_TRUE(r.Called("adduser --system --group")) << r.All();
  EXPECT_TRUE(r.Called("chown root:vantad /etc/vantad/vantad.ini")) << r.All();
  EXPECT_TRUE(r.Called("chmod 0640 /etc/vantad/vantad.ini")) << r.All();
  EXPECT_TRUE(r.Called("deb-systemd-helper update-state vantad.service")) << r.All();
  EXPECT_TRUE(r.Called("systemctl --system daemon-reload")) << r.All();
  EXPECT_FALSE(r.Called("deb-systemd-invoke try-restart")) << r.All();
  never_starts(r);
  for (const std::string dir : {"/var/qort/log", "/var/qort/.data"})
    EXPECT_TRUE(r.Called("mkdir -m 2775 " + dir) || r.Called("chmod g+rwxs " + dir)) << dir << "\n"
                                                                                     << r.All();

  // An upgrade: the user is there; a running service is restarted with the new program, and an
  // administrator's enablement is kept (was-enabled), never made.
  r = RunScript(Control() / "postinst", scratch, {"configure", "0.1.0"}, true,
                {{"deb-systemd-helper --quiet was-enabled", 1}, {"dpkg-statoverride", 1}});
  EXPECT_EQ(r.status, 0) << r.All();
  EXPECT_FALSE(r.Called("adduser")) << r.All();
  EXPECT_TRUE(r.Called("deb-systemd-invoke try-restart vantad.service")) << r.All();
  never_starts(r);
  // An administrator's statoverride of the settings file wins.
  r = RunScript(Control() / "postinst", scratch, {"configure", "0.1.0"}, true, {});
  EXPECT_FALSE(r.Called("chown root:vantad /etc/vantad/vantad.ini")) << r.All();
  // No systemd running (a chroot, an image being built): nothing to reload or restart.
  r = RunScript(Control() / "postinst", scratch, {"configure", "0.1.0"}, false,
                {{"dpkg-statoverride", 1}});
  EXPECT_FALSE(r.Called("systemctl")) << r.All();
  EXPECT_FALSE(r.Called("deb-systemd-invoke")) << r.All();

  // prerm stops the service on removal only, not for an upgrade.
  r = RunScript(Control() / "prerm", scratch, {"remove"}, true, {});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.Called("deb-systemd-invoke stop vantad.service")) << r.All();
  r = RunScript(Control() / "prerm", scratch, {"upgrade", "0.1.1"}, true, {});
  EXPECT_TRUE(r.calls.empty()) << r.All();

  // postrm: systemd forgets the unit on removal; a purge also drops the enablement state, the
  // settings, the record store and the logs, and nothing else of the suite's tree.
  r = RunScript(Control() / "postrm", scratch, {"remove"}, true, {});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.Called("systemctl --system daemon-reload")) << r.All();
  EXPECT_FALSE(r.Called("rm ")) << r.All();
  EXPECT_FALSE(r.Called("deb-systemd-helper purge")) << r.All();
  r = RunScript(Control() / "postrm", scratch, {"purge"}, false, {});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.Called("deb-systemd-helper purge vantad.service")) << r.All();
  EXPECT_TRUE(r.Called("rm -rf /etc/vantad")) << r.All();
  const std::string all = r.All();
  for (const char* gone : {"/var/qort/.data/vantad.db ", "/var/qort/.data/vantad.db-journal",
                           "/var/qort/log/QORT-vantad-console.log "})
    EXPECT_NE(all.find(gone), std::string::npos) << gone << "\n" << all;
  for (const auto& c : r.calls) {
    if (c.rfind("rm ", 0) != 0) continue;
    std::istringstream words(c.substr(3));
    for (std::string w; words >> w;) {
      if (w[0] == '-') continue;
      const bool own = w == "/etc/vantad" || w.rfind("/var/qort/.data/vantad.db", 0) == 0 ||
                       w.rfind("/var/qort/log/QORT-vantad-console.log", 0) == 0;
      EXPECT_TRUE(own) << "purge removes " << w;
    }
  }
  EXPECT_FALSE(r.Called("deluser")) << "the system user is kept";
  EXPECT_EQ(all.find("licinfo"), std::string::npos) << all;
}

TEST_F(PackageTest, ControlAreaConffilesDependenciesAndSize) {
  EXPECT_EQ(Slurp(Control() / "triggers"), "activate-noawait ldconfig\n");
  const std::string conffiles = Slurp(Control() / "conffiles");
  for (const char* f : {"/etc/vantad/vantad.ini\n", "/etc/vantad/vantad.ini.example\n",
                        "/etc/logrotate.d/vantad\n"})
    EXPECT_NE(conffiles.find(f), std::string::npos) << conffiles;

  // dpkg-shlibdeps filled in the dependencies: at least the C library and the capture library.
  const std::string control = Slurp(Control() / "control");
  EXPECT_NE(control.find("Package: vantad\n"), std::string::npos) << control;
  const size_t dep = control.find("\nDepends: ");
  ASSERT_NE(dep, std::string::npos) << control;
  const std::string depends = control.substr(dep, control.find('\n', dep + 1) - dep);
  EXPECT_NE(depends.find("libc6"), std::string::npos) << depends;
  EXPECT_NE(depends.find("libpcap"), std::string::npos) << depends;
  EXPECT_NE(depends.find("adduser"), std::string::npos) << depends;
  EXPECT_NE(control.find("\nPre-Depends: init-system-helpers (>= 1.54~)\n"), std::string::npos)
      << control;
  EXPECT_NE(control.find("\nMaintainer: "), std::string::npos) << control;
  EXPECT_EQ(control.find("localhost"), std::string::npos) << control;

  // Installed-Size as dpkg-gencontrol counts it: each file in KiB rounded up, one for any other
  // entry.
  uintmax_t kib = 0;
  for (const auto& e : fs::recursive_directory_iterator(Data())) {
    if (e.is_symlink() || e.is_directory())
      ++kib;
    else
      kib += (e.file_size() + 1023) / 1024;
  }
  const size_t at = control.find("\nInstalled-Size: ");
  ASSERT_NE(at, std::string::npos) << control;
  EXPECT_EQ(std::stoull(control.substr(at + 17)), kib) << control;
}

// Debian's own checker finds nothing it calls an error, and the programs carry the hardening
// flags (what lintian sees of them: fortified functions, stack protector, BIND_NOW, PIE).
TEST_F(PackageTest, LintianReportsNoError) {
  if (!HaveProgram("lintian")) GTEST_SKIP() << "lintian is not installed (Debian package lintian)";
  const auto r =
      RunCommand("lintian --allow-root --display-info --tag-display-limit 0 " + Quote(deb_), 170);
  // The test suite's own package comes from a sanitizer build (ASan+UBSan, or ThreadSanitizer
  // for scripts/test --tsan), which has instrumentation in place of the hardening flags; a
  // package of scripts/package has them.
  const std::string needed =
      RunCommand("readelf -d " + Quote((Data() / "usr/bin/vantad").string())).output;
  const bool sanitized =
      needed.find("libasan") != std::string::npos || needed.find("libtsan") != std::string::npos;
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line)) {
    EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
    if (sanitized) continue;
    for (const char* tag : {"hardening-no-fortify-functions", "hardening-no-relro",
                            "hardening-no-bindnow", "hardening-no-pie"})
      EXPECT_EQ(line.find(tag), std::string::npos) << line;
  }
  EXPECT_NE(r.status, -1) << "lintian did not finish: " << r.output;
}

TEST_F(PackageTest, UnitFileVerifies) {
  const fs::path unit = Data() / "lib/systemd/system/vantad.service";
  ASSERT_TRUE(fs::exists(unit));
  const std::string text = Slurp(unit);
  for (const char* line :
       {"Type=notify\n", "ExecStart=/usr/bin/vantad\n", "Restart=on-failure\n",
        "NotifyAccess=main\n", "WantedBy=multi-user.target\n",
        "Environment=VANTAD_SETTINGS=/etc/vantad/vantad.ini\n",
        "ExecReload=/bin/kill -HUP $MAINPID\n",
        // Least privilege: a user of its own, the one capability, the tree.
        "\nUser=vantad\n", "\nGroup=vantad\n", "\nUMask=0027\n",
        "\nCapabilityBoundingSet=CAP_NET_RAW\n", "\nAmbientCapabilities=CAP_NET_RAW\n",
        "\nNoNewPrivileges=yes\n", "\nProtectSystem=strict\n", "\nReadWritePaths=/var/qort\n",
        "\nProtectProc=invisible\n", "\nProcSubset=pid\n", "\nMemoryDenyWriteExecute=yes\n",
        "\nSystemCallFilter=~@privileged @resources\n",
        "\nSystemCallFilter=setrlimit prlimit64 sched_setaffinity\n",
        "\nDocumentation=man:vantad(8)"})
    EXPECT_NE(text.find(line), std::string::npos) << "unit lacks " << line;
  // Exactly one writable place.
  EXPECT_EQ(text.find("ReadWritePaths="), text.rfind("ReadWritePaths="));
  EXPECT_NE(text.find("\nWatchdogSec="), std::string::npos);

  if (!HaveProgram("systemd-analyze"))
    GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
  // Verified as a copy whose ExecStart names the unpacked program (the package is never
  // installed here); verify's findings are printed against the copy's name with status 0.
  const fs::path dir = scratch_ / "verify";
  fs::create_directories(dir);
  const std::string exec = "ExecStart=/usr/bin/vantad\n";
  std::string copy = text;
  const size_t at = copy.find(exec);
  ASSERT_NE(at, std::string::npos);
  copy.replace(at, exec.size(), "ExecStart=" + (Data() / "usr/bin/vantad").string() + "\n");
  std::ofstream(dir / "vantad.service") << copy;
  // The manual page it names is the package's own.
  const auto v = RunCommand("MANPATH=" + Quote((Data() / "usr/share/man").string()) +
                            " systemd-analyze verify " + Quote((dir / "vantad.service").string()));
  EXPECT_EQ(v.status, 0) << v.output;
  EXPECT_EQ(v.output.find("vantad.service"), std::string::npos) << v.output;

  // The exposure systemd gives the unit's sandbox, read from the file alone: at most 2.0 (the
  // booted container of scripts/test-install measures the installed unit too).
  const auto sec = RunCommand("cd " + Quote(dir.string()) +
                              " && systemd-analyze security --offline=true --threshold=20 "
                              "--no-pager ./vantad.service");
  EXPECT_EQ(sec.status, 0) << sec.output;
  const std::string overall = "Overall exposure level for vantad.service: ";
  const size_t level = sec.output.find(overall);
  ASSERT_NE(level, std::string::npos) << sec.output;
  const double exposure = std::stod(sec.output.substr(level + overall.size()));
  EXPECT_LE(exposure, 2.0) << sec.output;
}

}  // namespace
