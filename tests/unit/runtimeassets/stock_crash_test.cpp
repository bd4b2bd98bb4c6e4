// The stock transaction killed at each step boundary of its commit: the next
// run must bring back exactly the previous core (or its absence) or finish
// installing the new one; never a mix, never a lost core. On Windows the
// child ends by TerminateProcess and the renames are MoveFileExW's.
#include "assets_fixture.h"
#include "base/text.h"
#include "core/runtimeassets/internal.h"
#include "core/runtimeassets/stock_internal.h"
#include "support/process.h"

namespace tev::runtimeassets::test {
namespace {

using namespace std::chrono_literals;
using tev::test::ChildProcess;
using tev::test::ReadText;
using tev::test::WriteText;

struct ChildRun {
  int code = -1;
  std::string out, err;
};

class StockCrash : public AssetsTest,
                   public ::testing::WithParamInterface<std::tuple<const char*, bool>> {
 protected:
  Result<std::unique_ptr<ChildProcess>> start(const std::string& stopAt) {
    ChildProcess::Options opts;
    opts.argv = {TEV_STOCK_CHILD, app().string(), data().string(), stopAt};
    return ChildProcess::Start(opts);
  }

  ChildRun run(const std::string& stopAt) {
    auto child = start(stopAt);
    EXPECT_TRUE(child) << child.error().Text();
    if (!child) return {};
    auto code = (*child)->Wait(60s);
    EXPECT_TRUE(code) << "the child did not finish";
    return {code.value_or(-1), (*child)->Stdout(), (*child)->Stderr()};
  }

  // Starts the child, lets it reach `step` and kills it there.
  void killAt(const std::string& step) {
    auto child = start(step);
    ASSERT_TRUE(child) << child.error().Text();
    ASSERT_TRUE((*child)->WaitForOutput("STOPPED " + step, 60s)) << (*child)->Stderr();
    (*child)->Kill();
    ASSERT_TRUE((*child)->Wait(10s));
  }

  std::string runtimeHash() { return fs::exists(core()) ? Sha(core()) : ""; }
};

TEST_P(StockCrash, TheNextRunRestoresThePreviousCoreOrCompletesTheNewOne) {
  const std::string step = std::get<0>(GetParam());
  const bool hadOld = std::get<1>(GetParam());
  writeSeed("v1.2.4");
  std::string previous;
  if (hadOld) {
    WriteFakeCore(core(), "version=v1.2.3");
    AssetState st;
    st.copiedAssets[std::string(CoreFileName())] = {Sha(core()), "seed"};
    ASSERT_TRUE(saveAssetState(st));
    previous = Sha(core());
  }
  const std::string next = Sha(seedCore());

  killAt(step);
  // Whatever the moment, the runtime file is one whole core or none.
  std::string atKill = runtimeHash();
  EXPECT_TRUE(atKill == previous || atKill == next || atKill.empty()) << atKill;

  // A run whose seed no longer verifies does the recovery alone.
  std::string manifest = ReadText(SeedManifestPath());
  auto spoilt = nlohmann::json::parse(manifest);
  spoilt["assets"][0]["size"] = 1;
  WriteText(SeedManifestPath(), spoilt.dump());
  ChildRun recovered = run("-");
  EXPECT_EQ(recovered.code, 1);
  bool journalled = step != "before-journal";
  bool completed = step == "after-state-save";
  EXPECT_EQ(recovered.err,
            (journalled && !completed
                 ? "[runtimeassets] прерванная замена ядра отменена, прежнее состояние "
                   "восстановлено: " +
                       PathToUtf8(core()) + "\n"
                 : std::string()) +
                "неверный размер или тип seed: " + PathToUtf8(seedCore()) + "\n");
  // Once the state recorded the new core, the transaction had completed.
  if (completed) {
    EXPECT_EQ(runtimeHash(), next);
  } else {
    EXPECT_EQ(runtimeHash(), previous) << "the previous core (or its absence) is back";
  }
  EXPECT_FALSE(fs::exists(detail::JournalPath(core())));
  EXPECT_FALSE(fs::exists(detail::BackupPath(core())));

  // With the seed intact again the new core goes in (or stays).
  WriteText(SeedManifestPath(), manifest);
  ChildRun done = run("-");
  EXPECT_EQ(done.code, 0) << done.err;
  EXPECT_EQ(done.out, completed ? "Ядро не старее встроенного changed=0\n"
                                : "Встроенное stock-ядро обновлено до v1.2.4 changed=1\n");
  EXPECT_EQ(runtimeHash(), next);
  EXPECT_EQ(LoadAssetState().copiedAssets[std::string(CoreFileName())].sha256, next);
  EXPECT_FALSE(fs::exists(detail::JournalPath(core())));
  for (const auto& e : fs::directory_iterator(bin())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".seed-stage-")) << e.path();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StockCrash,
    ::testing::Combine(::testing::Values("before-journal", "after-journal", "after-backup",
                                         "after-rename", "before-state-save", "after-state-save"),
                       ::testing::Bool()),
    [](const auto& p) {
      std::string name = std::get<0>(p.param);
      std::replace(name.begin(), name.end(), '-', '_');
      return name + (std::get<1>(p.param) ? "_replacing" : "_first_install");
    });

}  // namespace
}  // namespace tev::runtimeassets::test
