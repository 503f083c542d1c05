// The program's life on a machine where it already runs: signals (SIGHUP after a rotation
// moved the log away, SIGTERM), the command line checked before the running agent's log could
// be touched, what a settings file can get wrong at start, the words of the usage, a healthy
// first start that explains its fault-like lines, and a fresh root the agent makes its tree in.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/e2e/harness.h"

namespace {

using e2e::Agent;
using e2e::Http;
using e2e::TestPort;
using namespace std::chrono_literals;

const std::string kConsoleLog = "var/qort/log//QORT-vantad-console.log";

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  do {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

TEST(AgentSignals, HangupFollowsARotatedLogAndTermStopsCleanly) {
  Agent a;
  const uint16_t port = TestPort(150);
  ASSERT_TRUE(a.StartServing(port)) << a.Output();
  const std::string before = a.ReadFile(kConsoleLog);
  ASSERT_NE(before.find("Iniciando webserver: " + std::to_string(port)), std::string::npos);

  // A rotation tool renames the file and sends SIGHUP: a new file appears under the name, the
  // old one keeps what it had, the process lives on.
  std::filesystem::rename(a.Root() + "/" + kConsoleLog, a.Root() + "/" + kConsoleLog + ".1");
  ASSERT_EQ(kill(a.Pid(), SIGHUP), 0);
  ASSERT_TRUE(WaitFor([&] { return a.FileExists(kConsoleLog); }, 5s)) << a.Output();
  EXPECT_TRUE(WaitFor(
      [&] {
        return a.ReadFile(kConsoleLog).find("SIGHUP: log file reopened") != std::string::npos;
      },
      5s));
  EXPECT_EQ(a.ReadFile(kConsoleLog + ".1"), before);
  EXPECT_EQ(Http(port, "GET", "/zebdevs/DevicesConInfos.QORT").status, 200);

  // A second SIGHUP without a rotation appends: nothing written so far is lost.
  const std::string first = a.ReadFile(kConsoleLog);
  ASSERT_EQ(kill(a.Pid(), SIGHUP), 0);
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::string now = a.ReadFile(kConsoleLog);
        return now.size() > first.size() && now.rfind(first, 0) == 0;
      },
      5s))
      << a.ReadFile(kConsoleLog);

  // SIGTERM: the API closes, status 0.
  ASSERT_EQ(kill(a.Pid(), SIGTERM), 0);
  EXPECT_EQ(a.Wait(10s), 0) << a.Output();
  EXPECT_NE(a.Output().find("SIGTERM: stopped"), std::string::npos) << a.Output();
  EXPECT_EQ(Http(port, "GET", "/zebdevs/DevicesConInfos.QORT", {}, 1s).status, 0);

  // SIGINT likewise.
  ASSERT_TRUE(a.StartServing(port)) << a.Output();
  ASSERT_EQ(kill(a.Pid(), SIGINT), 0);
  EXPECT_EQ(a.Wait(10s), 0) << a.Output();
}

// Every start beside the running agent shares its root, and so its console log.
TEST(AgentStart, CommandLineBesideARunningAgentLeavesItsLogAlone) {
  Agent running;
  const uint16_t port = TestPort(151);
  ASSERT_TRUE(running.StartServing(port)) << running.Output();
  const std::string log = running.ReadFile(kConsoleLog);
  ASSERT_NE(log.find("Iniciando webserver: "), std::string::npos) << log;

  struct Case {
    std::vector<std::string> args;
    int status;
    const char* output;
  } cases[] = {
      {{"-h"}, 0, "webserver port (default 9101)"},
      {{"-help"}, 0, "Usage of vantad:"},
      {{"--help"}, 0, "-log_max_size"},
      {{"-port", "1", "eth0", "-h"}, 0, "Usage of vantad:"},
      {{"-prot", "9300"}, 2, "flag provided but not defined: -prot"},
      {{"-port", "70000"}, 2, "invalid value \"70000\" for flag -port"},
      {{"-port", "0"}, 2, "-port int"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Agent other;
    other.AddSetting("root = " + running.Root());
    other.Start(c.args);
    EXPECT_EQ(other.Wait(20s), c.status);
    EXPECT_NE(other.Output().find(c.output), std::string::npos) << other.Output();
    EXPECT_EQ(running.ReadFile(kConsoleLog).rfind(log, 0), 0u) << "the running agent's log changed";
  }
  EXPECT_EQ(Http(port, "GET", "/zebdevs/DevicesConInfos.QORT").status, 200);

  // The usage names every word the program takes beside its options, and the settings file.
  {
    Agent help;
    help.SetLauncher({"env", "VANTAD_SETTINGS=" + help.SettingsPath()});
    help.Start({"--help"});
    EXPECT_EQ(help.Wait(20s), 0);
    for (const std::string& word : std::vector<std::string>{
             "--version", "-teste-pcap", "-h, -help, --help", "interface of the", "ONVIF",
             "vantad-teste", "VANTAD_SETTINGS", "/etc/vantad/vantad.ini",
             "(now: " + help.SettingsPath() + ")", "vantad.ini.example"})
      EXPECT_NE(help.Output().find(word), std::string::npos) << word << "\n" << help.Output();
  }

  // The usage needs nothing: no tree for the log, settings that could not start an agent.
  Agent bare;
  std::filesystem::remove_all(bare.Root() + "/var");
  bare.AddSetting("seal_key = SHORT");
  bare.Start({"-h"});
  EXPECT_EQ(bare.Wait(20s), 0);
  EXPECT_NE(bare.Output().find("Usage of vantad:"), std::string::npos) << bare.Output();
}

TEST(AgentStart, SettingsProblemsAtStart) {
  {
    // Unknown names are logged with their line; the agent starts.
    Agent a;
    a.AddSetting("redis_adress = 127.0.0.1:6379");  // line 3: after the header and the root
    a.AddSetting("[x]");
    const uint16_t port = TestPort(152);
    ASSERT_TRUE(a.StartServing(port)) << a.Output();
    const std::string log = a.ReadFile(kConsoleLog);
    EXPECT_NE(log.find("settings: unknown key redis_adress at line 3 of " + a.SettingsPath() +
                       "; did you mean redis_address?"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("settings: unknown section [x] at line 4"), std::string::npos) << log;
  }
  struct Case {
    const char* setting;
    const char* key;
  } bad[] = {{"operator_address = 127.0.0.1:99999", "operator_address"},
             {"redis_address = localhost:0", "redis_address"},
             {"arp_pause_ms = -10", "arp_pause_ms"},
             {"max_reply_bytes = 0", "max_reply_bytes"}};
  for (const auto& c : bad) {
    SCOPED_TRACE(c.setting);
    Agent a;
    a.AddSetting(c.setting);
    a.Start({"-port", std::to_string(TestPort(153))});
    EXPECT_EQ(a.Wait(20s), 1);
    EXPECT_NE(a.Output().find(c.key), std::string::npos) << a.Output();
    EXPECT_FALSE(a.FileExists("var/qort/log"));
  }
  {
    // A settings file named in the environment must be there.
    Agent a;
    a.SetLauncher({"env", "VANTAD_SETTINGS=" + a.Root() + "/missing.ini"});
    a.Start({"-port", std::to_string(TestPort(154))});
    EXPECT_EQ(a.Wait(20s), 1);
    EXPECT_NE(a.Output().find(a.Root() + "/missing.ini (named by VANTAD_SETTINGS) does not exist"),
              std::string::npos)
        << a.Output();
  }
}

// A healthy first start alone on its machine: the role probe's failure, the key table's
// creation and the broadcast without a route keep their texts, and each is followed once by
// the plain line that says what it means; the broadcast's error is not repeated by every
// request.
TEST(AgentStart, AHealthyFirstStartSaysWhatItsFaultLikeLinesMean) {
  Agent a;
  const uint16_t port = TestPort(157);
  ASSERT_TRUE(a.StartServing(port)) << a.Output();
  ASSERT_TRUE(
      WaitFor([&] { return a.ReadFile(kConsoleLog).find("sqlite ok") != std::string::npos; }, 10s));
  const std::string log = a.ReadFile(kConsoleLog);
  const auto count = [](const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  // Each explanation is the line right after the one it explains (the prefix between them).
  const auto next_line = [&log](const std::string& after) {
    const size_t at = log.find(after);
    if (at == std::string::npos) return std::string("(no line \"" + after + "\")");
    const size_t start = log.find('\n', at) + 1;
    return log.substr(start, log.find('\n', start) - start);
  };
  EXPECT_NE(log.find("ERRO: "), std::string::npos) << log;  // the probe of 9101's failure
  const std::string role =
      "role: no agent serves " + std::to_string(port) + " yet; this one takes the server role";
  EXPECT_NE(next_line("Webserver not running\n").find(role), std::string::npos) << log;
  EXPECT_EQ(count(log, role), 1u);
  EXPECT_NE(next_line("Erro checando tabela: no such table: tblkeys")
                .find("sqlite: new database, key table created"),
            std::string::npos)
      << log;
  EXPECT_EQ(count(log, "sqlite: new database, key table created"), 1u);

  // The test's network has no route for the broadcast. A device read 6 s in makes the sender
  // send its next request at once (the first one's 5 s pause is over by then).
  const std::string error = "Some error dial udp 255.255.255.255:59039: Network is unreachable";
  ASSERT_TRUE(a.WaitOutput(error, 10s)) << a.Output();
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(Http(port, "GET", "/zebdevs/DevicesFound.QORT").status, 200);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Http(port, "GET", "/zebdevs/DevicesFound.QORT").status, 200);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(count(a.Output(), error), 1u) << a.Output();
  const std::string meaning = "discovery: the broadcast to 255.255.255.255:59039 cannot leave";
  EXPECT_EQ(count(a.ReadFile(kConsoleLog), meaning), 1u) << a.ReadFile(kConsoleLog);
}

// A root that exists but holds nothing yet (a fresh directory): the agent makes its tree below
// it and serves, and what it said before its log opened (the identity, the settings' notes) is
// in the log too. A root where the tree cannot be made still ends it, the notes on standard
// error beside the reason.
TEST(AgentStart, MakesItsTreeBelowAFreshRoot) {
  {
    Agent a;
    std::filesystem::remove_all(a.Root() + "/var");
    a.AddSetting("redis_adress = 127.0.0.1:6379");  // line 3
    const uint16_t port = TestPort(158);
    ASSERT_TRUE(a.StartServing(port)) << a.Output();
    for (const char* dir : {"var/qort/log", "var/qort/.data", "var/qort/.data/63696e66"})
      EXPECT_TRUE(std::filesystem::is_directory(a.Root() + "/" + dir)) << dir;
    ASSERT_TRUE(WaitFor([&] { return a.FileExists("var/qort/.data/vantad.db"); }, 10s));
    const std::string log = a.ReadFile(kConsoleLog);
    for (const std::string& line :
         std::vector<std::string>{"Clienteid: ", "Ajustando limites", "Iniciando lib",
                                  "settings: unknown key redis_adress at line 3 of " +
                                      a.SettingsPath() + "; did you mean redis_address?"})
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_LT(log.find("Ajustando limites"), log.find("Config file:")) << log;
  }
  {
    Agent a;
    std::filesystem::remove_all(a.Root() + "/var");
    std::ofstream(a.Root() + "/var") << "a file where the tree would go\n";
    a.AddSetting("redis_adress = 127.0.0.1:6379");
    a.Start({"-port", std::to_string(TestPort(159))});
    EXPECT_EQ(a.Wait(20s), 1);
    const std::string out = a.Output();
    EXPECT_NE(out.find("cannot create log file"), std::string::npos) << out;
    EXPECT_NE(out.find("did you mean redis_address?"), std::string::npos) << out;
  }
}

}  // namespace
