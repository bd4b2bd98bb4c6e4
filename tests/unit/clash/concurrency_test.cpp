// Parallel rule edits, imports and index changes: every one of them must
// land, in memory and on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "app/rules/rule_editing.h"
#include "base/format.h"
#include "core/clash/profiles.h"
#include "core/clash/rules.h"
#include "core/clash/yaml_doc.h"
#include "core/utils/files.h"
#include "profile_fixture.h"

namespace tev::clash {
namespace {

using Rules = std::vector<std::string>;
using test::ProfileWithRules;

// Four threads each make 15 rounds, so every wanted list below holds 4 × 15 = 60 rules.
constexpr int kThreads = 4;
constexpr int kEdits = 15;

// Tests membership through a set, so it ignores order and duplicates. The callers pair it with a
// size check.
bool containsAll(const Rules& have, const Rules& want) {
  std::set<std::string> set(have.begin(), have.end());
  return std::all_of(want.begin(), want.end(), [&](const auto& r) { return set.contains(r); });
}

using Concurrency = test::ProfileDir;

// The saved index as another reader sees it. Windows may refuse an open for
// a moment while a writer replaces the file, which is no lost update; a
// read that keeps failing is.
std::string readSavedIndex() {
  // Reads with retries, so that a file being swapped by a writer at that moment is not counted as
  // a failure.
  Result<std::string> text = ReadFileRetrying(IndexPath());
  if (!text) ADD_FAILURE() << text.error().Text();
  // On a failed read the empty string makes the caller's id search fail as well, on top of the
  // failure recorded here.
  return text.value_or("");
}

TEST_F(Concurrency, ParallelRuleEditsAndImportsLoseNothing) {
  const std::string text = ProfileWithRules({"MATCH,PROXY"});
  addProfile("sub", "remote", text);
  addProfile("loc", "local", text);
  tev::test::WriteText(dir_ / "import.yaml", text);

  // Each rule has a tag unique to its thread and round, such as "t2-7", so a lost write shows up
  // as a missing rule.
  Rules wantAdd, wantDelete, wantLocal, wantSubscription;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEdits; ++i) {
      std::string tag = Sprintf("t%d-%d", t, i);
      wantAdd.push_back("DOMAIN," + tag + ".add,DIRECT");
      wantDelete.push_back("DOMAIN," + tag + ".del,DIRECT");
      wantLocal.push_back("DOMAIN," + tag + ".loc,DIRECT");
      wantSubscription.push_back("DOMAIN," + tag + ".sub,PROXY");
    }
  }
  // Each thread writes only its own vector, so the import IDs are gathered without a lock.
  std::vector<std::string> imported[kThreads];
  {
    // The jthreads join when this block ends, so every check below sees all the threads' work
    // finished.
    std::vector<std::jthread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < kEdits; ++i) {
          // This round's slot in the wanted lists: thread t, round i gives t × 15 + i.
          std::size_t k = static_cast<std::size_t>(t * kEdits + i);
          EXPECT_TRUE(app::AddRule("sub", "add", wantAdd[k]));
          EXPECT_TRUE(app::AddRule("sub", "delete", wantDelete[k]));
          EXPECT_TRUE(app::AddRule("loc", "local", wantLocal[k]));
          EXPECT_TRUE(app::AddRule("sub", "subscription", wantSubscription[k]));
          EXPECT_TRUE(RenameConfig("loc", Sprintf("renamed by %d", t)));
          // An import runs at rounds 0, 5 and 10, which makes 3 per thread and 12 in total.
          if (i % 5 == 0) {
            Result<std::string> id = ImportLocalConfig(dir_ / "import.yaml", "imported");
            EXPECT_TRUE(id);
            if (id) imported[t].push_back(*id);
          }
          // Reads the rule page while the other threads write, so reads also run alongside the
          // edits.
          EXPECT_TRUE(app::GetRulePageData("sub"));
        }
      });
    }
  }

  Result<RuleOverlay> overlay = LoadRuleOverlay("sub");
  ASSERT_TRUE(overlay);
  EXPECT_EQ(overlay->add.size(), wantAdd.size());
  EXPECT_TRUE(containsAll(overlay->add, wantAdd));
  EXPECT_EQ(overlay->del.size(), wantDelete.size());
  EXPECT_TRUE(containsAll(overlay->del, wantDelete));
  Rules local = ExtractRulesFromRootPublic(*ReadYamlRoot(working("loc")));
  // The +1 is the profile's own MATCH,PROXY rule, which is kept alongside the 60 added ones.
  EXPECT_EQ(local.size(), wantLocal.size() + 1);
  EXPECT_TRUE(containsAll(local, wantLocal));
  Rules subscription = ExtractRulesFromRootPublic(*ReadYamlRoot(working("sub")));
  EXPECT_EQ(subscription.size(), wantSubscription.size() + 1);
  EXPECT_TRUE(containsAll(subscription, wantSubscription));

  std::vector<SubIndexItem> inMemory = ListSubIndex();
  // The list is reloaded from index.json and must equal the one held in memory, so no save was
  // overtaken by an older one.
  ASSERT_TRUE(LoadIndex());
  EXPECT_EQ(ListSubIndex(), inMemory);
  std::set<std::string> ids;
  for (const SubIndexItem& item : inMemory) ids.insert(item.id);
  EXPECT_EQ(ids.size(), inMemory.size()) << "duplicate IDs";
  std::size_t importCount = 0;
  for (const auto& list : imported) {
    importCount += list.size();
    for (const std::string& id : list) {
      EXPECT_TRUE(ids.contains(id)) << id;
      EXPECT_EQ(tev::test::ReadText(working(id)), text);
    }
  }
  // The two profiles added at the start plus one entry per import, which is 2 + 12 = 14.
  EXPECT_EQ(inMemory.size(), 2 + importCount);
  // Every thread renames "loc", so only the prefix is checked; any thread's name may have landed
  // last.
  EXPECT_EQ(FindSubIndexByID("loc")->name.rfind("renamed by ", 0), 0u);
}

// Every change to the index reaches index.json, whichever save lands last.
TEST_F(Concurrency, ParallelIndexUpdatesAllReachTheFile) {
  {
    // 4 threads × 30 appends make 120 index entries, each with its own id "t-i".
    std::vector<std::jthread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([t] {
        for (int i = 0; i < 2 * kEdits; ++i) {
          SubIndexItem item;
          item.id = Sprintf("%d-%d", t, i);
          item.type = "remote";
          // The lambda edits the list and returns success, and UpdateSubIndex then saves it.
          EXPECT_TRUE(UpdateSubIndex([&](std::vector<SubIndexItem>& list) -> Status {
            list.push_back(item);
            return {};
          }));
          // Once the save returned, no later save may take the item away.
          std::string saved = readSavedIndex();
          // The id is searched for with its quotes, so "1-1" cannot be found inside "1-10".
          EXPECT_NE(saved.find("\"" + item.id + "\""), std::string::npos) << item.id;
          // A second write to the same entry, which checks that header saves also survive the
          // concurrent appends.
          EXPECT_TRUE(SaveSubHeaders(item.id, {{"X-Thread", std::to_string(t)}}));
        }
      });
    }
  }
  ASSERT_TRUE(LoadIndex());
  std::vector<SubIndexItem> list = ListSubIndex();
  // 4 × 2 × 15 = 120, so no append was lost.
  ASSERT_EQ(list.size(), static_cast<std::size_t>(kThreads * 2 * kEdits));
  for (const SubIndexItem& item : list) {
    // The header must come from the thread that made the entry: for id "2-17" the prefix before
    // '-' is "2".
    EXPECT_EQ(item.headers.at("X-Thread"), item.id.substr(0, item.id.find('-'))) << item.id;
  }
}

}  // namespace
}  // namespace tev::clash
