// devcore's command line: -v, -t with inline configurations, the run mode's
// refusals, and the end of the process on SIGINT and SIGTERM.
#include <gtest/gtest.h>

#include <regex>

#include "harness.h"

namespace tev::test {
namespace {

TEST(DevcoreCommandLine, VersionPrintsOneLineWithAVersionAndExitsZero) {
  // The pattern allows an optional leading v, three numeric parts, and an optional suffix that
  // starts with - or + and runs to whitespace. For example, "v1.20.0-alpha+3f2a" matches as a
  // whole.
  const std::regex versionPattern(R"(v?\d+\.\d+\.\d+(?:[-+][^\s]+)?)");
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string want;
  };
  // Without DEVCORE_VERSION the built-in default is printed. With it set, the value is printed
  // unchanged, build suffix included.
  for (const Case& c :
       std::vector<Case>{{{}, "v1.19.2-devcore"},
                         {{{"DEVCORE_VERSION", "v1.20.0-alpha+3f2a"}}, "v1.20.0-alpha+3f2a"}}) {
    RunResult r = RunDevcore({"-v"}, c.env);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    // Exactly one newline in stdout means a single line with nothing after it.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, versionPattern)) << r.out;
    EXPECT_EQ(m.str(), c.want);
  }
}

TEST(DevcoreCommandLine, ConfigurationTestAnswersLikeTheCore) {
  struct Case {
    std::string name, yaml;
    std::vector<std::pair<std::string, std::string>> env;
    int code;
    std::string output;
  };
  const std::string mips = "tun: {enable: false, stack: mips}\n";
  // Each case passes when the exit code matches and its text appears anywhere in stdout or stderr.
  // DEVCORE_TUN_STACKS replaces the allowed list instead of adding to it: mips passes once listed,
  // and gvisor fails once it is missing. The stack is checked even when tun is disabled.
  const std::vector<Case> cases = {
      {"minimal", "mixed-port: 7890\n", {}, 0, "test is successful"},
      {"default stack", "tun: {stack: gvisor}\n", {}, 0, "test is successful"},
      {"mips refused by default", mips, {}, 1, "invalid tun stack"},
      {"mips accepted when allowed",
       mips,
       {{"DEVCORE_TUN_STACKS", "gvisor,system,mixed,mips"}},
       0,
       "test is successful"},
      {"gvisor refused when not listed",
       "tun: {stack: gvisor}\n",
       {{"DEVCORE_TUN_STACKS", "system"}},
       1,
       "invalid tun stack"},
      {"broken yaml", "proxies: [\n", {}, 1, "configuration test failed"},
      {"dangling rule target", "rules: ['MATCH,nowhere']\n", {}, 1, "not found"},
      {"group loop",
       "proxy-groups:\n  - {name: a, type: select, proxies: [b]}\n"
       "  - {name: b, type: select, proxies: [a]}\n",
       {},
       1,
       "loop is detected"},
      {"unknown mode", "mode: sideways\n", {}, 1, "invalid mode"},
      {"unknown group type",
       "proxy-groups: [{name: s, type: smart, proxies: [DIRECT]}]\n",
       {},
       1,
       "unsupported group type"},
      {"duplicate names",
       "proxies:\n  - {name: a, type: http, server: 127.0.0.1, port: 1}\n"
       "  - {name: a, type: socks5, server: 127.0.0.1, port: 2}\n",
       {},
       1,
       "duplicate"},
  };
  // An empty directory as -d means no file from elsewhere takes part in the check.
  TempDir empty;
  std::vector<DevcoreRun> runs;
  for (const Case& c : cases) {
    // -config takes the YAML as base64, produced here with the standard alphabet and padding.
    runs.push_back({{"-t", "-config", Base64(c.yaml), "-d", empty.path().string()}, c.env});
  }
  // All processes are started before any is waited for, so the cases run at the same time. The
  // results come back in case order.
  std::vector<RunResult> results = RunDevcoreAll(runs);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const RunResult& r = results[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.output), std::string::npos) << r.out << r.err;
  }
  RunResult bad = RunDevcore({"-t", "-config", "not base64!", "-d", empty.path().string()});
  EXPECT_EQ(bad.code, 1);
  // Only stdout is searched for the "base64" message.
  EXPECT_NE(bad.out.find("base64"), std::string::npos) << bad.out;
}

TEST(DevcoreCommandLine, RunModeRefusesWhatItCannotServe) {
  TempDir dir;
  WriteText(dir / "broken.yaml", "mixed-port: [1, 2]\n");
  // With the controller on port 0 and no mixed port, this file has nothing to refuse.
  WriteText(dir / "good.yaml", "mixed-port: 0\nexternal-controller: 127.0.0.1:0\n");
  // Ports held by this process, so that devcore must find them busy.
  auto busy = devcore::net::Listen("127.0.0.1", 0);
  ASSERT_TRUE(busy);
  std::string busyPort = std::to_string(busy->Local().port);
  WriteText(dir / "busy-mixed.yaml", "mixed-port: " + busyPort + "\n");
  WriteText(dir / "busy-api.yaml", "external-controller: 127.0.0.1:" + busyPort + "\n");
  std::string d = dir.path().string();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;
    std::string output;
  };
  // Configuration and bind failures are expected to exit 1, and command-line parse errors exit 2.
  const std::vector<Case> cases = {
      {"missing file", {"-d", d, "-f", (dir / "missing.yaml").string()}, 1, "no such file"},
      {"invalid value", {"-d", d, "-f", (dir / "broken.yaml").string()}, 1, "Parse config error"},
      {"busy mixed port",
       {"-d", d, "-f", (dir / "busy-mixed.yaml").string()},
       1,
       "address already in use"},
      {"busy controller port",
       {"-d", d, "-f", (dir / "busy-api.yaml").string()},
       1,
       "address already in use"},
      {"unknown flag", {"-x"}, 2, "flag provided but not defined: -x"},
      {"flag without value", {"-d"}, 2, "flag needs an argument: -d"},
  };
  std::vector<DevcoreRun> runs;
  for (const Case& c : cases) runs.push_back({c.args, {}});
  std::vector<RunResult> results = RunDevcoreAll(runs);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const RunResult& r = results[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.output), std::string::npos) << r.out << r.err;
  }
}

TEST(DevcoreCommandLine, TerminationSignalsEndTheProcessCleanly) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no termination signals";
#else
  // SIGTERM is tried first, then SIGINT, each on a fresh process.
  for (bool interrupt : {false, true}) {
    auto dc = Devcore::Start();
    ASSERT_TRUE(dc);
    // A stream in progress must not keep the process alive.
    RawConn stream(dc->ApiPort());
    // A raw request keeps the /traffic stream open, which a buffered client would not show.
    ASSERT_TRUE(
        stream.Send("GET /traffic?interval=100 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                    dc->Secret() + "\r\n\r\n"));
    // ReadUntil returns everything read so far, so find confirms the stream actually started
    // sending values.
    EXPECT_NE(stream.ReadUntil("\"up\"", 5s).find("\"up\""), std::string::npos);
    interrupt ? dc->Process().Interrupt() : dc->Process().Terminate();
    // Exit code 0 also means the sanitizers found no leak on the way out.
    EXPECT_EQ(dc->Process().Wait(15s), 0) << dc->Process().Stdout() << dc->Process().Stderr();
    EXPECT_NE(dc->Process().Stdout().find("devcore is stopping"), std::string::npos);
    // The stream's socket must close after the process ends, which shows the stream held nothing
    // open.
    EXPECT_TRUE(stream.WaitClosed(5s));
  }
#endif
}

}  // namespace
}  // namespace tev::test
