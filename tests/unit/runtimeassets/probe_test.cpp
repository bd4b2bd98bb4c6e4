/*
 * Tests ProbeCoreVersion and the caching CoreVersionProber, which run a core with "-v" and parse
 * its answer. Most tests use the fake core, whose trailer words make it report its working folder,
 * hang, replace itself, count its runs or print a chosen version. The tests cover the working
 * folder, the 5-second kill, a shorter caller deadline, a core that changes while it runs,
 * failures, and a 60-second cache keyed by content.
 */
#include <cstdlib>

#include "assets_fixture.h"

namespace tev::runtimeassets::test {
namespace {

using namespace std::chrono_literals;
using tev::test::ReadText;

// Counts the lines that the fake core's "count" word appends to "<exe>.runs", and returns 0 before
// the first run. The += operator appends the suffix rather than replacing an extension.
std::size_t runsOf(const fs::path& exe) {
  fs::path runs = exe;
  runs += ".runs";
  if (!fs::exists(runs)) return 0;
  std::string text = ReadText(runs);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// TEV_DEVCORE is the build's real development core. The test is skipped when DEVCORE_VERSION is
// set, because that variable changes the version the core prints.
TEST_F(AssetsTest, ProbeReadsTheVersionOfTheRealDevcore) {
  if (const char* v = std::getenv("DEVCORE_VERSION"); v && *v) {
    GTEST_SKIP() << "DEVCORE_VERSION overrides devcore's own version here";
  }
  auto v = ProbeCoreVersion(Context::Background(), TEV_DEVCORE);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v, "v1.19.2-devcore");
}

// The folder name contains a space. fs::equivalent compares the recorded working folder with the
// core's parent folder, independent of how the path is spelled.
TEST_F(AssetsTest, ProbeRunsTheCoreInItsOwnFolder) {
  fs::path exe = data() / "core home" / std::string(CoreFileName());
  WriteFakeCore(exe, "where version=v1.2.3");
  auto v = ProbeCoreVersion(Context::Background(), exe);
  ASSERT_TRUE(v) << v.error().Text();
  fs::path cwdFile = exe;
  cwdFile += ".cwd";
  EXPECT_TRUE(fs::equivalent(fs::path(ReadText(cwdFile)), exe.parent_path()));
}

// The fake core never answers, so this test takes the full five seconds before the core is killed.
TEST_F(AssetsTest, ProbeKillsACoreThatDoesNotAnswerWithinFiveSeconds) {
  fs::path exe = data() / "hang" / std::string(CoreFileName());
  WriteFakeCore(exe, "hang version=v1.2.3");
  auto v = ProbeCoreVersion(Context::Background(), exe);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "не удалось выполнить ядро -v: " + exe.string() +
                                  ": did not finish within 5s and was killed");
}

// When a deadline shorter than five seconds is passed in, the timeout in the message is the time
// remaining, given in milliseconds.
TEST_F(AssetsTest, ProbeEndsWithTheCallersContext) {
  fs::path exe = data() / "hang" / std::string(CoreFileName());
  WriteFakeCore(exe, "hang version=v1.2.3");
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto v = ProbeCoreVersion(ctx, exe);
  ASSERT_FALSE(v);
  // The run gets what is left of the caller's 200 ms, not the probe's 5 s.
  EXPECT_TRUE(v.error().Text().starts_with("не удалось выполнить ядро -v: " + exe.string() +
                                           ": did not finish within "))
      << v.error().Text();
  EXPECT_TRUE(v.error().Text().ends_with("ms and was killed")) << v.error().Text();
  cancel();
}

#ifndef _WIN32
// The fake core renames a changed copy over itself and then prints a valid version. The probe
// notices that the content differs from what it started and refuses the answer.
TEST_F(AssetsTest, ProbeRefusesACoreThatChangedWhileItRan) {
  fs::path exe = data() / "moving" / std::string(CoreFileName());
  WriteFakeCore(exe, "replace-self version=v1.2.3");
  auto v = ProbeCoreVersion(Context::Background(), exe);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "ядро изменилось во время проверки версии");
}
#endif

// Empty trailer words make the fake core print a line without a version. A path that does not
// exist fails at launch with the run-error prefix.
TEST_F(AssetsTest, ProbeFailsForOutputWithoutAVersionAndForAMissingFile) {
  fs::path exe = data() / "silent" / std::string(CoreFileName());
  WriteFakeCore(exe, "");
  auto v = ProbeCoreVersion(Context::Background(), exe);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "версия ядра неизвестна");
  auto missing = ProbeCoreVersion(Context::Background(), data() / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("не удалось выполнить ядро -v: "));
}

// Two quick probes cause one run. After 59 s the answer is still cached, but at 61 s it has
// expired and the core runs a second time. Rewriting the file with a new version at the same path
// causes a third run, so the cache key includes the content, not only the path.
TEST_F(AssetsTest, ProbeAnswersFromItsCacheForSixtySecondsPerContent) {
  FakeClock clock;
  CoreVersionProber prober(clock);
  fs::path exe = data() / "counted" / std::string(CoreFileName());
  WriteFakeCore(exe, "count version=v1.2.3");
  EXPECT_EQ(prober.Probe(Context::Background(), exe).value_or(""), "v1.2.3");
  EXPECT_EQ(prober.Probe(Context::Background(), exe).value_or(""), "v1.2.3");
  EXPECT_EQ(runsOf(exe), 1u);
  clock.Advance(59s);
  EXPECT_EQ(prober.Probe(Context::Background(), exe).value_or(""), "v1.2.3");
  EXPECT_EQ(runsOf(exe), 1u);
  clock.Advance(2s);
  EXPECT_EQ(prober.Probe(Context::Background(), exe).value_or(""), "v1.2.3");
  EXPECT_EQ(runsOf(exe), 2u);
  // New content at the same path is a new key.
  WriteFakeCore(exe, "count version=v1.2.4");
  EXPECT_EQ(prober.Probe(Context::Background(), exe).value_or(""), "v1.2.4");
  EXPECT_EQ(runsOf(exe), 3u);
}

}  // namespace
}  // namespace tev::runtimeassets::test
