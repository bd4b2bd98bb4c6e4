// Profile files: paths, reading and checking profile texts, import, rename,
// delete and recovery of a damaged working copy.
#include "core/clash/profiles.h"

#include <chrono>
#include <optional>
#include <system_error>
#include <variant>

#include "base/clock.h"
#include "base/format.h"
#include "base/text.h"
#include "core/clash/internal.h"
#include "core/clash/rules.h"
#include "core/clash/yaml_doc.h"
#include "core/sys/error_text.h"
#include "core/utils/files.h"
#include "core/utils/paths.h"

namespace tev::clash {
namespace fs = std::filesystem;

namespace {

// Checks `id` with ProfileFileID before joining it to `dir`; unlike ProfilePathByID it neither
// trims nor maps a blank ID to the runtime profile.
Result<fs::path> subscriptionFile(std::string_view id, std::string_view suffix,
                                  const fs::path& dir) {
  Result<std::string> name = ProfileFileID(id);
  if (!name) return Fail(name.error());
  return dir / PathFromUtf8(*name + std::string(suffix));
}

// Compares against the portable error condition, whatever the platform's native code for a missing
// path.
bool isNotFound(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

// Any error while checking counts as absent, since exists with an error_code returns false then.
bool fileExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Files that follow the working copy of `id` when the profile is removed.
std::vector<fs::path> companionFiles(const std::string& id) {
  fs::path dir = SubscriptionsDir();
  return {dir / PathFromUtf8(id + "_rules.json"), dir / PathFromUtf8(id + "_rules.json.migrated"),
          OriginDir() / PathFromUtf8(id + ".yaml"), dir / PathFromUtf8(id + "_overlay.json")};
}

// A profile ID from the current time in milliseconds; a clash with an
// existing profile (two imports in one millisecond) moves on to the next
// number. Runs under the rule-storage lock, which every profile file write holds.
std::string freeProfileID() {
  auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(SystemClock().Now().time_since_epoch())
          .count();
  // Example: at time 5000 with 5000 already indexed, or its working or origin file present, the
  // loop tries 5001, and so on until all three checks pass.
  for (;; ++now) {
    std::string id = std::to_string(now);
    if (FindSubIndexByID(id)) continue;
    if (fileExists(SubscriptionsDir() / (id + ".yaml"))) continue;
    if (fileExists(OriginDir() / (id + ".yaml"))) continue;
    return id;
  }
}

std::int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(SystemClock().Now().time_since_epoch())
      .count();
}

// The origin copy goes first; if the working copy then cannot be written, the origin copy is
// removed again, its removal error ignored.
Status writeProfileCopies(const std::string& id, std::string_view bytes) {
  fs::path origin = OriginDir() / (id + ".yaml");
  fs::path working = SubscriptionsDir() / (id + ".yaml");
  if (auto s = WriteFileAtomic(origin, bytes, kFileMode); !s) return s;
  if (auto s = WriteFileAtomic(working, bytes, kFileMode); !s) {
    std::error_code ec;
    fs::remove(origin, ec);
    return s;
  }
  return {};
}

// A root that parses and has at least one key; an empty working copy counts
// as damaged, since a rule edit would otherwise turn it into a profile that
// holds nothing but rules.
Result<YAML::Node> parseUsableRoot(std::string_view bytes) {
  Result<YAML::Node> root = ParseYamlMap(bytes);
  // A parse failure is passed on unchanged; only a map with no keys is turned into this error.
  if (root && root->size() == 0) return Fail("файл конфигурации пуст");
  return root;
}

// What the working copy of a profile holds when it cannot be used: nothing
// (the file is missing) or its damaged bytes.
struct WorkingDamage {
  Error cause;
  std::optional<std::string> bytes;
};

// The working copy's root, or the damage that recovery may repair. A file
// that exists but cannot be read (another program holds it, access is
// denied) is no damage: it may be sound, and for a local profile it holds
// the user's only rules, so it is reported and never replaced.
Result<std::variant<YAML::Node, WorkingDamage>> readWorkingCopy(const fs::path& working) {
  std::error_code ec;
  fs::file_status st = fs::status(working, ec);
  // Not-found is the one stat error treated as damage; any other leaves the file's state unknown,
  // so recovery must not touch it.
  if (ec && !isNotFound(ec)) return Fail(sys::PathError("stat", working, ec));
  if (!fs::exists(st)) {
    return WorkingDamage{Errorf("файл конфигурации не существует: %s", working), std::nullopt};
  }
  Result<std::string> bytes = ReadFileRetrying(working);
  if (!bytes) {
    return Fail(Errorf("не удалось прочитать рабочую конфигурацию: %w", bytes.error()));
  }
  // Bytes that were read but give no usable root stay with the damage so they can be backed up
  // before repair.
  Result<YAML::Node> root = parseUsableRoot(*bytes);
  if (root) return *root;
  return WorkingDamage{root.error(), std::move(*bytes)};
}

// `missingFormat` takes the missing key as its one %s argument; keys are checked in the given
// order and the first absent one is reported.
Status checkFirstItemKeys(const YAML::Node& item, std::initializer_list<const char*> keys,
                          const char* missingFormat) {
  for (const char* key : keys) {
    if (!item[key].IsDefined()) return Fail(Errorf(missingFormat, key));
  }
  return {};
}

Status checkProxies(const YAML::Node& proxies) {
  if (!proxies.IsSequence()) {
    return Fail("критическая ошибка структуры: [proxies] должен быть списком узлов (Array)");
  }
  // An empty list passes, and of a non-empty one only the first item's shape and keys are checked.
  if (proxies.size() == 0) return {};
  const YAML::Node first = proxies[0];
  if (!first.IsMap()) {
    return Fail(
        "критическая ошибка структуры: элементы списка [proxies] должны быть объектами узлов "
        "(Object)");
  }
  return checkFirstItemKeys(
      first, {"name", "type", "server", "port"},
      "семантическая проверка не пройдена: у прокси-узла отсутствует обязательное поле Clash [%s]");
}

// The same checks as checkProxies: a sequence, and a first item that is a map holding name and
// type.
Status checkGroups(const YAML::Node& groups) {
  if (!groups.IsSequence()) {
    return Fail("критическая ошибка структуры: [proxy-groups] должен быть списком групп (Array)");
  }
  if (groups.size() == 0) return {};
  const YAML::Node first = groups[0];
  if (!first.IsMap()) {
    return Fail(
        "критическая ошибка структуры: элементы [proxy-groups] должны быть объектами (Object)");
  }
  return checkFirstItemKeys(
      first, {"name", "type"},
      "семантическая проверка не пройдена: у группы отсутствует обязательное поле [%s]");
}

}  // namespace

// The origin directory lies inside Subscriptions, so creating it creates Subscriptions too;
// index.json sits apart under profiles.
fs::path SubscriptionsDir() { return DataDir() / "Subscriptions"; }
fs::path IndexPath() { return DataDir() / "profiles" / "index.json"; }
fs::path OriginDir() { return SubscriptionsDir() / "origin"; }

Result<std::string> NormalizeProfileID(std::string_view id) {
  std::string_view trimmed = TrimSpace(id);
  // A blank ID, after trimming, means the runtime profile; any other ID must pass ProfileFileID
  // unchanged, though the error quotes it untrimmed.
  if (trimmed.empty() || trimmed == kRuntimeProfileID) return std::string(kRuntimeProfileID);
  if (!ProfileFileID(trimmed)) return Fail(Errorf("недопустимый ID конфигурации: %q", id));
  return std::string(trimmed);
}

Result<std::string> ProfileFileID(std::string_view id) {
  Result<std::string> clean = SanitizeFilename(id);
  // An ID is accepted only when SanitizeFilename returns it unaltered, so an ID it would rewrite
  // is refused rather than mapped to another file.
  if (!clean || *clean != id) return Fail(Errorf("недопустимый ID конфигурации: %q", id));
  return *clean;
}

Result<ProfilePath> ProfilePathByID(std::string_view id) {
  Result<std::string> norm = NormalizeProfileID(id);
  if (!norm) return Fail(norm.error());
  fs::path path = *norm == kRuntimeProfileID ? GetRuntimeConfigPath()
                                             : SubscriptionsDir() / PathFromUtf8(*norm + ".yaml");
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return Fail(sys::PathError("abs", path, ec));
  // A profile's path must fall under Subscriptions after normalising: /d/Subscriptions/7.yaml
  // gives rel 7.yaml and passes, while an empty rel or one starting with .. means outside.
  if (*norm != kRuntimeProfileID) {
    fs::path base = fs::absolute(SubscriptionsDir(), ec).lexically_normal();
    fs::path rel = abs.lexically_normal().lexically_relative(base);
    if (rel.empty() || *rel.begin() == "..") {
      return Fail(Errorf("путь конфигурации выходит за пределы каталога: %s", id));
    }
  }
  return ProfilePath{*norm, abs};
}

Result<ProfilePath> ProfilePathByIDStrict(std::string_view id) {
  Result<ProfilePath> p = ProfilePathByID(id);
  if (!p) return p;
  std::error_code ec;
  fs::file_status st = fs::status(p->path, ec);
  // A missing file is told apart from other stat failures so callers can show a plain
  // does-not-exist message.
  if (isNotFound(ec) || (!ec && !fs::exists(st))) {
    return Fail(Errorf("файл конфигурации не существует: %s", p->path));
  }
  if (ec) return Fail(sys::PathError("stat", p->path, ec));
  return p;
}

Result<fs::path> WorkingConfigPath(std::string_view id) {
  return subscriptionFile(id, ".yaml", SubscriptionsDir());
}

Result<fs::path> OriginConfigPath(std::string_view id) {
  return subscriptionFile(id, ".yaml", OriginDir());
}

// An index entry's type wins; otherwise a blank or runtime ID is runtime and anything else counts
// as local.
std::string resolveConfigType(std::string_view id) {
  if (auto entry = FindSubIndexByID(id)) return entry->type;
  if (id.empty() || id == kRuntimeProfileID) return "runtime";
  return "local";
}

Result<ConfigTextResult> ReadConfigText(std::string_view id) {
  Result<ProfilePath> p = ProfilePathByIDStrict(id);
  if (!p) return Fail(p.error());
  Result<std::string> content = ReadFile(p->path);
  if (!content) return Fail(Errorf("не удалось прочитать файл конфигурации: %w", content.error()));
  // The name is the file name on disk; GetEditableConfigs replaces it with the index name.
  return ConfigTextResult{p->id, PathToUtf8(p->path.filename()), resolveConfigType(p->id),
                          std::move(*content), PathToUtf8(p->path)};
}

Status ValidateConfigText(std::string_view text) {
  // Only syntax and cross-references are checked here, not the proxies and proxy-groups shape that
  // VerifyClashShape demands.
  Result<YAML::Node> doc = ParseYamlMap(text);
  if (!doc) return Fail(Errorf("ошибка синтаксиса YAML: %w", doc.error()));
  if (auto s = ValidateClashReferences(*doc); !s) {
    return Fail(Errorf("ошибка целостности ссылок: %w", s.error()));
  }
  return {};
}

bool IsConfigEditable(std::string_view id) { return ProfilePathByIDStrict(id).has_value(); }

std::vector<ConfigTextResult> GetEditableConfigs() {
  std::vector<ConfigTextResult> out;
  for (const SubIndexItem& item : ListSubIndex()) {
    // Profiles whose file is missing or unreadable are skipped without an error, so the result may
    // be shorter than the index.
    if (!IsConfigEditable(item.id)) continue;
    Result<ConfigTextResult> text = ReadConfigText(item.id);
    if (!text) continue;
    text->name = item.name + ".yaml";
    out.push_back(std::move(*text));
  }
  return out;
}

Status RenameConfig(std::string_view id, std::string name) {
  // An unknown ID changes nothing yet still succeeds, and the index is saved again.
  return UpdateSubIndex([&](std::vector<SubIndexItem>& list) -> Status {
    for (SubIndexItem& item : list) {
      if (item.id == id) {
        item.name = std::move(name);
        break;
      }
    }
    return {};
  });
}

Status SaveSubHeaders(std::string_view id, std::map<std::string, std::string> headers) {
  return UpdateSubIndex([&](std::vector<SubIndexItem>& list) -> Status {
    for (SubIndexItem& item : list) {
      if (item.id == id) {
        item.headers = std::move(headers);
        return {};
      }
    }
    // With an unknown ID the failure leaves the stored list as it was and skips the save.
    return Fail("подписка не найдена");
  });
}

Status DeleteConfig(std::string_view rawID) {
  Result<std::string> id = ProfileFileID(rawID);
  if (!id) return Fail(id.error());
  // The whole removal runs under the rule-storage lock, so it does not interleave with imports,
  // which take the same lock.
  return WithRuleStorageLock([&]() -> Status {
    fs::path working = SubscriptionsDir() / PathFromUtf8(*id + ".yaml");
    std::error_code ec;
    fs::remove(working, ec);
    // Failing to remove the working copy stops here, before companions and the index entry are
    // touched, so the profile stays listed.
    if (ec && !isNotFound(ec)) {
      return Fail(Errorf(
          "не удалось удалить файл конфигурации: возможно, он занят ядром; остановите прокси и "
          "повторите: %v",
          sys::PathError("remove", working, ec)));
    }
    // Companion removals reuse `ec` and ignore its result: a missing or locked companion does not
    // fail the delete.
    for (const fs::path& p : companionFiles(*id)) fs::remove(p, ec);
    // The index entry goes last; an ID not in the index is not an error.
    return UpdateSubIndex([&](std::vector<SubIndexItem>& list) -> Status {
      for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->id == *id) {
          list.erase(it);
          break;
        }
      }
      return {};
    });
  });
}

Result<std::string> ImportLocalConfig(const fs::path& path, std::string name) {
  Result<std::string> bytes = ReadFile(path);
  if (!bytes) return Fail(bytes.error());
  // Every check runs before the lock is taken, so a rejected file never consumes an ID or writes
  // to disk.
  if (auto s = StrictVerifyClashConfig(*bytes); !s) return Fail(s.error());
  if (auto s = ValidateClashReferencesBytes(*bytes); !s) return Fail(s.error());
  std::error_code ec;
  fs::create_directories(OriginDir(), ec);
  // ID choice, both file writes and the index append happen under one lock, which keeps
  // freeProfileID's checks valid until the files exist.
  return WithRuleStorageLock([&]() -> Result<std::string> {
    std::string id = freeProfileID();
    if (auto s = writeProfileCopies(id, *bytes); !s) return Fail(s.error());
    SubIndexItem item;
    item.id = id;
    item.name = std::move(name);
    item.type = "local";
    item.updated = unixSeconds();
    auto append = [&](std::vector<SubIndexItem>& list) -> Status {
      list.push_back(item);
      return {};
    };
    if (auto s = UpdateSubIndex(append); !s) return Fail(s.error());
    return id;
  });
}

Status StrictVerifyClashConfig(std::string_view bytes) {
  Result<YAML::Node> parsed = ParseYamlMap(bytes);
  if (!parsed) {
    // The parser's own error is replaced by a fixed message aimed at a download that returned a
    // web page or other non-YAML text.
    return Fail(
        "не удалось разобрать файл: это не корректный YAML (возможно, скачалась веб-страница, HTML "
        "или мусор)");
  }
  return VerifyClashShape(*parsed);
}

Status VerifyClashShape(const YAML::Node& doc) {
  if (doc.size() == 0) return Fail("формат отклонён: файл конфигурации пуст");
  auto has = [&](const char* key) { return doc[key].IsDefined(); };
  // Any of five keys is enough to pass; only proxies and proxy-groups are then checked in depth,
  // the other three count toward presence alone.
  if (!has("proxies") && !has("Proxy") && !has("proxy-groups") && !has("Proxy Group") &&
      !has("proxy-providers")) {
    return Fail(
        "формат отклонён: не найдены proxies или proxy-groups. Это не стандартный файл подписки "
        "Clash");
  }
  if (has("proxies")) {
    if (auto s = checkProxies(doc["proxies"]); !s) return s;
  }
  if (has("proxy-groups")) {
    if (auto s = checkGroups(doc["proxy-groups"]); !s) return s;
  }
  return {};
}

Result<YAML::Node> ReadYamlRoot(const fs::path& path) {
  Result<std::string> text = ReadFile(path);
  if (!text) return Fail(text.error());
  return ParseYamlMap(*text);
}

Result<YAML::Node> ReadWorkingRootWithRecovery(std::string_view id) {
  Result<fs::path> working = WorkingConfigPath(id);
  if (!working) return Fail(working.error());
  auto read = readWorkingCopy(*working);
  if (!read) return Fail(read.error());
  // A sound working copy is returned without touching origin.
  if (auto* root = std::get_if<YAML::Node>(&*read)) return *root;
  const WorkingDamage& damage = std::get<WorkingDamage>(*read);
  Result<fs::path> origin = OriginConfigPath(id);
  // Without a valid origin path, the working copy's own damage is the error reported.
  if (!origin) return Fail(damage.cause);
  Result<std::string> bytes = ReadFile(*origin);
  // A failed origin read is folded into originRoot so that one branch reports both causes.
  Result<YAML::Node> originRoot =
      bytes ? parseUsableRoot(*bytes) : Result<YAML::Node>(Fail(bytes.error()));
  // If origin is unusable too, nothing is written and the working copy stays as it was.
  if (!originRoot) {
    return Fail(Errorf(
        "рабочая конфигурация повреждена, и восстановить её из origin не удалось: working=%v "
        "origin=%v",
        damage.cause, originRoot.error()));
  }
  // Damage may be a hand edit the parser refuses (saved in another encoding,
  // say): its bytes are kept before the origin copy replaces them.
  if (damage.bytes) {
    fs::path backup = *working;
    backup += ".corrupt.bak";
    if (auto s = WriteFileAtomic(backup, *damage.bytes, kFileMode); !s) {
      return Fail(Errorf(
          "рабочая конфигурация повреждена, а её копию %s сохранить не удалось; восстановление "
          "из origin отменено: %w",
          backup, s.error()));
    }
  }
  // The origin bytes overwrite the working copy while the origin file is left as is; when the
  // working copy was missing, this creates it.
  if (auto s = WriteFileAtomic(*working, *bytes, kFileMode); !s) {
    return Fail(Errorf("не удалось восстановить working из origin: %w", s.error()));
  }
  return originRoot;
}

}  // namespace tev::clash
