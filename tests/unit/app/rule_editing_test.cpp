/*
 * Tests the rule-editing operations on two profiles: "sub", a remote profile whose subscription
 * rules are changed through a separate overlay of added and deleted rules, and "loc", a local
 * profile whose working YAML is edited in place. The ProfileDir fixture creates both before every
 * test. Each test calls the operations and compares the working copy's rules, the overlay's
 * contents and the page data. Further tests cover input that must be refused without writing,
 * migration of legacy rule files, damaged overlays, and configuration IDs that are not plain file
 * names.
 */
#include "app/rules/rule_editing.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/format.h"
#include "core/clash/profiles.h"
#include "core/clash/yaml_doc.h"
#include "unit/clash/profile_fixture.h"

namespace tev::app {
namespace {

using clash::RuleOverlay;
using clash::RulePageData;
using clash::test::ProfileWithRules;
using tev::test::ReadText;
using tev::test::WriteText;
using Rules = std::vector<std::string>;
namespace fs = std::filesystem;

class RuleEditing : public clash::test::ProfileDir {
 protected:
  void SetUp() override {
    ProfileDir::SetUp();
    addProfile("sub", "remote", subText_);
    addProfile("loc", "local", locText_);
  }
  // An unreadable working copy records a test failure and gives an empty list.
  Rules workingRules(const std::string& id) {
    Result<YAML::Node> d = clash::ReadYamlRoot(working(id));
    EXPECT_TRUE(d);
    return d ? clash::ExtractRulesFromRootPublic(*d) : Rules{};
  }
  RuleOverlay overlayOf(const std::string& id) {
    // A damaged overlay gives a marker rule "<damaged>", so comparisons with any expected overlay
    // fail, including an empty one.
    return clash::LoadRuleOverlay(id).value_or(RuleOverlay{{"<damaged>"}, {}});
  }
  RulePageData page(const std::string& id) {
    Result<RulePageData> d = GetRulePageData(id);
    EXPECT_TRUE(d) << (d ? "" : d.error().Text());
    // A failed read records the error's text and gives empty page data.
    return d.value_or(RulePageData{});
  }

  const std::string subText_ =
      ProfileWithRules({"DOMAIN,a.com,PROXY", "GEOIP,CN,DIRECT", "MATCH,PROXY"});
  const std::string locText_ = ProfileWithRules({"DOMAIN,l.com,DIRECT", "MATCH,PROXY"});
};

TEST_F(RuleEditing, PageDataOfBothKinds) {
  // The delete rule "geoip, CN, DIRECT" hides GEOIP,CN,DIRECT even though its case and spacing
  // differ, while deleteRules keeps the text as it was saved.
  ASSERT_TRUE(clash::SaveRuleOverlay("sub", {"DST-PORT,22,REJECT"}, {"geoip, CN, DIRECT"}));
  RulePageData remote = page("sub");
  EXPECT_EQ(remote.configType, "remote");
  EXPECT_EQ(remote.subscriptionRules, (Rules{"DOMAIN,a.com,PROXY", "MATCH,PROXY"}));
  EXPECT_EQ(remote.addRules, Rules{"DST-PORT,22,REJECT"});
  EXPECT_EQ(remote.deleteRules, Rules{"geoip, CN, DIRECT"});
  // Effective rules are the added rules first, then the subscription rules still visible.
  EXPECT_EQ(remote.effectiveRules,
            (Rules{"DST-PORT,22,REJECT", "DOMAIN,a.com,PROXY", "MATCH,PROXY"}));
  EXPECT_TRUE(remote.localRules.empty());
  EXPECT_EQ(GetCustomRules("sub").value_or(Rules{}), remote.effectiveRules);

  RulePageData local = page("loc");
  EXPECT_EQ(local.configType, "local");
  EXPECT_EQ(local.localRules, (Rules{"DOMAIN,l.com,DIRECT", "MATCH,PROXY"}));
  EXPECT_EQ(local.effectiveRules, local.localRules);
  EXPECT_TRUE(local.subscriptionRules.empty() && local.addRules.empty());
  // Converted to JSON, deleteRules is an array even when empty.
  nlohmann::json j = local;
  EXPECT_EQ(j["configType"], "local");
  EXPECT_TRUE(j["deleteRules"].is_array());
}

TEST_F(RuleEditing, AddRulePutsTheRuleFirstInEverySection) {
  // The rule is normalized: each field is trimmed and the type is upper-cased, giving
  // DOMAIN-SUFFIX,x.com,DIRECT at the top.
  ASSERT_TRUE(AddRule("loc", "local", " domain-suffix , x.com , DIRECT "));
  EXPECT_EQ(workingRules("loc"),
            (Rules{"DOMAIN-SUFFIX,x.com,DIRECT", "DOMAIN,l.com,DIRECT", "MATCH,PROXY"}));
  // For a remote profile, the "subscription" section edits the working copy itself.
  ASSERT_TRUE(AddRule("sub", "subscription", "GEOSITE,ads,REJECT"));
  EXPECT_EQ(workingRules("sub").front(), "GEOSITE,ads,REJECT");
  ASSERT_TRUE(AddRule("sub", "add", "MATCH,DIRECT"));
  // Each add goes to the front, so DST-PORT comes before the MATCH added before it.
  ASSERT_TRUE(AddRule("sub", "add", "DST-PORT,22,REJECT"));
  ASSERT_TRUE(AddRule("sub", "delete", "GEOIP,CN,DIRECT"));
  EXPECT_EQ(overlayOf("sub"),
            (RuleOverlay{{"DST-PORT,22,REJECT", "MATCH,DIRECT"}, {"GEOIP,CN,DIRECT"}}));
  // The overlay file is compact JSON with "add" before "delete".
  EXPECT_EQ(ReadText(overlay("sub")),
            R"({"add":["DST-PORT,22,REJECT","MATCH,DIRECT"],"delete":["GEOIP,CN,DIRECT"]})");
}

TEST_F(RuleEditing, AddRuleRefusesBadLinesAndSectionsWithoutWriting) {
  struct {
    const char* section;
    const char* rule;
    const char* want;
  } cases[] = {
      {"local", "DOMAIN,a.com",
       "DOMAIN: формат правила должен быть минимум тип,содержимое,политика"},
      {"add", "MATCH,DIRECT,x", "правило MATCH должно иметь вид MATCH,политика"},
      {"delete", "", "правило не может быть пустым"},
      {"Local", "MATCH,DIRECT", "invalid section for adding: Local"},
      {"", "MATCH,DIRECT", "invalid section for adding: "},
  };
  // Section names are case-sensitive ("Local" is refused), and each refusal has its exact message.
  for (const auto& c : cases) {
    Status s = AddRule("loc", c.section, c.rule);
    ASSERT_FALSE(s) << c.section << " " << c.rule;
    EXPECT_EQ(s.error().Text(), c.want);
  }
  // Nothing was written: the working copy is unchanged and no overlay file exists.
  EXPECT_EQ(ReadText(working("loc")), locText_);
  EXPECT_FALSE(fs::exists(overlay("loc")));
}

TEST_F(RuleEditing, AddRuleFromFormBuildsTheLineFirst) {
  // Form fields are trimmed and the type upper-cased before the line is built and checked.
  ASSERT_TRUE(AddRuleFromForm("loc", "local", {"geoip", " RU ", "DIRECT"}));
  EXPECT_EQ(workingRules("loc").front(), "GEOIP,RU,DIRECT");
  // A MATCH rule takes no value, so the empty value leaves no field: MATCH,PROXY.
  ASSERT_TRUE(AddRuleFromForm("sub", "add", {"MATCH", "", "PROXY"}));
  EXPECT_EQ(overlayOf("sub").add, Rules{"MATCH,PROXY"});
  Status bad = AddRuleFromForm("loc", "local", {"DOMAIN", "", "DIRECT"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "домен: значение не может быть пустым");
  // A value containing a comma would add fields to the line, and is refused.
  Status injected = AddRuleFromForm("loc", "local", {"DOMAIN", "a.com,REJECT", "DIRECT"});
  ASSERT_FALSE(injected);
  // Three rules: the GEOIP,RU added above plus the two original ones; the refused lines added
  // nothing.
  EXPECT_EQ(workingRules("loc").size(), 3u);
}

TEST_F(RuleEditing, SaveRuleSectionReplacesOneListAndKeepsTheOther) {
  ASSERT_TRUE(clash::SaveRuleOverlay("sub", {"MATCH,DIRECT"}, {"GEOIP,CN,DIRECT"}));
  // Saving "add" replaces the whole add list with normalized lines and keeps the delete list.
  ASSERT_TRUE(SaveRuleSection("sub", "add", {" dst-port,22,REJECT", "MATCH,PROXY"}));
  EXPECT_EQ(overlayOf("sub"),
            (RuleOverlay{{"DST-PORT,22,REJECT", "MATCH,PROXY"}, {"GEOIP,CN,DIRECT"}}));
  // An empty list clears its section.
  ASSERT_TRUE(SaveRuleSection("sub", "delete", {}));
  EXPECT_EQ(overlayOf("sub"), (RuleOverlay{{"DST-PORT,22,REJECT", "MATCH,PROXY"}, {}}));
  ASSERT_TRUE(SaveRuleSection("loc", "local", {"MATCH,DIRECT"}));
  EXPECT_EQ(workingRules("loc"), Rules{"MATCH,DIRECT"});
  // The "subscription" section replaces all rules of the remote working copy.
  ASSERT_TRUE(SaveRuleSection("sub", "subscription", {"MATCH,node-a"}));
  EXPECT_EQ(workingRules("sub"), Rules{"MATCH,node-a"});

  Status cased = SaveRuleSection("loc", "Local", {"MATCH,DIRECT"});
  ASSERT_FALSE(cased);
  EXPECT_EQ(cased.error().Text(), "invalid section to save: Local");
  Status bad = SaveRuleSection("loc", "local", {"MATCH,PROXY", "DOMAIN"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(workingRules("loc"), Rules{"MATCH,DIRECT"});
}

TEST_F(RuleEditing, RewritingKeepsTheDocumentButDropsNonTextRules) {
  const std::string text =
      "port: 7890\n"
      "proxies:\n"
      "  - {name: node-a, type: ss, server: 1.2.3.4, port: 443, password: \"123456\"}\n"
      "rules:\n"
      "  - MATCH,DIRECT\n"
      "  - 42\n"
      "  - {odd: entry}\n"
      "dns: {enable: true, nameserver: ['1.1.1.1']}\n";
  WriteText(working("loc"), text);
  ASSERT_TRUE(AddRule("loc", "local", "DOMAIN,x.com,node-a"));
  std::string out = ReadText(working("loc"));
  // Rule entries that are not strings (42, the map) are dropped, and every other key stays in
  // place; only the quoting inside the dns list changes.
  EXPECT_EQ(out,
            "port: 7890\n"
            "proxies:\n"
            "  - {name: node-a, type: ss, server: 1.2.3.4, port: 443, password: \"123456\"}\n"
            "rules:\n"
            "  - DOMAIN,x.com,node-a\n"
            "  - MATCH,DIRECT\n"
            "dns: {enable: true, nameserver: [\"1.1.1.1\"]}\n");
}

TEST_F(RuleEditing, DeleteRuleBySection) {
  ASSERT_TRUE(clash::SaveRuleOverlay("sub", {"A,1,DIRECT", "B,2,DIRECT"}, {"C,3,DIRECT"}));
  // Index 0 of the local section removes DOMAIN,l.com,DIRECT.
  ASSERT_TRUE(DeleteRule("loc", "local", 0));
  EXPECT_EQ(workingRules("loc"), Rules{"MATCH,PROXY"});
  // Index 1 of "add" removes B, and index 0 of "delete" then removes C.
  ASSERT_TRUE(DeleteRule("sub", "add", 1));
  ASSERT_TRUE(DeleteRule("sub", "delete", 0));
  EXPECT_EQ(overlayOf("sub"), (RuleOverlay{{"A,1,DIRECT"}, {}}));
}

TEST_F(RuleEditing, DeletingASubscriptionRuleHidesItThroughTheOverlay) {
  ASSERT_TRUE(clash::SaveRuleOverlay("sub", {}, {"DOMAIN,a.com,PROXY"}));
  // Visible: GEOIP (0), MATCH (1).
  ASSERT_TRUE(DeleteRule("sub", "subscription", 1));
  // Deleting a subscription rule leaves the working copy as it was and puts the rule first in the
  // overlay's delete list.
  EXPECT_EQ(ReadText(working("sub")), subText_);
  EXPECT_EQ(overlayOf("sub").del, (Rules{"MATCH,PROXY", "DOMAIN,a.com,PROXY"}));
  EXPECT_EQ(page("sub").subscriptionRules, Rules{"GEOIP,CN,DIRECT"});
}

TEST_F(RuleEditing, OutOfRangeIndexesAndUnknownSectionsChangeNothing) {
  ASSERT_TRUE(clash::SaveRuleOverlay("sub", {"A,1,DIRECT"}, {}));
  std::string overlayBefore = ReadText(overlay("sub"));
  // Each index is out of range for every list here (add has 1 rule, delete none, the others 2 or
  // 3), and each call still reports success.
  for (const char* section : {"local", "subscription", "add", "delete"}) {
    for (int index : {-1, 3, 100}) {
      const char* id = std::string_view(section) == "local" ? "loc" : "sub";
      EXPECT_TRUE(DeleteRule(id, section, index)) << section << " " << index;
    }
  }
  // Unknown or wrongly cased sections also report success and change nothing, unlike AddRule,
  // which refuses them.
  EXPECT_TRUE(DeleteRule("loc", "Local", 0));
  EXPECT_TRUE(DeleteRule("loc", "nonsense", 0));
  EXPECT_TRUE(DeleteRule("sub", "add", 1));  // equal to the list's length
  EXPECT_EQ(ReadText(working("loc")), locText_);
  EXPECT_EQ(ReadText(working("sub")), subText_);
  EXPECT_EQ(ReadText(overlay("sub")), overlayBefore);
}

TEST_F(RuleEditing, SaveCustomRulesIsRefusedForSubscriptions) {
  Status s = SaveCustomRules("sub", {"MATCH,DIRECT"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "старый интерфейс сохранения правил устарел, для удалённых конфигураций используйте "
            "AddRule/DeleteRule/SaveRuleSection");
  EXPECT_EQ(ReadText(working("sub")), subText_);
  EXPECT_FALSE(fs::exists(overlay("sub")));
  // For a local profile the call is accepted and the rule normalized to MATCH,DIRECT.
  ASSERT_TRUE(SaveCustomRules("loc", {"match, DIRECT"}));
  EXPECT_EQ(workingRules("loc"), Rules{"MATCH,DIRECT"});
}

TEST_F(RuleEditing, FormOptionsAndSync) {
  Result<clash::RuleFormOptions> opts = GetRuleFormOptions("sub");
  ASSERT_TRUE(opts);
  EXPECT_EQ(opts->types.size(), clash::RuleTypeTable().size());
  EXPECT_EQ(opts->types[0].count, 1);
  EXPECT_EQ(opts->policies[6].value, "PROXY");
  Status sync = SyncRules("sub");
  ASSERT_FALSE(sync);
  EXPECT_EQ(sync.error().Text(), "функция синхронизации правил устарела");
}

TEST_F(RuleEditing, OperationsMigrateTheLegacyFileFirst) {
  // Migration trace: MATCH,DIRECT is not in the subscription, so it becomes an added rule; GEOIP
  // and MATCH,PROXY are in the subscription but not in the legacy list, so they become deleted
  // rules. DOMAIN,a.com,PROXY is in both and needs neither.
  WriteText(legacy("sub"), R"({"customRules": ["MATCH,DIRECT", "DOMAIN,a.com,PROXY"]})");
  RulePageData d = page("sub");
  EXPECT_EQ(d.addRules, Rules{"MATCH,DIRECT"});
  EXPECT_EQ(d.deleteRules, (Rules{"GEOIP,CN,DIRECT", "MATCH,PROXY"}));
  EXPECT_FALSE(fs::exists(legacy("sub")));

  // A failing migration stops the page's reads but not the edits.
  WriteText(legacy("loc"), R"({"customRules": ["MATCH,DIRECT"]})");
  // Broken YAML in the working copy makes the migration of loc fail.
  WriteText(working("loc"), "broken: [\n");
  Result<RulePageData> failed = GetRulePageData("loc");
  ASSERT_FALSE(failed);
  // rfind(prefix, 0) == 0 checks that the text starts with the prefix.
  EXPECT_EQ(failed.error().Text().rfind("не удалось мигрировать хранилище правил: yaml-cpp: ", 0),
            0u);
  Result<clash::RuleFormOptions> opts = GetRuleFormOptions("loc");
  ASSERT_FALSE(opts);
  EXPECT_EQ(opts.error().Text().rfind("не удалось мигрировать хранилище правил: ", 0), 0u);
  // The edit reads the working copy with recovery, so it lands on the origin copy.
  ASSERT_TRUE(AddRule("loc", "local", "GEOIP,RU,DIRECT"));
  // The legacy MATCH,DIRECT does not appear: the new rule sits above the origin copy's two rules.
  EXPECT_EQ(workingRules("loc"), (Rules{"GEOIP,RU,DIRECT", "DOMAIN,l.com,DIRECT", "MATCH,PROXY"}));
}

#ifdef _WIN32
// The read-only attribute: Windows refuses to delete the file, not to rename it.
class Undeletable {
 public:
  explicit Undeletable(fs::path path) : path_(std::move(path)) {
    fs::permissions(path_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  }
  ~Undeletable() {
    std::error_code ec;
    // The ".migrated" name is also made writable again, in case the migration renamed the file
    // there before TempDir removes the folder.
    for (fs::path p : {path_, fs::path(path_) += ".migrated"}) {
      fs::permissions(p, fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  // Setting permissions is not checked, so the Windows variant always reports success.
  bool Ok() const { return true; }

 private:
  fs::path path_;
};
#else
// The immutable attribute stops even root from deleting or renaming the
// file; only root may set it, and only on some file systems.
class Undeletable {
 public:
  explicit Undeletable(fs::path path) : path_(std::move(path)) {
    // Setting the attribute fails without root or on file systems without it; the test then skips.
    ok_ = tev::test::SetImmutable(path_, true);
  }
  ~Undeletable() {
    // The attribute is cleared only if it was set, so that the temporary folder can be removed.
    if (ok_) tev::test::SetImmutable(path_, false);
  }
  bool Ok() const { return ok_; }

 private:
  fs::path path_;
  bool ok_ = false;
};
#endif

// A legacy rule file that can be read but not removed is taken in once:
// no edit that reported success is undone by migrating the file again.
// (Windows can rename such a file, so the migration completes there; a file
// that cannot even be renamed stops the edits until it can.)
TEST_F(RuleEditing, ALegacyFileThatCannotBeRemovedUndoesNoEdit) {
  const Rules legacyRules = {"DOMAIN,old.com,DIRECT", "MATCH,PROXY"};
  WriteText(legacy("loc"), R"({"customRules": ["DOMAIN,old.com,DIRECT", "MATCH,PROXY"]})");
  const Rules before = workingRules("loc");
  Undeletable stuck(legacy("loc"));
  if (!stuck.Ok()) GTEST_SKIP() << "this file system cannot make a file undeletable";
  // Each AddRule either succeeds or fails with the migration error; rules that succeed are
  // collected newest first.
  Rules landed;  // newest first, as AddRule puts them
  for (std::string rule : {"DOMAIN,one.com,DIRECT", "DOMAIN,two.com,DIRECT"}) {
    Status s = AddRule("loc", "local", rule);
    if (s) {
      landed.insert(landed.begin(), rule);
      continue;
    }
    EXPECT_TRUE(s.error().Text().starts_with("не удалось мигрировать хранилище правил: "))
        << s.error().Text();
  }
  // Trace: if both adds land, the expected list is two.com, one.com, old.com, MATCH,PROXY, with
  // the legacy rules taken in once. If none lands, the working copy must be as it was before.
  Rules want = before;
  if (!landed.empty()) {
    want = landed;
    want.insert(want.end(), legacyRules.begin(), legacyRules.end());
  }
  EXPECT_EQ(workingRules("loc"), want);
}

// A migration that wrote part of the new storage and then failed is run
// again by the next operation; the edit that met it must not go on, or that
// run would undo it.
TEST_F(RuleEditing, APartlyWrittenMigrationStopsTheEdit) {
  WriteText(legacy("loc"), R"({"customRules": ["DOMAIN,old.com,DIRECT"]})");
  fs::remove_all(subs("origin"));
  // A file where the origin folder belongs makes the migration fail after it has started writing.
  WriteText(subs("origin"), "a file where the origin folder belongs");
  Status s = AddRule("loc", "local", "DOMAIN,new.com,DIRECT");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Text().starts_with("не удалось мигрировать хранилище правил: "))
      << s.error().Text();
  // The legacy file stays so that the next operation runs the migration again.
  EXPECT_EQ(ReadText(legacy("loc")), R"({"customRules": ["DOMAIN,old.com,DIRECT"]})")
      << "left for the next attempt";

  fs::remove(subs("origin"));
  // The migration now completes: the local rules become the legacy list, and the new rule goes on
  // top.
  ASSERT_TRUE(AddRule("loc", "local", "DOMAIN,new.com,DIRECT"));
  EXPECT_EQ(workingRules("loc"), (Rules{"DOMAIN,new.com,DIRECT", "DOMAIN,old.com,DIRECT"}));
  EXPECT_FALSE(fs::exists(legacy("loc")));
  // No leftover ".migrated" copy remains once the migration has completed.
  EXPECT_FALSE(fs::exists(subs("loc_rules.json.migrated")));
  // A further edit does not run the migration again, so the earlier rules stay below the newest.
  ASSERT_TRUE(AddRule("loc", "local", "DOMAIN,newer.com,DIRECT"));
  EXPECT_EQ(workingRules("loc"),
            (Rules{"DOMAIN,newer.com,DIRECT", "DOMAIN,new.com,DIRECT", "DOMAIN,old.com,DIRECT"}));
}

// Damaged input never loses data: nothing is written over a damaged overlay,
// and the working copy stays as it was.
TEST_F(RuleEditing, DamagedOverlayStopsEveryOverlayEdit) {
  // The overlay is truncated JSON, so it cannot be parsed.
  WriteText(overlay("sub"), "{\"add\": [\"keep me\"");
  // Each operation, including a plain page read, fails with the same damage message before writing
  // anything.
  for (auto op : std::vector<std::function<Status()>>{
           [] { return AddRule("sub", "add", "MATCH,DIRECT"); },
           [] { return SaveRuleSection("sub", "delete", {}); },
           [] { return DeleteRule("sub", "subscription", 0); },
           [] { return DeleteRule("sub", "add", 0); },
           []() -> Status {
             Result<RulePageData> d = GetRulePageData("sub");
             if (!d) return Fail(d.error());
             return {};
           },
       }) {
    Status s = op();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text().rfind("overlay-конфигурация правил повреждена, резервная копия "
                                     "сохранена как ",
                                     0),
              0u)
        << s.error().Text();
  }
  EXPECT_EQ(ReadText(overlay("sub")), "{\"add\": [\"keep me\"");
  // The damaged bytes are copied to a .corrupt.bak file, and the overlay itself is left in place.
  EXPECT_EQ(ReadText(subs("sub_overlay.json.corrupt.bak")), "{\"add\": [\"keep me\"");
  EXPECT_EQ(ReadText(working("sub")), subText_);
}

TEST_F(RuleEditing, IDsMustBePlainFileNames) {
  WriteText(dir_ / "evil.yaml", locText_);
  // IDs with a parent reference in either slash style, an absolute path, or an embedded NUL (kept
  // because the length is given) are all refused.
  for (const std::string& id :
       std::vector<std::string>{"../evil", "..\\evil", "/etc/passwd", std::string("loc\0", 4)}) {
    Status s = AddRule(id, "local", "MATCH,DIRECT");
    ASSERT_FALSE(s) << QuoteString(id);
    EXPECT_EQ(s.error().Text(), Sprintf("недопустимый ID конфигурации: %q", id));
    EXPECT_FALSE(GetRulePageData(id));
  }
  // The file outside the profile that these IDs could reach, and loc's own working copy, are both
  // unchanged.
  EXPECT_EQ(ReadText(dir_ / "evil.yaml"), locText_);
  EXPECT_EQ(ReadText(working("loc")), locText_);
}

}  // namespace
}  // namespace tev::app
