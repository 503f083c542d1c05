// The Debian package made by scripts/package, checked without installing it: its file list
// and modes (dpkg-deb -c, dpkg -x into a scratch directory), its control area (no maintainer
// script may enable or start the service; /etc files are conffiles; dependencies were
// computed), and the unit file (systemd-analyze verify). The package is given in VANTAD_DEB;
// without it the tests are skipped, as building one is too slow for every run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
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
      {"lib/systemd/system", "vantad.service", 0644},
      {"usr/share/doc/vantad", "copyright", 0644},
      {"usr/share/doc/vantad", "changelog.gz", 0644},
      {"usr/share/man/man8", "vantad.8.gz", 0644},
      {"usr/share/lintian/overrides", "vantad", 0644},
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
        path.empty() || path == "etc/" || path == "lib/" || path == "usr/" || path == "var/" ||
        path == "var/qort/" || path == "usr/share/" || path == "usr/share/doc/" ||
        path.rfind("etc/vantad/", 0) == 0 || path.rfind("lib/systemd/", 0) == 0 ||
        path.rfind("usr/bin/", 0) == 0 || path.rfind("usr/lib/", 0) == 0 ||
        path.rfind("usr/include/", 0) == 0 || path.rfind("usr/share/doc/vantad/", 0) == 0 ||
        path.rfind("usr/share/man/", 0) == 0 || path.rfind("usr/share/lintian/", 0) == 0;
    EXPECT_TRUE(allowed) << "unexpected path " << path;
  }
  EXPECT_EQ(regular, 10);
}

TEST_F(PackageTest, ControlAreaNeitherEnablesNorStartsTheService) {
  for (const char* script : {"preinst", "postinst", "prerm", "postrm"}) {
    SCOPED_TRACE(script);
    const fs::path p = Control() / script;
    if (!fs::exists(p)) continue;
    const std::string text = Slurp(p);
    for (const char* word : {"systemctl", "deb-systemd-helper", "deb-systemd-invoke", "invoke-rc.d",
                             "update-rc.d", "service "})
      EXPECT_EQ(text.find(word), std::string::npos) << script << " uses " << word;
  }
  // The library's cache is dpkg's ldconfig trigger's work: no maintainer script at all.
  for (const char* script : {"preinst", "postinst", "prerm", "postrm"})
    EXPECT_FALSE(fs::exists(Control() / script)) << script;
  EXPECT_EQ(Slurp(Control() / "triggers"), "activate-noawait ldconfig\n");
  const std::string conffiles = Slurp(Control() / "conffiles");
  EXPECT_NE(conffiles.find("/etc/vantad/vantad.ini\n"), std::string::npos) << conffiles;
  EXPECT_NE(conffiles.find("/etc/vantad/vantad.ini.example\n"), std::string::npos) << conffiles;

  // dpkg-shlibdeps filled in the dependencies: at least the C library and the capture library.
  const std::string control = Slurp(Control() / "control");
  EXPECT_NE(control.find("Package: vantad\n"), std::string::npos) << control;
  const size_t dep = control.find("\nDepends: ");
  ASSERT_NE(dep, std::string::npos) << control;
  const std::string depends = control.substr(dep, control.find('\n', dep + 1) - dep);
  EXPECT_NE(depends.find("libc6"), std::string::npos) << depends;
  EXPECT_NE(depends.find("libpcap"), std::string::npos) << depends;
  EXPECT_NE(control.find("\nMaintainer: "), std::string::npos) << control;
  EXPECT_EQ(control.find("localhost"), std::string::npos) << control;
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
  for (const char* line : {"Type=notify\n", "ExecStart=/usr/bin/vantad\n", "Restart=on-failure\n",
                           "NotifyAccess=main\n", "WantedBy=multi-user.target\n",
                           "Environment=VANTAD_SETTINGS=/etc/vantad/vantad.ini\n",
                           "ExecReload=/bin/kill -HUP $MAINPID\n"})
    EXPECT_NE(text.find(line), std::string::npos) << "unit lacks " << line;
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
  const auto v = RunCommand("systemd-analyze verify " + Quote((dir / "vantad.service").string()));
  EXPECT_EQ(v.status, 0) << v.output;
  EXPECT_EQ(v.output.find("vantad.service"), std::string::npos) << v.output;
}

}  // namespace
