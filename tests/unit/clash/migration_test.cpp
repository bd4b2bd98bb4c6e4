// The move from Subscriptions/<id>_rules.json to the present rule storage.
#include <gtest/gtest.h>

#include "core/clash/rules.h"
#include "core/clash/yaml_doc.h"
#include "core/logger/logger.h"
#include "profile_fixture.h"

namespace tev::clash {
namespace {

using Rules = std::vector<std::string>;
using test::ProfileWithRules;
using tev::test::ReadText;
using tev::test::WriteText;
namespace fs = std::filesystem;

class RuleMigration : public test::ProfileDir {
 protected:
  Rules workingRules(const std::string& id) {
    Result<YAML::Node> d = ReadYamlRoot(working(id));
    EXPECT_TRUE(d);
    return d ? ExtractRulesFromRootPublic(*d) : Rules{};
  }
  RuleOverlay overlayOf(const std::string& id) {
    Result<RuleOverlay> o = LoadRuleOverlay(id);
    EXPECT_TRUE(o);
    return o.value_or(RuleOverlay{});
  }
  Status migrate(const std::string& id) {
    return WithRuleStorageLock([&] { return EnsureRuleStorageMigratedLocked(id); });
  }

  const std::string sub_ =
      ProfileWithRules({"DOMAIN,a.com,PROXY", "GEOIP,CN,DIRECT", "MATCH,PROXY"});
};

TEST_F(RuleMigration, LocalProfileTakesTheLegacyListIntoItsWorkingCopy) {
  addProfile("1", "local", sub_);
  fs::remove(origin("1"));
  WriteText(legacy("1"), R"({"customRules": ["MATCH,DIRECT", "DOMAIN,b.com,node-a"]})");
  ASSERT_TRUE(migrate("1"));
  EXPECT_EQ(workingRules("1"), (Rules{"MATCH,DIRECT", "DOMAIN,b.com,node-a"}));
  // The rest of the document survives the rewrite, quoted strings included.
  Result<YAML::Node> d = ReadYamlRoot(working("1"));
  EXPECT_EQ(StringValue((*d)["proxies"][0]["password"]), "0123");
  EXPECT_EQ((*d)["mixed-port"].Scalar(), "7890");
  // The origin copy is made from the rewritten working copy.
  EXPECT_EQ(ReadText(origin("1")), ReadText(working("1")));
  EXPECT_FALSE(fs::exists(legacy("1")));
  EXPECT_FALSE(fs::exists(overlay("1")));
}

TEST_F(RuleMigration, LocalEmptyListEmptiesTheRulesAndAMissingListKeepsThem) {
  addProfile("2", "local", sub_);
  WriteText(legacy("2"), R"({"customRules": []})");
  ASSERT_TRUE(migrate("2"));
  EXPECT_TRUE(workingRules("2").empty());
  EXPECT_EQ(ReadText(origin("2")), sub_);  // an existing origin copy is kept

  addProfile("3", "local", sub_);
  WriteText(legacy("3"), R"({"other": 1})");
  ASSERT_TRUE(migrate("3"));
  EXPECT_EQ(ReadText(working("3")), sub_);
  EXPECT_FALSE(fs::exists(legacy("3")));
}

TEST_F(RuleMigration, ProfileOutsideTheIndexCountsAsLocal) {
  WriteText(working("4"), sub_);
  WriteText(legacy("4"), R"({"customRules": ["MATCH,DIRECT"]})");
  ASSERT_TRUE(migrate("4"));
  EXPECT_EQ(workingRules("4"), Rules{"MATCH,DIRECT"});
  EXPECT_TRUE(fs::exists(origin("4")));
}

TEST_F(RuleMigration, SubscriptionGetsTheDifferenceAsItsOverlay) {
  addProfile("5", "remote", sub_);
  // The user dropped GEOIP, added two rules and kept the others (written differently).
  WriteText(legacy("5"),
            R"({"customRules": ["PROCESS-NAME,x.exe,DIRECT", " domain , a.com , PROXY ",
                                "MATCH,PROXY", "DST-PORT,22,REJECT"]})");
  ASSERT_TRUE(migrate("5"));
  EXPECT_EQ(overlayOf("5"), (RuleOverlay{{"PROCESS-NAME,x.exe,DIRECT", "DST-PORT,22,REJECT"},
                                         {"GEOIP,CN,DIRECT"}}));
  EXPECT_EQ(ReadText(working("5")), sub_);  // the subscription's own copy is untouched
  EXPECT_FALSE(fs::exists(legacy("5")));
}

TEST_F(RuleMigration, SubscriptionEdgeCases) {
  // A legacy list identical to the subscription's rules is an empty overlay.
  addProfile("6", "remote", sub_);
  WriteText(legacy("6"),
            R"({"customRules": ["DOMAIN,a.com,PROXY", "GEOIP,CN,DIRECT", "MATCH,PROXY"]})");
  ASSERT_TRUE(migrate("6"));
  EXPECT_EQ(ReadText(overlay("6")), R"({"add":[],"delete":[]})");

  // No list: an empty overlay is made sure of, an existing one is kept.
  addProfile("7", "remote", sub_);
  WriteText(legacy("7"), R"({"customRules": null})");
  ASSERT_TRUE(SaveRuleOverlay("7", {"MATCH,DIRECT"}, {}));
  ASSERT_TRUE(migrate("7"));
  EXPECT_EQ(overlayOf("7").add, Rules{"MATCH,DIRECT"});

  // No origin copy: it is made from the working copy, and S comes from it.
  addProfile("8", "remote", sub_);
  fs::remove(origin("8"));
  WriteText(legacy("8"), R"({"customRules": ["MATCH,PROXY"]})");
  ASSERT_TRUE(migrate("8"));
  EXPECT_EQ(ReadText(origin("8")), sub_);
  EXPECT_EQ(overlayOf("8").del, (Rules{"DOMAIN,a.com,PROXY", "GEOIP,CN,DIRECT"}));
}

TEST_F(RuleMigration, NothingToDoWithoutALegacyFile) {
  addProfile("9", "remote", sub_);
  ASSERT_TRUE(migrate("9"));
  EXPECT_FALSE(fs::exists(overlay("9")));
}

// The migration deletes the legacy file, so a file it cannot decode is kept
// as a copy first.
TEST_F(RuleMigration, UndecodableLegacyFileIsKeptAsACopy) {
  addProfile("10", "local", sub_);
  WriteText(legacy("10"), "{\"customRules\": [\"MATCH");
  ASSERT_TRUE(migrate("10"));
  EXPECT_EQ(ReadText(working("10")), sub_);
  EXPECT_FALSE(fs::exists(legacy("10")));
  EXPECT_EQ(ReadText(subs("10_rules.json.corrupt.bak")), "{\"customRules\": [\"MATCH");
}

TEST_F(RuleMigration, OneFailureDoesNotStopTheOthers) {
  addProfile("11", "local", sub_);
  addProfile("12", "remote", sub_);
  addProfile("13", "local", sub_);
  WriteText(working("11"), "broken: [\n");  // the local path reads without recovery
  WriteText(working("12"), "broken: [\n");  // the subscription path reads the origin copy
  WriteText(origin("12"), "broken: [\n");
  for (const char* id : {"11", "12", "13"})
    WriteText(legacy(id), R"({"customRules": ["MATCH,DIRECT"]})");
  logger::Buffer().Clear();

  Status s = MigrateRuleStorageV2();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text().rfind("не удалось выполнить миграцию хранилища правил: yaml-cpp: ", 0),
            0u)
      << s.error().Text();
  std::vector<logger::LogEntry> logs = logger::Buffer().GetAll();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].type, "error");
  EXPECT_EQ(logs[0].payload, s.error().Text());
  // The failed ones keep their legacy files for the next attempt.
  EXPECT_TRUE(fs::exists(legacy("11")));
  EXPECT_TRUE(fs::exists(legacy("12")));
  EXPECT_FALSE(fs::exists(legacy("13")));
  EXPECT_EQ(workingRules("13"), Rules{"MATCH,DIRECT"});

  WriteText(working("11"), sub_);
  WriteText(origin("12"), sub_);
  // 12's working copy is still broken, but a subscription needs only its origin copy.
  EXPECT_TRUE(MigrateRuleStorageV2());
  EXPECT_FALSE(fs::exists(legacy("11")));
  EXPECT_FALSE(fs::exists(legacy("12")));
}

}  // namespace
}  // namespace tev::clash
