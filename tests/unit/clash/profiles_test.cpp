/*
 * Checks the profile store on disk under a temporary data directory. The index is
 * profiles/index.json. Each profile has a working copy, an origin copy, a rule overlay and a
 * legacy rules file under Subscriptions, while the "config.yaml" ID points into the runtime
 * folder. The tests cover saving and loading the index; refusing to overwrite an index that is
 * damaged or unreadable; normalising IDs and refusing unsafe ones at every entry point; reading,
 * listing and checking config texts; import and delete; and restoring a damaged working copy from
 * origin while keeping the bad bytes.
 */
#include "core/clash/profiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "base/format.h"
#include "core/clash/rules.h"
#include "core/clash/runtime_settings.h"
#include "core/clash/yaml_doc.h"
#include "profile_fixture.h"

namespace tev::clash {
namespace {

using json = nlohmann::json;
using namespace std::string_literals;
using test::ProfileDir;
using test::ProfileWithRules;
using tev::test::ReadText;
using tev::test::WriteText;

// A profile that passes every check, with two rules. Several tests count these two rules.
const std::string kGood = ProfileWithRules({"DOMAIN-SUFFIX,example.com,PROXY", "MATCH,DIRECT"});

// An index entry with only its id and name set. Its type stays empty.
SubIndexItem entry(std::string id, std::string name = "") {
  SubIndexItem item;
  item.id = std::move(id);
  item.name = std::move(name);
  return item;
}

// Milliseconds on the wall clock, the same unit as the timestamp IDs that import gives out.
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// --- the index ---------------------------------------------------------------

using IndexStore = ProfileDir;

TEST_F(IndexStore, SavesEveryFieldAndReadsItBack) {
  SubIndexItem full;
  full.id = "1700000000000";
  full.name = "Провайдер";
  full.title = "Title";
  full.url = "https://sub.example/x";
  full.type = "remote";
  full.upload = 1;
  full.download = 2;
  // Larger than 32 bits, so the count must go through the JSON unchanged.
  full.total = 5'000'000'000'000;
  full.expire = 1900000000;
  full.updated = 1700000000;
  full.fallbackUrls = {"https://m1.example/x"};
  full.headers = {{"User-Agent", "x"}};
  full.webPageUrl = "https://example";
  full.convert = true;
  SubIndexItem bare;
  bare.id = "2";
  bare.name = "local one";
  bare.type = "local";
  ASSERT_TRUE(ReplaceSubIndex({full, bare}));

  std::string text = ReadText(dir_ / "profiles" / "index.json");
  json saved = json::parse(text);
  EXPECT_EQ(saved[0]["total"], 5'000'000'000'000);
  EXPECT_EQ(saved[0]["convert"], true);
  // Empty optional fields are left out; the counters are always there.
  EXPECT_EQ(saved[1].size(), 9u) << saved[1].dump();
  for (const char* key : {"title", "fallbackUrls", "headers", "webPageUrl", "convert"}) {
    EXPECT_FALSE(saved[1].contains(key)) << key;
  }
  // Items are indented by two spaces and their keys by four, each item starting on its own line.
  EXPECT_NE(text.find("\n  {\n    \"id\": \"1700000000000\""), std::string::npos) << text;

  // The in-memory list is emptied first and the saved text written back, so that what follows can
  // only come from a real load.
  ASSERT_TRUE(ReplaceSubIndex({}));
  WriteText(dir_ / "profiles" / "index.json", text);
  ASSERT_TRUE(LoadIndex());
  // Comparing the whole entries checks every field saved and read back, not just the id.
  EXPECT_EQ(ListSubIndex(), (std::vector<SubIndexItem>{full, bare}));
  EXPECT_EQ(FindSubIndexByID("2")->name, "local one");
  // An unknown id finds nothing.
  EXPECT_FALSE(FindSubIndexByID("3"));
}

TEST_F(IndexStore, MissingFileIsAnEmptyListAndNullValuesAreZero) {
  ASSERT_TRUE(ReplaceSubIndex({entry("1")}));
  std::filesystem::remove(dir_ / "profiles" / "index.json");
  ASSERT_TRUE(LoadIndex());
  EXPECT_TRUE(ListSubIndex().empty());

  WriteText(dir_ / "profiles" / "index.json",
            R"([{"id": "7", "name": null, "type": "local", "unknown": 1}])");
  ASSERT_TRUE(LoadIndex());
  ASSERT_EQ(ListSubIndex().size(), 1u);
  EXPECT_EQ(ListSubIndex()[0].name, "");
}

// A damaged index must not be overwritten by the next save without a copy
// left behind: it holds every subscription URL the user has.
TEST_F(IndexStore, DamagedFileIsKeptAndTheListStays) {
  ASSERT_TRUE(ReplaceSubIndex({entry("1", "kept")}));
  // The cases are damaged in different ways: cut off, an object instead of a list, a numeric id,
  // items that are not objects, and a counter given as text.
  for (std::string damaged : {"[{\"id\": \"2\",", "{\"id\": \"2\"}", "[{\"id\": 2}]", "[1, 2]",
                              "[{\"id\": \"2\", \"upload\": \"many\"}]"}) {
    WriteText(dir_ / "profiles" / "index.json", damaged);
    Status s = LoadIndex();
    ASSERT_FALSE(s) << damaged;
    // Each failure names index.json at the start of its message.
    EXPECT_EQ(s.error().Text().rfind("index.json: ", 0), 0u) << s.error().Text();
    // The exact damaged bytes are kept in the .corrupt.bak copy, which each round writes anew.
    EXPECT_EQ(ReadText(dir_ / "profiles" / "index.json.corrupt.bak"), damaged);
    // A failed load leaves the entry loaded before it in memory.
    ASSERT_EQ(ListSubIndex().size(), 1u);
    EXPECT_EQ(ListSubIndex()[0].name, "kept");
  }
}

// An index that exists but cannot be read (a folder stands in for a file
// another program keeps locked) must not be replaced by an empty list.
TEST_F(IndexStore, UnreadableFileIsNeitherEmptiedNorOverwritten) {
  ASSERT_TRUE(ReplaceSubIndex({entry("1", "kept")}));
  std::filesystem::path index = dir_ / "profiles" / "index.json";
  std::filesystem::remove(index);
  // A folder now stands where the file should be, so the path exists but cannot be read as a file.
  std::filesystem::create_directories(index);
  Status load = LoadIndex();
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().Text().rfind("index.json: ", 0), 0u) << load.error().Text();
  ASSERT_EQ(ListSubIndex().size(), 1u);

  // After a failed load, saving is refused, so an index that could not be read is never replaced
  // by what is in memory.
  Status save = SaveSubHeaders("1", {{"a", "b"}});
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error().Text(),
            "не удалось прочитать index.json при загрузке; файл не перезаписывается");

  // Readable again: loads and saves work as before.
  std::filesystem::remove(index);
  // Once the path holds a readable file again, one load is enough for saves to work.
  WriteText(index, R"([{"id": "2", "name": "back"}])");
  ASSERT_TRUE(LoadIndex());
  EXPECT_EQ(FindSubIndexByID("2")->name, "back");
  EXPECT_TRUE(SaveSubHeaders("2", {{"a", "b"}}));
}

// Without its .corrupt.bak copy a damaged index is the only copy of what it
// holds: it is not overwritten either.
TEST_F(IndexStore, DamagedFileWhoseCopyCannotBeKeptIsNotOverwritten) {
  ASSERT_TRUE(ReplaceSubIndex({entry("1", "kept")}));
  std::filesystem::path index = dir_ / "profiles" / "index.json";
  std::filesystem::path backup = dir_ / "profiles" / "index.json.corrupt.bak";
  const std::string damaged = "[{\"id\": \"2\", \"url\": \"https://only.example/sub\"";
  WriteText(index, damaged);
  // A folder that is not empty takes the backup's path, so the copy of the damaged file cannot be
  // written.
  WriteText(backup / "occupied", "a folder where the copy must go");
  Status load = LoadIndex();
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().Text().rfind("index.json: ", 0), 0u) << load.error().Text();
  EXPECT_NE(load.error().Text().find("; резервная копия не сохранена: "), std::string::npos)
      << load.error().Text();

  // With no copy kept, the save is refused and the damaged file stays byte for byte.
  Status save = SaveSubHeaders("1", {{"a", "b"}});
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error().Text(),
            "index.json повреждён, а его резервную копию сохранить не удалось; файл не "
            "перезаписывается");
  EXPECT_EQ(ReadText(index), damaged);

  // Once the copy can be written, the damaged file is kept there and saves resume.
  std::filesystem::remove_all(backup);
  ASSERT_FALSE(LoadIndex());
  EXPECT_EQ(ReadText(backup), damaged);
  EXPECT_TRUE(SaveSubHeaders("1", {{"a", "b"}}));
  // The save replaced the damaged file with the entry from memory, so the next load succeeds.
  ASSERT_TRUE(LoadIndex());
  EXPECT_EQ(FindSubIndexByID("1")->headers.at("a"), "b");
}

TEST_F(IndexStore, UpdateSavesOnlyWhenTheFunctionSucceeds) {
  addProfile("1", "local", kGood, "one");
  std::string before = ReadText(dir_ / "profiles" / "index.json");
  // The lambda empties the list and then fails. Neither the memory nor the file may take on the
  // change.
  Status s = UpdateSubIndex([](std::vector<SubIndexItem>& list) -> Status {
    list.clear();
    return Fail("no");
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "no");
  EXPECT_EQ(ListSubIndex().size(), 1u);
  EXPECT_EQ(ReadText(dir_ / "profiles" / "index.json"), before);
}

TEST_F(IndexStore, RenameAndHeaders) {
  addProfile("1", "remote", kGood, "one");
  addProfile("2", "remote", kGood, "two");
  ASSERT_TRUE(RenameConfig("2", "второй"));
  EXPECT_EQ(FindSubIndexByID("2")->name, "второй");
  EXPECT_EQ(FindSubIndexByID("1")->name, "one");
  std::filesystem::remove(dir_ / "profiles" / "index.json");
  // An id that is not found still succeeds, and the save recreates the removed index.json.
  ASSERT_TRUE(RenameConfig("unknown", "x"));  // nothing changes, the save still happens
  EXPECT_TRUE(std::filesystem::exists(dir_ / "profiles" / "index.json"));

  ASSERT_TRUE(SaveSubHeaders("1", {{"User-Agent", "clash"}}));
  EXPECT_EQ(FindSubIndexByID("1")->headers.at("User-Agent"), "clash");
  // Unlike the rename above, a header save for an unknown id is an error.
  Status s = SaveSubHeaders("9", {{"a", "b"}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "подписка не найдена");
}

// --- IDs and paths -----------------------------------------------------------

using ProfilePaths = ProfileDir;

TEST_F(ProfilePaths, NormalizeAndResolveIDs) {
  struct {
    std::string id;
    // The expected normalised id. When it is refused, both calls must fail with the same quoted
    // message.
    const char* want;  // nullptr: refused
  } cases[] = {
      {"1700000000000", "1700000000000"},
      {"  42\t", "42"},
      {"", "config.yaml"},
      {"   ", "config.yaml"},
      {"config.yaml", "config.yaml"},
      {"имя.профиля", "имя.профиля"},
      {"../x", nullptr},
      {"..\\x", nullptr},
      {"..", nullptr},
      {".", nullptr},
      {"a/b", nullptr},
      {"a\\b", nullptr},
      {"/etc/passwd", nullptr},
      {"C:\\Windows\\x", nullptr},
      {"C:x", nullptr},
      {"x/", nullptr},
      {"a\0b"s, nullptr},
      {"..\0"s, nullptr},
      // IDs Windows cannot hold as file names, refused on every platform.
      {"CON", nullptr},
      {"nul", nullptr},
      {"Com1", nullptr},
      {"LPT1.backup", nullptr},
      {"ab:c", nullptr},
      {"what?", nullptr},
      {"a*", nullptr},
      {"<6>", nullptr},
      {"6|7", nullptr},
      {"\"6\"", nullptr},
  };
  // The path must be absolute, so the expected folder is made absolute as well.
  std::filesystem::path subsDir = std::filesystem::absolute(dir_ / "Subscriptions");
  for (const auto& c : cases) {
    Result<std::string> norm = NormalizeProfileID(c.id);
    Result<ProfilePath> path = ProfilePathByID(c.id);
    if (!c.want) {
      ASSERT_FALSE(norm) << QuoteString(c.id);
      // %q quotes the id as it was given, so control bytes and NULs in it show up escaped in the
      // message.
      EXPECT_EQ(norm.error().Text(), Sprintf("недопустимый ID конфигурации: %q", c.id));
      EXPECT_FALSE(path) << QuoteString(c.id);
      continue;
    }
    ASSERT_TRUE(norm) << QuoteString(c.id) << ": " << norm.error().Text();
    EXPECT_EQ(*norm, c.want);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->id, c.want);
    // An empty or blank id and the "config.yaml" id both point to the runtime config, not into
    // Subscriptions.
    if (*norm == "config.yaml") {
      EXPECT_EQ(path->path, std::filesystem::absolute(dir_ / "runtime" / "config.yaml"));
    } else {
      EXPECT_EQ(path->path.parent_path(), subsDir);
      // Spaces and tabs around the id are trimmed before ".yaml" is added, so "  42\t" becomes
      // 42.yaml.
      EXPECT_EQ(path->path.filename().string(), std::string(c.want) + ".yaml");
    }
  }
}

// An ID that sanitising would change names no profile: "x/123" must never
// reach the files of profile 123, whichever entry point it comes through.
TEST_F(ProfilePaths, IDsThatSanitisingWouldChangeAreRefusedEverywhere) {
  // A valid id, to show where its working and origin copies are expected to be.
  Result<std::filesystem::path> w = WorkingConfigPath("123");
  Result<std::filesystem::path> o = OriginConfigPath("123");
  ASSERT_TRUE(w && o);
  EXPECT_EQ(*w, dir_ / "Subscriptions" / "123.yaml");
  EXPECT_EQ(*o, dir_ / "Subscriptions" / "origin" / "123.yaml");
  // Each of these either differs from its own cleaned-up form or names a reserved device, and
  // every entry point below must refuse it.
  for (std::string id : {"../123"s, "x/123"s, "..\\..\\123"s, "/abs/123"s, "C:\\x\\123"s, "123/"s,
                         "./123"s, "C:123"s, ""s, ".."s, "a\0b"s, "/"s, "NUL"s}) {
    const std::string want = Sprintf("недопустимый ID конфигурации: %q", id);
    // Turns a failed path Result into a Status, so that path helpers and actions can be compared
    // the same way.
    auto status = [](const Result<std::filesystem::path>& r) -> Status {
      if (!r) return Fail(r.error());
      return {};
    };
    // Four path helpers and two actions. Each must refuse with the same message.
    std::vector<std::pair<const char*, Status>> calls = {
        {"WorkingConfigPath", status(WorkingConfigPath(id))},
        {"OriginConfigPath", status(OriginConfigPath(id))},
        {"RuleOverlayPath", status(RuleOverlayPath(id))},
        {"AppRoutingPath", status(AppRoutingPath(id))},
        {"DeleteConfig", DeleteConfig(id)},
        {"EnsureRuleStorageMigratedLocked",
         WithRuleStorageLock([&] { return EnsureRuleStorageMigratedLocked(id); })},
    };
    for (const auto& [name, got] : calls) {
      ASSERT_FALSE(got) << name << " took " << QuoteString(id);
      EXPECT_EQ(got.error().Text(), want) << name;
    }
  }
}

TEST_F(ProfilePaths, StrictPathNeedsTheFile) {
  Result<ProfilePath> missing = ProfilePathByIDStrict("5");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            Sprintf("файл конфигурации не существует: %s",
                    std::filesystem::absolute(dir_ / "Subscriptions" / "5.yaml")));
  // Editable means the id is valid and its working file exists, so a missing file makes it false.
  EXPECT_FALSE(IsConfigEditable("5"));
  WriteText(working("5"), kGood);
  EXPECT_TRUE(ProfilePathByIDStrict("5"));
  EXPECT_TRUE(IsConfigEditable("5"));
  // The "5" file exists now, but the id still has to be valid.
  EXPECT_FALSE(IsConfigEditable("../5"));
}

// --- texts -------------------------------------------------------------------

using ProfileTexts = ProfileDir;

TEST_F(ProfileTexts, ReadConfigTextNamesTypesAndContent) {
  addProfile("11", "remote", kGood, "Sub");
  // With no index entry, the profile's type is reported as "local".
  WriteText(working("12"), "a: 1\n");  // a file without an index entry
  WriteText(dir_ / "runtime" / "config.yaml", "mode: rule\n");
  struct {
    std::string id;
    const char* name;
    const char* type;
    std::string content;
  } cases[] = {
      {"11", "11.yaml", "remote", kGood},
      {"12", "12.yaml", "local", "a: 1\n"},
      {"", "config.yaml", "runtime", "mode: rule\n"},
      {"config.yaml", "config.yaml", "runtime", "mode: rule\n"},
  };
  for (const auto& c : cases) {
    Result<ConfigTextResult> r = ReadConfigText(c.id);
    ASSERT_TRUE(r) << c.id << ": " << r.error().Text();
    EXPECT_EQ(r->name, c.name);
    EXPECT_EQ(r->type, c.type);
    EXPECT_EQ(r->content, c.content);
    EXPECT_TRUE(std::filesystem::path(r->path).is_absolute());
  }
  // A missing file and one that cannot be read give different message prefixes.
  EXPECT_EQ(ReadConfigText("13").error().Text().rfind("файл конфигурации не существует: ", 0), 0u);
  std::filesystem::create_directories(working("14"));  // a folder cannot be read as a file
  Result<ConfigTextResult> folder = ReadConfigText("14");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Text().rfind("не удалось прочитать файл конфигурации: ", 0), 0u)
      << folder.error().Text();
}

TEST_F(ProfileTexts, EditableConfigsFollowTheIndexAndSkipMissingFiles) {
  addProfile("1", "local", kGood, "First");
  addProfile("2", "remote", kGood, "Gone");
  addProfile("3", "remote", "b: 2\n", "Third");
  std::filesystem::remove(working("2"));
  // Follows the index order and leaves out entries whose working file is gone. Each name is the
  // display name plus ".yaml", and the content is not checked for validity.
  std::vector<ConfigTextResult> got = GetEditableConfigs();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, "1");
  EXPECT_EQ(got[0].name, "First.yaml");
  EXPECT_EQ(got[0].type, "local");
  EXPECT_EQ(got[1].name, "Third.yaml");
  EXPECT_EQ(got[1].content, "b: 2\n");
}

TEST(ValidateConfigText, PrefixesSyntaxAndReferenceErrors) {
  EXPECT_TRUE(ValidateConfigText(kGood));
  Status syntax = ValidateConfigText("a: [1\n");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().Text().rfind("ошибка синтаксиса YAML: ", 0), 0u);
  // The parse succeeds but the rule names a target that does not exist. The message names both the
  // rule and its target.
  Status refs = ValidateConfigText(ProfileWithRules({"MATCH,NOPE"}));
  ASSERT_FALSE(refs);
  EXPECT_EQ(refs.error().Text(),
            "ошибка целостности ссылок: правило [MATCH,NOPE] ссылается на несуществующую "
            "группу/узел: NOPE");
}

// --- the shape check -----------------------------------------------------------

TEST(StrictVerifyClashConfig, Table) {
  // The one message given for HTML, a root that is a list, unbalanced brackets and duplicate keys.
  const std::string notYaml =
      "не удалось разобрать файл: это не корректный YAML (возможно, скачалась веб-страница, HTML "
      "или мусор)";
  struct {
    std::string text;
    // "Proxy" and "Proxy Group" count as keys present, as does a proxy-providers map. A document
    // that is empty, only a comment or "{}" is reported as empty.
    std::string want;  // empty: accepted
  } cases[] = {
      {kGood, ""},
      {"proxies: []\n", ""},
      {"Proxy: []\n", ""},
      {"Proxy Group: x\n", ""},
      {"proxy-providers: {p: {type: http}}\n", ""},
      {"proxies:\n  - {name: a, type: ss, server: s, port: 1}\n  - just text\n", ""},
      {"proxy-groups: []\n", ""},
      {"<!DOCTYPE html><html><body>Login</body></html>", notYaml},
      {"- a\n- b\n", notYaml},
      {"a: [\n", notYaml},
      {"proxies: []\nproxies: []\n", notYaml},
      {"", "формат отклонён: файл конфигурации пуст"},
      {"# nothing\n", "формат отклонён: файл конфигурации пуст"},
      {"{}", "формат отклонён: файл конфигурации пуст"},
      {"mode: rule\nrules: []\n",
       "формат отклонён: не найдены proxies или proxy-groups. Это не стандартный файл подписки "
       "Clash"},
      {"proxies: {a: 1}\n",
       "критическая ошибка структуры: [proxies] должен быть списком узлов (Array)"},
      {"proxies:\n", "критическая ошибка структуры: [proxies] должен быть списком узлов (Array)"},
      {"proxies: [abc]\n",
       "критическая ошибка структуры: элементы списка [proxies] должны быть объектами узлов "
       "(Object)"},
      {"proxies: [{type: ss, server: s, port: 1}]\n",
       "семантическая проверка не пройдена: у прокси-узла отсутствует обязательное поле Clash "
       "[name]"},
      {"proxies: [{name: a, type: ss, port: 1}]\n",
       "семантическая проверка не пройдена: у прокси-узла отсутствует обязательное поле Clash "
       "[server]"},
      {"proxies: [{name: a, type: ss, server: s}]\n",
       "семантическая проверка не пройдена: у прокси-узла отсутствует обязательное поле Clash "
       "[port]"},
      {"proxies: []\nproxy-groups: x\n",
       "критическая ошибка структуры: [proxy-groups] должен быть списком групп (Array)"},
      {"proxy-groups: [[a]]\n",
       "критическая ошибка структуры: элементы [proxy-groups] должны быть объектами (Object)"},
      {"proxy-groups: [{type: select}]\n",
       "семантическая проверка не пройдена: у группы отсутствует обязательное поле [name]"},
      {"proxy-groups: [{name: G}]\n",
       "семантическая проверка не пройдена: у группы отсутствует обязательное поле [type]"},
  };
  // Each failure is compared by its full text, so a change in wording fails the test.
  for (const auto& c : cases) {
    Status s = StrictVerifyClashConfig(c.text);
    if (c.want.empty()) {
      // On an unexpected refusal, the error is printed along with the text that caused it.
      EXPECT_TRUE(s) << c.text << ": " << s.error().Text();
    } else {
      ASSERT_FALSE(s) << c.text;
      EXPECT_EQ(s.error().Text(), c.want) << c.text;
    }
  }
}

// --- import and delete ---------------------------------------------------------

using ProfileImport = ProfileDir;

TEST_F(ProfileImport, WritesBothCopiesVerbatimAndAppendsALocalEntry) {
  const std::string text = "# my comments stay\n" + kGood;
  WriteText(dir_ / "in" / "mine.yaml", text);
  addProfile("1", "remote", kGood, "existing");
  // The ID is a millisecond timestamp, so it must lie between the times taken before and after the
  // import.
  std::int64_t before = nowMs();
  Result<std::string> id = ImportLocalConfig(dir_ / "in" / "mine.yaml", "Мой профиль");
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_GE(std::stoll(*id), before);
  EXPECT_LE(std::stoll(*id), nowMs());
  // Both copies keep the file's bytes, the leading comment included.
  EXPECT_EQ(ReadText(working(*id)), text);
  EXPECT_EQ(ReadText(origin(*id)), text);

  // Reloads from disk, so the new entry is checked in index.json and not only in memory.
  ASSERT_TRUE(LoadIndex());  // what is on disk
  std::vector<SubIndexItem> list = ListSubIndex();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "1");
  const SubIndexItem& item = list[1];
  EXPECT_EQ(item.id, *id);
  EXPECT_EQ(item.name, "Мой профиль");
  EXPECT_EQ(item.type, "local");
  EXPECT_EQ(item.url, "");
  // A local entry has no URL and all its counters are zero.
  EXPECT_EQ(item.upload + item.download + item.total + item.expire, 0);
  // updated is in seconds, and must lie within 5 of the import's start time.
  EXPECT_NEAR(static_cast<double>(item.updated), static_cast<double>(before / 1000), 5);
}

// The display name is only ever data: it names no file.
TEST_F(ProfileImport, HostileNamesStayInTheIndex) {
  WriteText(dir_ / "in.yaml", kGood);
  // A name with "..", slashes, a NUL, a newline and quotes. It must end up only in the index.
  const std::string name = "../../evil\0/..\\x\n\"quoted\""s;
  Result<std::string> id = ImportLocalConfig(dir_ / "in.yaml", name);
  ASSERT_TRUE(id);
  ASSERT_TRUE(LoadIndex());
  EXPECT_EQ(FindSubIndexByID(*id)->name, name);
  std::vector<std::string> files;
  // Walks every regular file under the data folder. Only these four may exist, so the name created
  // no path anywhere.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
    if (e.is_regular_file())
      files.push_back(e.path().lexically_relative(dir_.path()).generic_string());
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"Subscriptions/" + *id + ".yaml",
                                             "Subscriptions/origin/" + *id + ".yaml", "in.yaml",
                                             "profiles/index.json"}));
}

// Twenty imports in a row often fall within the same millisecond, yet each one must get its own ID
// and entry.
TEST_F(ProfileImport, ImportsInOneMillisecondGetDistinctIDs) {
  WriteText(dir_ / "in.yaml", kGood);
  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    Result<std::string> id = ImportLocalConfig(dir_ / "in.yaml", "p");
    ASSERT_TRUE(id);
    ids.insert(*id);
  }
  EXPECT_EQ(ids.size(), 20u);
  EXPECT_EQ(ListSubIndex().size(), 20u);
}

// Each file is refused for its shape or for a broken reference, and no profile file or index entry
// may be left behind.
TEST_F(ProfileImport, RefusedFilesLeaveNothingBehind) {
  struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"<html><head><title>Вход</title></head></html>",
       "не удалось разобрать файл: это не корректный YAML (возможно, скачалась веб-страница, "
       "HTML или мусор)"},
      {"- name: a\n  type: ss\n",
       "не удалось разобрать файл: это не корректный YAML (возможно, скачалась веб-страница, "
       "HTML или мусор)"},
      {ProfileWithRules({"DOMAIN,a.com,Ghost"}),
       "правило [DOMAIN,a.com,Ghost] ссылается на несуществующую группу/узел: Ghost"},
      {"proxies: []\nproxy-groups:\n  - {name: G, type: select, proxies: [missing-node]}\n",
       "группа [G] ссылается на несуществующий узел/группу: missing-node"},
  };
  for (const auto& c : cases) {
    WriteText(dir_ / "in.yaml", c.text);
    Result<std::string> id = ImportLocalConfig(dir_ / "in.yaml", "bad");
    ASSERT_FALSE(id) << c.text;
    EXPECT_EQ(id.error().Text(), c.want);
  }
  // A source file that is missing also fails.
  Result<std::string> missing = ImportLocalConfig(dir_ / "nope.yaml", "x");
  EXPECT_FALSE(missing);
  EXPECT_TRUE(ListSubIndex().empty());
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
    if (e.is_regular_file()) files.push_back(e.path().filename().string());
  }
  // Only the input file is left, so no index.json was written either.
  EXPECT_EQ(files, std::vector<std::string>{"in.yaml"});
}

using ProfileDelete = ProfileDir;

TEST_F(ProfileDelete, RemovesFilesAndTheEntryButKeepsAppRouting) {
  addProfile("1", "remote", kGood);
  addProfile("2", "remote", kGood);
  addProfile("3", "local", kGood);
  WriteText(overlay("2"), R"({"add":[],"delete":[]})");
  WriteText(legacy("2"), R"({"customRules":[]})");
  // The app routing file must survive the delete.
  WriteText(subs("2_apps.json"), R"({"mode":"off","apps":[]})");
  ASSERT_TRUE(DeleteConfig("2"));
  // The working copy, origin copy, overlay and legacy file are all removed.
  for (const auto& p : {working("2"), origin("2"), overlay("2"), legacy("2")}) {
    EXPECT_FALSE(std::filesystem::exists(p)) << p;
  }
  EXPECT_TRUE(std::filesystem::exists(subs("2_apps.json")));
  EXPECT_TRUE(std::filesystem::exists(working("1")));
  ASSERT_TRUE(LoadIndex());
  std::vector<SubIndexItem> list = ListSubIndex();
  ASSERT_EQ(list.size(), 2u);
  // The other entries keep their order.
  EXPECT_EQ(list[0].id, "1");
  EXPECT_EQ(list[1].id, "3");
}

TEST_F(ProfileDelete, MissingWorkingCopyStillRemovesTheRest) {
  addProfile("4", "remote", kGood);
  // Without its working copy, the delete still removes the origin copy and the entry.
  std::filesystem::remove(working("4"));
  ASSERT_TRUE(DeleteConfig("4"));
  EXPECT_FALSE(std::filesystem::exists(origin("4")));
  EXPECT_TRUE(ListSubIndex().empty());
}

TEST_F(ProfileDelete, BusyWorkingCopyAbortsBeforeAnythingIsRemoved) {
  addProfile("5", "remote", kGood);
  std::filesystem::remove(working("5"));
  // A folder that is not empty now stands at the working copy's path, so removing it fails.
  WriteText(working("5") / "inside", "x");  // a non-empty folder cannot be removed as a file
  Status s = DeleteConfig("5");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text().rfind("не удалось удалить файл конфигурации: возможно, он занят "
                                   "ядром; остановите прокси и повторите: remove ",
                                   0),
            0u)
      << s.error().Text();
  // A failure at the first step leaves the origin copy and the entry in place.
  EXPECT_TRUE(std::filesystem::exists(origin("5")));
  EXPECT_EQ(ListSubIndex().size(), 1u);
}

TEST_F(ProfileDelete, IDsOfAnotherShapeDeleteNothing) {
  addProfile("6", "local", kGood);
  WriteText(overlay("6"), R"({"add":[],"delete":[]})");
  // A file named 6.yaml outside Subscriptions. A path that escapes the folder would reach it.
  WriteText(dir_ / "6.yaml", "outside");
  for (std::string id : {"../6"s, "x/6"s, "x\\6"s, "6/"s, "./6"s, "C:6"s, "..\0"s, ".."s}) {
    Status s = DeleteConfig(id);
    ASSERT_FALSE(s) << QuoteString(id);
    EXPECT_EQ(s.error().Text(), Sprintf("недопустимый ID конфигурации: %q", id));
  }
  // No refused id removed anything, inside or outside Subscriptions.
  for (const auto& p : {working("6"), origin("6"), overlay("6"), dir_ / "6.yaml"}) {
    EXPECT_TRUE(std::filesystem::exists(p)) << p;
  }
  ASSERT_TRUE(FindSubIndexByID("6"));
  // The plain id "6" still deletes normally afterwards.
  ASSERT_TRUE(DeleteConfig("6"));
  EXPECT_FALSE(std::filesystem::exists(working("6")));
  EXPECT_FALSE(FindSubIndexByID("6"));
}

// --- recovery ------------------------------------------------------------------

using Recovery = ProfileDir;

TEST_F(Recovery, DamagedMissingOrEmptyWorkingCopyComesBackFromOrigin) {
  // Bytes the test names cp1251. They must be treated as damage like the others.
  const std::string cp1251 = "rules:\n  - DOMAIN,\xef\xf0\xe8\xec\xe5\xf0.ru,DIRECT\n";
  for (std::string damage : {"a: [1\n"s, "- not a map\n"s, ""s, cp1251, "<missing>"s}) {
    SCOPED_TRACE(QuoteString(damage));
    // The profile is added again each round. Resetting the index at the end of each round stops
    // the entries from piling up.
    addProfile("7", "local", kGood);
    // Removes the backup left by the round before, so each round checks its own copy.
    std::filesystem::remove(subs("7.yaml.corrupt.bak"));
    if (damage == "<missing>") {
      std::filesystem::remove(working("7"));
    } else {
      WriteText(working("7"), damage);
    }
    Result<YAML::Node> doc = ReadWorkingRootWithRecovery("7");
    ASSERT_TRUE(doc) << doc.error().Text();
    // The two rules of kGood, restored from origin.
    EXPECT_EQ(ExtractRulesFromRootPublic(*doc).size(), 2u);
    // The working copy is rewritten from origin, not just read from it.
    EXPECT_EQ(ReadText(working("7")), kGood);
    // What was there is kept: a hand edit the parser refuses is still the user's.
    if (damage == "<missing>") {
      EXPECT_FALSE(std::filesystem::exists(subs("7.yaml.corrupt.bak")));
    } else {
      EXPECT_EQ(ReadText(subs("7.yaml.corrupt.bak")), damage);
    }
    ASSERT_TRUE(ReplaceSubIndex({}));
  }
}

TEST_F(Recovery, DamagedWorkingCopyWhoseBytesCannotBeKeptIsNotReplaced) {
  addProfile("7", "local", kGood);
  WriteText(working("7"), "a: [1\n");
  // A non-empty folder takes the backup path, so the damaged bytes cannot be kept.
  WriteText(subs("7.yaml.corrupt.bak") / "occupied", "a folder where the copy must go");
  Result<YAML::Node> doc = ReadWorkingRootWithRecovery("7");
  ASSERT_FALSE(doc);
  EXPECT_TRUE(doc.error().Text().starts_with("рабочая конфигурация повреждена, а её копию "))
      << doc.error().Text();
  // Because no copy could be made, the damaged working file is left as it is.
  EXPECT_EQ(ReadText(working("7")), "a: [1\n");
}

#ifdef _WIN32
// Holds `path` open without sharing, as a virus scanner or backup tool does.
class Unreadable {
 public:
  // A share mode of 0 stops any other open of the file while the handle is held.
  explicit Unreadable(const std::filesystem::path& path)
      : h_(::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~Unreadable() {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }
  // Reports whether the file is actually held. If the open failed, the test is skipped.
  bool Ok() const { return h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};
#else
// Takes the read permission away; as root, whom permissions do not stop,
// the test also runs as "nobody" meanwhile, in a folder anyone may write, so
// that a replacement of the file would succeed if it were tried.
class Unreadable {
 public:
  explicit Unreadable(const std::filesystem::path& path) : path_(path) {
    namespace fs = std::filesystem;
    // Takes every permission from the file, so reading it fails for anyone but root.
    fs::permissions(path_, fs::perms::none);
    // Root ignores permissions, so the file is only unreadable after a switch to another user.
    if (::geteuid() == 0) {
      // Lets the other user write the folder, so that only the file's unreadability stops a
      // replacement.
      fs::permissions(path_.parent_path(), fs::perms::all);
      // Switches the effective user to uid 65534. If the switch fails, asNobody_ stays false.
      asNobody_ = ::seteuid(65534) == 0;
    }
    // Counts as unreadable only when the process is no longer root.
    ok_ = ::geteuid() != 0;
  }
  ~Unreadable() {
    namespace fs = std::filesystem;
    // Root is restored first, because the file and folder are root's and only root can change
    // their permissions back.
    if (asNobody_) (void)::seteuid(0);
    // Gives the file back read access, so the checks after this scope can read it.
    fs::permissions(path_, fs::perms(0644));
    fs::permissions(path_.parent_path(), fs::perms(0755));
  }
  bool Ok() const { return ok_; }

 private:
  std::filesystem::path path_;
  bool asNobody_ = false;
  bool ok_ = false;
};
#endif

// A sound working copy that cannot be read for the moment (held by another
// program, access denied) is reported, never taken for damage: for a local
// profile it holds the user's only rules.
TEST_F(Recovery, SoundButUnreadableWorkingCopyIsReportedAndKept) {
  addProfile("8", "local", kGood);
  const std::string edited = ProfileWithRules({"DOMAIN,mine.example,DIRECT", "MATCH,PROXY"});
  WriteText(working("8"), edited);
  {
    Unreadable held(working("8"));
    // Skips the test when the file cannot be made unreadable, as when still root.
    if (!held.Ok()) GTEST_SKIP() << "cannot make a file unreadable here";
    Result<YAML::Node> doc = ReadWorkingRootWithRecovery("8");
    ASSERT_FALSE(doc);
    EXPECT_TRUE(doc.error().Text().starts_with("не удалось прочитать рабочую конфигурацию: "))
        << doc.error().Text();
  }
  // The failed read neither replaced the file nor made a .corrupt.bak copy.
  EXPECT_EQ(ReadText(working("8")), edited);
  EXPECT_FALSE(std::filesystem::exists(subs("8.yaml.corrupt.bak")));
  // Once readable again, the file is read as it is, with the user's own rule first.
  Result<YAML::Node> doc = ReadWorkingRootWithRecovery("8");
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(ExtractRulesFromRootPublic(*doc).front(), "DOMAIN,mine.example,DIRECT");
}

TEST_F(Recovery, SoundWorkingCopyIsReadAsItIs) {
  addProfile("8", "local", kGood);
  const std::string edited = ProfileWithRules({"MATCH,PROXY"});
  WriteText(working("8"), edited);
  Result<YAML::Node> doc = ReadWorkingRootWithRecovery("8");
  ASSERT_TRUE(doc);
  EXPECT_EQ(ExtractRulesFromRootPublic(*doc), std::vector<std::string>{"MATCH,PROXY"});
  // A sound copy is read without being rewritten.
  EXPECT_EQ(ReadText(working("8")), edited);
}

TEST_F(Recovery, BothCopiesDamagedIsAnErrorAndChangesNothing) {
  addProfile("9", "local", kGood);
  WriteText(working("9"), "a: [1\n");
  WriteText(origin("9"), "b: [2\n");
  Result<YAML::Node> doc = ReadWorkingRootWithRecovery("9");
  ASSERT_FALSE(doc);
  // The message gives the parse error of each copy, the working one first and then origin.
  EXPECT_EQ(doc.error().Text().rfind("рабочая конфигурация повреждена, и восстановить её из "
                                     "origin не удалось: working=yaml-cpp: ",
                                     0),
            0u)
      << doc.error().Text();
  EXPECT_NE(doc.error().Text().find(" origin=yaml-cpp: "), std::string::npos);
  // With both copies damaged, the working file is left unchanged.
  EXPECT_EQ(ReadText(working("9")), "a: [1\n");
}

TEST_F(Recovery, ReadYamlRootReportsReadAndParseErrors) {
  EXPECT_FALSE(ReadYamlRoot(dir_ / "none.yaml"));
  WriteText(dir_ / "bad.yaml", "[1, 2]");
  // The text parses, but its root is a list, so it is refused just like a missing file.
  EXPECT_FALSE(ReadYamlRoot(dir_ / "bad.yaml"));
  WriteText(dir_ / "good.yaml", "a: 1\n");
  ASSERT_TRUE(ReadYamlRoot(dir_ / "good.yaml"));
}

}  // namespace
}  // namespace tev::clash
