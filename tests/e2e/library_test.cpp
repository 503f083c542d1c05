// The library form in real hosts: a C program that loads libvantad.so with dlopen and a
// Python program that loads it with ctypes, each in a network namespace of its own (the host
// serves the agent's API on port 9101 there) with a real redis-server; and the event-bus
// subscriber against a real ZeroMQ publisher.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/e2e/lan.h"
#include "tests/support/redis_server.h"

namespace {

using namespace std::chrono_literals;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A host's namespace with a root directory and a settings file.
struct HostNs {
  explicit HostNs(const std::string& extra_settings = "") {
    char tmpl[] = "/tmp/vantad-host-XXXXXX";
    root = mkdtemp(tmpl);
    std::filesystem::create_directories(root + "/var/qort");
    std::ofstream(root + "/vantad.ini") << "[vantad]\nroot = " << root << "\n" << extra_settings;
    ns.Sh("ip link set lo up");
  }
  ~HostNs() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  // Runs `command` in the namespace with the settings (bounded); its output. A foreign host
  // (`preload`) gets the sanitizer runtimes of a sanitized library preloaded.
  std::string Run(const std::string& command, bool preload = false,
                  std::chrono::seconds limit = 90s) {
    const std::string out = root + "/out.txt";
    const std::string env =
        preload ? std::string(" LD_PRELOAD='") + VANTAD_HOST_PRELOAD + "'" : std::string();
    e2e::RunShell("nsenter -t " + std::to_string(ns.Pid()) + " -n env VANTAD_SETTINGS=" + root +
                      "/vantad.ini" + env + " ASAN_OPTIONS=detect_leaks=0 " + command + " > " +
                      out + " 2>&1; echo exit=$? >> " + out,
                  limit);
    return Slurp(out);
  }
  e2e::Netns ns;
  std::string root;
};

bool Has(const std::string& out, const std::string& text) {
  return out.find(text) != std::string::npos;
}

TEST(LibraryHost, CProgramDrivesTheAgentInTheUsualOrder) {
  HostNs host("redis_address = 127.0.0.1:16711\n");
  testsupport::RedisServer redis(16711);
  e2e::InNetns(host.ns.Pid(), [&] { ASSERT_TRUE(redis.Start()); });
  const std::string out = host.Run(std::string(VANTAD_C_HOST) + " " + VANTAD_LIB + " agent");
  SCOPED_TRACE(out);
  for (
      const char* want : {
          "early_keysave: 1\n",
          "early_keyread: []\n",
          "early_devicesconinfo: 0 []\n",
          "teste_cb_main: callback test\n",
          "keysave_before_server: 1\n",
          "pelto_refused: 1\n",
          "pelto_null: 1\n",
          "devicesconinfo_null: 0\n",
          R"(devicesconinfo: {"_server_clienteid":4368,"_server_gid":"100 002 000","_server_id":2000,)",
          R"("id":9223372036854775807)",
          "forceretest_known: 0\n",
          "forceretest_new: 0\n",
          "keysave: 0\n",
          "keyread: [valor]\n",
          "keyread_missing: []\n",
          "keysave_big: 0\n",
          "keyread_big: 3145728\n",
          "threads: done\n",
          "exit=0",
      })
    EXPECT_TRUE(Has(out, want)) << want;
  EXPECT_TRUE(Has(out, "Get config from http: 77"));
  EXPECT_TRUE(Has(out, "DevicesConInfo_ForceRetest clienteid: 88 nao existe no vetor"));
  // The empty path selects the default log file below the root; the second Init changed
  // nothing.
  EXPECT_TRUE(std::filesystem::exists(host.root + "/var/qort/log//vantad.log"));
  EXPECT_EQ(e2e::InNetns(host.ns.Pid(), [&] { return redis.Cli("GET chave"); }), "valor");
}

// Records of 1 MiB and more from port 9101 into buffers that end at an inaccessible page: a
// write past the documented bound would end the host with SIGSEGV instead of these lines.
TEST(LibraryHost, RecordsNeverRunPastTheHostsBuffer) {
  HostNs host;
  const std::string out = host.Run(std::string(VANTAD_C_HOST) + " " + VANTAD_LIB + " guard");
  SCOPED_TRACE(out);
  for (const char* want : {
           "unsized 1048575: 0 1048575 ok\n",  // fits with its zero: written whole
           "unsized 1048576: 0 0 ok\n",        // one byte too long: the empty text
           "unsized 2097152: 0 0 ok\n",
           "unsized 16: 0 16 ok\n",
           "sized 2097152: 2097152 99 ok\n",  // cut to the buffer, the length told
           "sized 99: 99 99 ok\n",
           "sized 100: 100 99 ok\n",
           "sized 5: 5 5 ok\n",
           "sized_null: 7\n",
           "sized_one: 7 []\n",
           "sized_retry: 2097152 2097152 ok\n",
           "exit=0",
       })
    EXPECT_TRUE(Has(out, want)) << want;
}

TEST(LibraryHost, PythonCtypesHostWithEdgeValues) {
  HostNs host;
  const std::string log = host.root + "/py.log";
  const std::string out = host.Run(
      std::string("/usr/bin/python3 ") + VANTAD_PY_HOST + " " + VANTAD_LIB + " " + log, true);
  SCOPED_TRACE(out);
  for (const char* want : {"keysave: 1\n", "keyread: b''\n", "keyread_null: b''\n", "pelto: 1\n",
                           "devicesconinfo: 0 b''\n", "forceretest: 0\n", "done\n", "exit=0"})
    EXPECT_TRUE(Has(out, want)) << want;
  EXPECT_TRUE(std::filesystem::exists(log));
}

// A host is never ended for its settings: each problem is one log line, and the built-in
// default applies in its place (the rest of the file, its root above all, still applies).
TEST(LibraryHost, SettingsProblemsAreLoggedAndTheHostGoesOn) {
  struct Case {
    const char* settings;
    const char* line;
  } cases[] = {
      {"seal_key = short\n", "16"},
      {"operator_address = 127.0.0.1:99999\n", "[vantad] operator_address: the port of"},
      {"redis_adress = x\n", "settings: unknown key redis_adress at line 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    HostNs host(c.settings);
    const std::string out = host.Run(std::string(VANTAD_C_HOST) + " " + VANTAD_LIB + " agent");
    EXPECT_TRUE(Has(out, "exit=0")) << out;
    EXPECT_TRUE(Has(out, c.line)) << out;
    EXPECT_TRUE(Has(Slurp(host.root + "/var/qort/log//vantad.log"), c.line));
  }
}

// A settings file the host may not read (here a directory in its place): one line, and the
// built-in defaults; the Python host names its own log file, as the defaults' tree is not here.
TEST(LibraryHost, UnreadableSettingsFileGivesTheDefaults) {
  HostNs host;
  std::filesystem::remove(host.root + "/vantad.ini");
  std::filesystem::create_directory(host.root + "/vantad.ini");
  const std::string log = host.root + "/py.log";
  const std::string out = host.Run(
      std::string("/usr/bin/python3 ") + VANTAD_PY_HOST + " " + VANTAD_LIB + " " + log, true);
  EXPECT_TRUE(Has(out, "done\n")) << out;
  EXPECT_TRUE(Has(out, "exit=0")) << out;
  const std::string text = Slurp(log);
  EXPECT_TRUE(Has(text, "settings: settings file " + host.root + "/vantad.ini: ")) << text;
  EXPECT_TRUE(Has(text, "the built-in defaults apply")) << text;
}

// A settings file that VANTAD_SETTINGS names but that is not there: the host goes on with the
// built-in defaults, and the reason is printed, in the log when one opens and on standard
// error beside the log's own reason when none can be made.
TEST(LibraryHost, MissingSettingsFileIsNamedWithTheDefaultsOrTheLogsFailure) {
  struct Case {
    const char* log;  // below the host's root
    bool opens;
  } const cases[] = {{"/py.log", true}, {"/no/such/dir/py.log", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    HostNs host;
    std::filesystem::remove(host.root + "/vantad.ini");
    const std::string log = host.root + c.log;
    const std::string out = host.Run(
        std::string("/usr/bin/python3 ") + VANTAD_PY_HOST + " " + VANTAD_LIB + " " + log, true);
    const std::string reason =
        "settings file " + host.root + "/vantad.ini (named by VANTAD_SETTINGS) does not exist";
    EXPECT_TRUE(Has(out, reason)) << out;
    if (c.opens) {
      EXPECT_TRUE(Has(out, "exit=0")) << out;
      EXPECT_TRUE(Has(Slurp(log), reason + "; the built-in defaults apply")) << Slurp(log);
    } else {
      EXPECT_TRUE(Has(out, "exit=1")) << out;
      EXPECT_TRUE(Has(out, "cannot create log file " + log)) << out;
    }
  }
}

// The publisher: binds after `delay` seconds, then sends two-frame events and finally one
// frame.
std::string Publisher(int port, double delay, double duration) {
  std::ostringstream py;
  py << "import time, zmq\n"
     << "time.sleep(" << delay << ")\n"
     << "s = zmq.Context().socket(zmq.PUB)\n"
     << "s.bind('tcp://127.0.0.1:" << port << "')\n"
     << "end = time.time() + " << duration << "\n"
     << "while time.time() < end:\n"
     << "    s.send_multipart([b'alarm', b'door open'])\n"
     << "    time.sleep(0.1)\n"
     << "s.send_multipart([b'only'])\n"
     << "time.sleep(1)\n";
  return py.str();
}

TEST(LibraryHost, EventBusSubscriber) {
  struct Case {
    const char* name;
    double delay;  // when the publisher appears; < 0: never
    bool dials;
  } const cases[] = {
      {"refused endpoint", -1, false},
      {"publisher appearing during the attempts", 1.0, true},
  };
  int port = 16801;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostNs host("zmq_endpoint = tcp://127.0.0.1:" + std::to_string(port) + "\n");
    std::string command = std::string(VANTAD_C_HOST) + " " + VANTAD_LIB + " zmq 7000";
    if (c.delay >= 0) {
      std::ofstream(host.root + "/pub.py") << Publisher(port, c.delay, 3.0);
      command = "sh -c '/usr/bin/python3 " + host.root + "/pub.py & " + command +
                "; s=$?; wait; exit $s'";
    }
    const std::string out = host.Run(command);
    SCOPED_TRACE(out);
    const size_t conectando = out.find("Conectando");
    const size_t aguardando = out.find("Conectado, aguardando eventos");
    ASSERT_NE(conectando, std::string::npos);
    ASSERT_NE(aguardando, std::string::npos);
    EXPECT_LT(conectando, aguardando);
    if (c.dials) {
      EXPECT_FALSE(Has(out, "could not dial"));
      EXPECT_TRUE(Has(out, "[alarm] door open"));
      EXPECT_TRUE(Has(out, "Recovered in f "));  // the one-frame message ended it
    } else {
      const size_t dial = out.find("could not dial: ");
      ASSERT_NE(dial, std::string::npos);
      EXPECT_LT(dial, aguardando);
      EXPECT_FALSE(Has(out, "[alarm]"));
    }
    EXPECT_TRUE(Has(out, "exit=0"));
    ++port;
  }
}

}  // namespace
