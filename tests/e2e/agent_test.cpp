// The real program against its API, its files and a second copy of itself, each test in a
// private root directory inside the test run's own network namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "qorlibs/seal/seal.h"
#include "tests/e2e/harness.h"

namespace {

using e2e::Agent;
using e2e::Http;
using e2e::TestPort;
using namespace std::chrono_literals;

// The doubled slashes are deliberate: the path is compared letter by letter with the agent's
// "Config file:" line. The file system reads two slashes as one, so tests that only write or read
// a file may use either form.
const std::string kConfigDir = "var/qort/.data//63696e66/";
const std::string kConsoleLog = "var/qort/log//QORT-vantad-console.log";

// The name on disk is sealed as well as the content. Tests call this once to write the file and
// again to look for the name in the output, so sealing the same text must give the same result
// both times.
std::string SealedConfigName() {
  return C_Encrypt_String("vantadport.json");
}

// The order of requests matters: a lookup creates the record for its client, so the empty table
// has to be read first and the filled one last.
TEST(AgentApi, NewRecordForAClientCarriesTheAgentsIdentity) {
  Agent a;
  // The tests in this file use different TestPort numbers, so agents meet on one port only where a
  // test wants that. A new test needs a number not yet taken here.
  const uint16_t port = TestPort(1);
  ASSERT_TRUE(a.StartServing(port)) << a.Output();

  // Before any lookup the table is empty.
  auto r = Http(port, "GET", "/zebdevs/DevicesConInfos.QORT");
  EXPECT_EQ(r.status, 200);
  // An empty table is encoded as JSON null, not as an empty array, and ends with a newline.
  EXPECT_EQ(r.body, "null\n");
  EXPECT_EQ(r.headers["content-type"], "application/json");

  r = Http(port, "GET", "/zebdevs/DevicesConInfo.QORT", {{"clienteid", "77"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "application/json");
  EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size()));
  // rfind with position 0 can match only at the start, so this is a prefix test. It fixes the
  // order of the leading fields and leaves the rest of the record open.
  EXPECT_EQ(
      r.body.rfind(
          R"({"_server_clienteid":4368,"_server_gid":"100 001 294","_server_id":1294,"sqliteid":0,"conta":0,"cliente":{"timeOfThisInfo":"0001-01-01T00:00:00Z","id":77,)",
          0),
      0u)
      << r.body;
  EXPECT_NE(r.body.find(R"("webserver_contest":3,)"), std::string::npos);
  EXPECT_NE(r.body.find(R"("pelto_contest":3,)"), std::string::npos);
  EXPECT_EQ(r.body.back(), '}');  // marshalled: no newline

  r = Http(port, "GET", "/zebdevs/DevicesConInfos.QORT");
  EXPECT_EQ(r.body.rfind(R"([{"_server_clienteid":4368,)", 0), 0u);
  // The last three characters close the record, close the array and end the line. The single
  // record above has no such newline, so the two routes write their JSON in different ways.
  EXPECT_EQ(r.body.substr(r.body.size() - 3), "}]\n");  // encoded: one newline
}

TEST(AgentApi, ClientIdFromHeaderOrQueryAndDebugText) {
  Agent a;
  const uint16_t port = TestPort(2);
  ASSERT_TRUE(a.StartServing(port)) << a.Output();
  // The header goes before the query unless it gives no usable number. Header 5 with query 17
  // yields 5, header 0 with query 17 yields 17, and header x with query 18 yields 18. With no
  // header, a query of abc yields 0.
  struct Case {
    std::map<std::string, std::string> headers;
    std::string target;
    std::string want_id;
  } cases[] = {
      {{}, "/zebdevs/DevicesConInfo.QORT", "\"id\":0,"},
      {{{"clienteid", "0"}}, "/zebdevs/DevicesConInfo.QORT?clienteid=17", "\"id\":17,"},
      {{{"clienteid", "5"}}, "/zebdevs/DevicesConInfo.QORT?clienteid=17", "\"id\":5,"},
      {{{"clienteid", "x"}}, "/zebdevs/DevicesConInfo.QORT?clienteid=18", "\"id\":18,"},
      {{}, "/zebdevs/DevicesConInfo.QORT?clienteid=abc", "\"id\":0,"},
  };
  for (const auto& c : cases) {
    const auto r = Http(port, "GET", c.target, c.headers);
    ASSERT_EQ(r.status, 200) << c.target;
    // The search for the id starts at the nested client object, past the server's own fields. If
    // that object is absent the position is npos, the second find also returns npos, and the check
    // fails as it should.
    const size_t cliente = r.body.find("\"cliente\":{");
    EXPECT_NE(r.body.find(c.want_id, cliente), std::string::npos) << c.target << " " << r.body;
  }
  // First sight of a client with debug 1: both diagnostic lines, back to back.
  auto r = Http(port, "GET", "/zebdevs/DevicesConInfo.QORT?clienteid=900&debug=1");
  // The two lines are joined with no separator, hence "msclienteid" in the pattern. Tick and index
  // values differ from run to run, so they match as digits.
  EXPECT_TRUE(std::regex_search(
      r.body,
      std::regex(
          R"("debuginfo":"nao existe em memcache: 900 tick: \d+ msclienteid: 900 conidx: \d+ tick: \d+ ms")")))
      << r.body;
  // The first request left client 900 in memory, so the line about the missing entry is gone and
  // the text begins with the client id.
  r = Http(port, "GET", "/zebdevs/DevicesConInfo.QORT?clienteid=900&debug=1");
  EXPECT_TRUE(std::regex_search(
      r.body, std::regex(R"("debuginfo":"clienteid: 900 conidx: \d+ tick: \d+ ms")")))
      << r.body;
  // Debug 2 leaves the text empty: the parameter is not a level where higher numbers add output.
  r = Http(port, "GET", "/zebdevs/DevicesConInfo.QORT?clienteid=900&debug=2");
  EXPECT_NE(r.body.find(R"("debuginfo":"")"), std::string::npos);
  // Same client asked many times at once: one record.
  std::vector<std::thread> ts;
  // Client 4242 has not been asked for before, so the eight threads compete to create its record.
  // A lookup and insertion not done as one step could leave duplicates.
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      Http(port, "GET", "/zebdevs/DevicesConInfo.QORT", {{"clienteid", "4242"}});
    });
  // Joining first means that the eight requests are over when the table is read, and that the port
  // captured by reference outlives its users.
  for (auto& t : ts) t.join();
  const auto all = Http(port, "GET", "/zebdevs/DevicesConInfos.QORT").body;
  size_t n = 0;
  for (size_t p = all.find("\"id\":4242,"); p != std::string::npos;
       p = all.find("\"id\":4242,", p + 1))
    ++n;
  EXPECT_EQ(n, 1u);  // one record; its configuration in use is still empty
}

TEST(AgentApi, RouterRedirectsRefusesAndReportsMissingPaths) {
  Agent a;
  const uint16_t port = TestPort(3);
  ASSERT_TRUE(a.StartServing(port)) << a.Output();
  // The lookup route takes GET and the scan route takes POST. The wrong method gives 405, not 404,
  // because the path itself is known.
  auto r = Http(port, "POST", "/zebdevs/DevicesConInfo.QORT");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "");
  r = Http(port, "GET", "/zebdevs/RefreshScan.QORT");
  EXPECT_EQ(r.status, 405);
  r = Http(port, "GET", "/zebdevs/DevicesConInfo.QORT/?clienteid=3");
  EXPECT_EQ(r.status, 301);
  // The redirect drops the trailing slash but keeps the query, so a client that follows it still
  // asks for client 3.
  EXPECT_EQ(r.headers["location"], "/zebdevs/DevicesConInfo.QORT?clienteid=3");
  r = Http(port, "GET", "/zebdevs/nothing.QORT");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  // Garbage on the port ends only that connection.
  r = Http(port, "BREW", "/zebdevs/DevicesConInfos.QORT");
  EXPECT_EQ(Http(port, "GET", "/zebdevs/DevicesConInfos.QORT").status, 200);
}

// Both read-only database routes answer from the agent's own device id alone: the built-in
// identity (device 1294) has a row; a device id without one gets an empty address.
TEST(AgentApi, ReadOnlyDatabaseRoutesAnswerByTheAgentsDeviceId) {
  struct Case {
    const char* license;  // contents of the licence file, or none
    const char* body;
  } const cases[] = {
      {nullptr, R"({"_server_gid":"","_server_id":0,"clienteid":0,"ip":"192.168.0.7","port":5401})"
                "\n"},
      {"[licinfo]\nid = 2286\nclienteid = 9\n",
       R"({"_server_gid":"","_server_id":0,"clienteid":0,"ip":"127.0.0.1","port":5400})"
       "\n"},
      {"[licinfo]\nid = 11067\nclienteid = 9\n",
       R"({"_server_gid":"","_server_id":0,"clienteid":0,"ip":"","port":0})"
       "\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Agent a;
    // The licence has to be in place before the start for the agent to take its identity from it.
    // Without a file the built-in identity stays.
    if (c.license) a.WriteFile("var/qort/.data/.license/licinfo.QOR", c.license);
    const uint16_t port = TestPort(70 + n++);
    ASSERT_TRUE(a.StartServing(port)) << a.Output();
    for (const char* route : {"/zebdevs/v1/Nuvem1DbRo.QORT", "/zebdevs/v1/Nuvem2DbRo.QORT"}) {
      // Header 7, query 5 and the licence's client 9 are all different from the 0 expected in the
      // body, so a route that let one of them through would fail the comparison.
      const auto r = Http(port, "GET", std::string(route) + "?clienteid=5", {{"clienteid", "7"}});
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.headers.at("content-type"), "application/json");
      EXPECT_EQ(r.body, c.body);
    }
  }
}

TEST(AgentApi, DeviceRoutesAnswerWithIdentityHostAndEmptyList) {
  Agent a;
  const uint16_t port = TestPort(4);
  ASSERT_TRUE(a.StartServing(port)) << a.Output();
  // Asked before a scan has been requested, so the device list is null and its count 0.
  auto r = Http(port, "GET", "/zebdevs/DevicesFound.QORT");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "application/json");
  EXPECT_EQ(
      r.body.rfind(
          R"({"_j_error":"","_server_clienteid":4368,"_server_gid":"100 001 294","_server_id":1294,"scan_running":false,)",
          0),
      0u)
      << r.body;
  EXPECT_NE(
      r.body.find(
          R"("host":{"app":"vantad","clienteId":4368,"devid":1294,"idShowStr":"100 001 294","type":"host","os":{"kernel":"Linux )"),
      std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find(R"("os":"linux","platform":"64","version":")"), std::string::npos);
  // The expected tail is 31 characters long with its newline: 30 for the text and 1 for the line
  // end. Change both together.
  EXPECT_EQ(r.body.substr(r.body.size() - 31), R"(},"devices":null,"devcount":0})"
                                               "\n");
  r = Http(port, "POST", "/zebdevs/RefreshScan.QORT", {{"content-type", "text/plain"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("scan_arp_running":false,)"), std::string::npos);
  EXPECT_TRUE(a.WaitOutput("Devices Refresh Scan", 5s));
}

// The role depends on who holds the port. The second copy starts only when the first is serving,
// so it finds a web server there and stays a client.
TEST(AgentRoles, SecondInstanceOfTheSameInstallationStaysClient) {
  Agent first, second;
  const uint16_t port = TestPort(5);
  first.Start({"-port", std::to_string(port)});
  ASSERT_TRUE(first.WaitServing(port)) << first.Output();
  second.Start({"-port", std::to_string(port)});
  EXPECT_TRUE(second.WaitOutput("Webserver running", 15s)) << second.Output();
  // Waiting can show that a line appears, not that it stays away. The extra second gives a wrong
  // "not running" line time to turn up before the output is searched.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(second.Output().find("Webserver not running"), std::string::npos);
  // Once the server goes, the client takes over at its next probe (within about 30 s, sooner
  // on a scan request: the first scan request after start cuts the wait short).
  first.Stop();
  EXPECT_TRUE(second.WaitOutput("Webserver not running", 45s)) << second.Output();
  EXPECT_TRUE(second.WaitServing(port)) << second.Output();
}

// Every case offers two ports, one in the file and one on the command line, and the port that
// answers tells whether the file was accepted. Key case and unknown keys do not matter; another
// device id, unsealed text or a port given as a string makes the agent fall back to the command
// line.
TEST(AgentConfig, SealedConfigurationFileMovesThePort) {
  struct Case {
    std::string content;
    bool sealed;
    int want;  // index into ports: 0 the file's port, 1 the command line's
  } cases[] = {
      {R"({"clienteid":4368,"devid":1294,"webserverport":PORT})", true, 0},
      {R"({"CLIENTEID":4368,"DevId":1294,"webserverport":PORT,"extra":1})", true, 0},
      {R"({"clienteid":4368,"devid":1295,"webserverport":PORT})", true, 1},
      {R"({"clienteid":4368,"devid":1294,"webserverport":PORT})", false, 1},
      {R"({"clienteid":4368,"devid":1294,"webserverport":"PORT"})", true, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Two numbers per case keep the agents apart: case 0 takes 20 and 21, case 4 takes 28 and 29.
    const uint16_t file_port = TestPort(20 + 2 * n), cli_port = TestPort(21 + 2 * n);
    ++n;
    Agent a;
    std::string json = c.content;
    // The search is case-sensitive, so it skips "webserverport" and hits the placeholder. In the
    // last case the quotes around it remain, which turns the number into a string.
    json.replace(json.find("PORT"), 4, std::to_string(file_port));
    a.WriteFile(kConfigDir + SealedConfigName(), c.sealed ? C_Encrypt_String(json) : json);
    a.Start({"-port", std::to_string(cli_port), "-debug", "1"});
    const uint16_t want = c.want == 0 ? file_port : cli_port;
    ASSERT_TRUE(a.WaitServing(want)) << json << "\n" << a.Output();
    // The other port must have no listener; 0 is what the helper reports when no HTTP answer
    // comes.
    EXPECT_EQ(
        Http(c.want == 0 ? cli_port : file_port, "GET", "/zebdevs/DevicesConInfos.QORT").status, 0);
    EXPECT_NE(a.Output().find("Config file: " + a.Root() + "/" + kConfigDir + SealedConfigName()),
              std::string::npos);
  }
}

TEST(AgentConfig, CommandLineRulesDependOnTheConfigurationFile) {
  {
    Agent a;
    a.Start({"-nope"});
    // An unknown option ends the program with 2 and the usage text, while a request for help ends
    // it with 0.
    EXPECT_EQ(a.Wait(20s), 2);
    EXPECT_NE(a.Output().find("flag provided but not defined: -nope"), std::string::npos);
    EXPECT_NE(a.Output().find("-port int"), std::string::npos);
  }
  {
    Agent a;
    a.Start({"-h"});
    EXPECT_EQ(a.Wait(20s), 0);
    EXPECT_NE(a.Output().find("webserver port (default 9101)"), std::string::npos);
    for (const char* opt : {"-log_file", "-log_max_size", "-log_max_backups", "-log_no_stderr",
                            "-log_check_period", "-log_flush_period"})
      EXPECT_NE(a.Output().find(opt), std::string::npos) << opt;
  }
  {
    // With an accepted configuration file the command line is not parsed at all.
    Agent a;
    const uint16_t port = TestPort(40);
    a.WriteFile(kConfigDir + SealedConfigName(),
                C_Encrypt_String(R"({"clienteid":4368,"devid":1294,"webserverport":)" +
                                 std::to_string(port) + "}"));
    // The same unknown option that stopped the first agent does no harm here, and the port can
    // come only from the file.
    a.Start({"-nope", "-log_max_size", "5"});
    EXPECT_TRUE(a.WaitServing(port)) << a.Output();
  }
  {
    Agent a;
    const uint16_t port = TestPort(41);
    a.Start({"-log_max_size", "5", "-port", std::to_string(port)});
    EXPECT_TRUE(a.WaitServing(port)) << a.Output();
  }
}

TEST(AgentStart, TestWordBadKeyAndUnwritableLog) {
  {
    Agent a;
    a.Start({"-port", "1", "-teste-pcap"});
    EXPECT_EQ(a.Wait(20s), 0);
    EXPECT_FALSE(a.FileExists("var/qort/log"));  // no directory, log file or configuration
  }
  {
    // The version word, even with a settings file that would stop the start-up.
    Agent a;
    a.AddSetting("seal_key = SHORTKEY");
    a.Start({"-port", "1", "--version"});
    EXPECT_EQ(a.Wait(20s), 0);
    // The build date only when the build was given one (SOURCE_DATE_EPOCH), never the clock's.
    const std::string out = a.Output();
    EXPECT_TRUE(out == "vantad 0.1.0\n" || out.rfind("vantad 0.1.0 (built ", 0) == 0) << out;
    EXPECT_FALSE(a.FileExists("var/qort/log"));
  }
  {
    Agent a;
    a.AddSetting("seal_key = SHORTKEY");
    a.Start({});
    EXPECT_EQ(a.Wait(20s), 1);
    EXPECT_NE(a.Output().find("16 characters"), std::string::npos) << a.Output();
  }
  {
    // A file where "var/" would be under the root: the directories cannot be made, nor the
    // log file. (A root without "var/" at all gets its tree made: lifecycle_test.)
    Agent a;
    std::filesystem::remove_all(a.Root() + "/var");
    std::ofstream(a.Root() + "/var") << "not a directory\n";
    a.Start({"-port", std::to_string(TestPort(42))});
    EXPECT_EQ(a.Wait(20s), 1);
    const std::string out = a.Output();
    const size_t lib = out.find("Iniciando lib");
    ASSERT_NE(lib, std::string::npos) << out;
    EXPECT_EQ(out.find("Config file:"), std::string::npos);
  }
}

// With usable settings this word ends with 0; here each bad value must give 1 and a message that
// names it. Port 70000 is above the 65535 limit, and port 0 is refused for a bracketed IPv6
// address too.
TEST(AgentStart, TheSelfTestEndsOnSettingsItCannotUse) {
  struct Case {
    const char* setting;  // a line of the settings file, or none: $VANTAD_SETTINGS names no file
    const char* message;
  } const cases[] = {
      {"arp_passes = 0", "arp_passes"},
      {"icmp_wait_ms = -5", "icmp_wait_ms"},
      {"dns_server = 10.56.0.2:70000", "dns_server"},
      {"dns_server = [fd00::53]:0", "dns_server"},
      {nullptr, "does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "missing file");
    Agent a;
    if (c.setting) {
      a.AddSetting(c.setting);
    } else {
      // The env command sets the variable for the agent alone, so the test process and later
      // agents keep their own environment.
      a.SetLauncher({"env", "VANTAD_SETTINGS=" + a.Root() + "/absent.ini"});
    }
    a.Start({"-teste-pcap"});
    EXPECT_EQ(a.Wait(20s), 1);
    const std::string out = a.Output();
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_EQ(out.find("ARP SCAN start"), std::string::npos) << out;
    EXPECT_FALSE(a.FileExists("var/qort/log"));
  }
}

TEST(AgentStart, IdentityFromTheLicenceFile) {
  Agent a;
  // Numbers follow the C prefixes: 0x10 is read as 16 and 012 as octal 10. The semicolon stays
  // part of the name instead of starting a comment, and the shown id comes from GID, not from
  // idshow.
  a.WriteFile("var/qort/.data//.license/licinfo.QOR",
              "[LicInfo]\nclienteid = 0x10\nclientenome = Loja; Centro\nid = 012\nidshow = 7\nGID "
              "= 200 000 007\n");
  const uint16_t port = TestPort(43);
  ASSERT_TRUE(a.StartServing(port)) << a.Output();
  const auto r = Http(port, "GET", "/zebdevs/DevicesConInfo.QORT", {{"clienteid", "3"}});
  EXPECT_EQ(
      r.body.rfind(R"({"_server_clienteid":16,"_server_gid":"200 000 007","_server_id":10,)", 0),
      0u)
      << r.body;
  EXPECT_NE(
      a.Output().find("\nClienteid: 16\ndevid: 10\nidshowstr: 200 000 007\nnome: Loja; Centro"),
      std::string::npos);
}

TEST(AgentLog, FileEmptiedAtStartAndRecreatedAfterDeletion) {
  Agent a;
  // With a check every second, the 2.5 second pause after the deletion leaves room for two checks.
  a.AddSetting("log_check_seconds = 1");
  a.WriteFile(kConsoleLog, "old line from an earlier run\n");
  const uint16_t port = TestPort(44);
  ASSERT_TRUE(a.StartServing(port)) << a.Output();
  std::string log = a.ReadFile(kConsoleLog);
  EXPECT_EQ(log.find("old line"), std::string::npos);
  EXPECT_NE(log.find("Iniciando webserver: " + std::to_string(port)), std::string::npos) << log;
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Config file: )", std::regex::multiline)));
  std::filesystem::remove(a.Root() + "/" + kConsoleLog);
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(a.FileExists(kConsoleLog));
  Http(port, "POST", "/zebdevs/RefreshScan.QORT");
  EXPECT_TRUE(a.WaitOutput("Devices Refresh Scan", 5s));
  // A file that exists again could still be one nobody writes to. The new request produces a fresh
  // line, which has to land in the recreated file.
  EXPECT_NE(a.ReadFile(kConsoleLog).find("Devices Refresh Scan"), std::string::npos);
}

// Returns the kernel's processor list for the main thread of a process, such as "0-3" or "2". The
// 18 is the length of the label, and the spaces or tabs after it are skipped. A process that is
// gone gives an empty string, which fails the callers' digit pattern.
std::string CpusAllowed(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Cpus_allowed_list:", 0) == 0)
      return line.substr(line.find_first_not_of(" \t", 18));
  return "";
}

TEST(AgentDiagnostics, TesteProgramServesItsPagesAndConfinesItself) {
  Agent a;
  const uint16_t port = TestPort(45), pprof = TestPort(46);
  a.AddSetting("pprof_address = 127.0.0.1:" + std::to_string(pprof));
  a.Start({"-port", std::to_string(port)}, "vantad-teste");
  ASSERT_TRUE(a.WaitServing(port)) << a.Output();
  const auto page = Http(pprof, "GET", "/debug/pprof/");
  ASSERT_EQ(page.status, 200) << a.Output();
  EXPECT_TRUE(std::regex_search(page.body, std::regex(R"(threads: \d+)"))) << page.body;
  EXPECT_TRUE(std::regex_search(page.body, std::regex(R"(\n\d+ vantad-teste [RSD])"))) << page.body;
  EXPECT_TRUE(std::regex_search(page.body, std::regex(R"(VmRSS: +\d+ kB)")));
  EXPECT_TRUE(std::regex_search(page.body, std::regex(R"(VmHWM: +\d+ kB)")));
  EXPECT_TRUE(std::regex_search(page.body, std::regex(R"(open files: \d+)")));
  EXPECT_NE(page.body.find("QORT-vantad-console.log"), std::string::npos);
  EXPECT_TRUE(std::regex_search(page.body, std::regex(R"(uptime: \d+s)")));
  // Log lines carry the source file and line; the whole process runs on one processor.
  EXPECT_TRUE(std::regex_search(a.Output(),
                                std::regex(R"(\d\d:\d\d:\d\d [a-z_]+\.cpp:\d+: Config file: )")))
      << a.Output();
  const std::string cpus = CpusAllowed(a.Pid());
  // The whole string has to be digits: "2" passes, while "0-3" or "0,2" would mean more than one
  // processor.
  EXPECT_TRUE(std::regex_match(cpus, std::regex(R"(\d+)"))) << cpus;
}

TEST(AgentDiagnostics, DebugOneConfinesToOneProcessor) {
  Agent a;
  const uint16_t port = TestPort(47);
  a.Start({"-port", std::to_string(port), "-debug", "1"});
  ASSERT_TRUE(a.WaitServing(port)) << a.Output();
  const std::string cpus = CpusAllowed(a.Pid());
  EXPECT_TRUE(std::regex_match(cpus, std::regex(R"(\d+)"))) << cpus;
  // Every thread, those started before the option was read included.
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(a.Pid()) + "/task")) {
    std::ifstream in(e.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("Cpus_allowed_list:", 0) == 0) {
        // Comparing with the main thread's value demands the same processor for all, not merely
        // one processor for each.
        EXPECT_EQ(line.substr(line.find_first_not_of(" \t", 18)), cpus);
      }
    }
  }
}

}  // namespace
