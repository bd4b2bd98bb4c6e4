// The overlay file of a subscription: Subscriptions/<id>_overlay.json,
// compact JSON {"add": [...], "delete": [...]}.
#include <system_error>

#include "base/format.h"
#include "base/text.h"
#include "core/clash/internal.h"
#include "core/clash/profiles.h"
#include "core/clash/rules.h"
#include "core/sys/error_text.h"
#include "core/utils/files.h"

namespace tev::clash {
namespace fs = std::filesystem;
namespace {

using json = nlohmann::json;

// An absent or null key leaves `out` untouched. get_to throws a json type error for a non-array or
// a non-string item, and decodeOverlay catches it.
void readList(const json& doc, const char* key, std::vector<std::string>& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return;
  it->get_to(out);
}

// The text "null" decodes to an empty overlay. Empty text, malformed JSON and wrong types all
// become errors carrying the library's message.
Result<RuleOverlay> decodeOverlay(const std::string& text) {
  try {
    json doc = json::parse(text);
    RuleOverlay overlay;
    if (doc.is_null()) return overlay;
    if (!doc.is_object()) return Fail(Errorf("expected an object, got %s", doc.type_name()));
    readList(doc, "add", overlay.add);
    readList(doc, "delete", overlay.del);
    return overlay;
  } catch (const json::exception& e) {
    return Fail(Errorf("%s", e.what()));
  }
}

// Keeps the damaged bytes beside the file, so that nothing the user wrote is
// lost when the overlay is replaced later.
Error damagedOverlay(const fs::path& path, const std::string& bytes, const Error& cause) {
  fs::path backup = path;
  backup += ".corrupt.bak";
  // Both messages wrap the decode error with %w, so callers can still match its cause.
  if (auto s = WriteFileAtomic(backup, bytes, kFileMode); !s) {
    return Errorf(
        "overlay-конфигурация правил повреждена, резервную копию %s.corrupt.bak сохранить не "
        "удалось (%v): %w",
        path, s.error(), cause);
  }
  return Errorf(
      "overlay-конфигурация правил повреждена, резервная копия сохранена как %s.corrupt.bak: %w",
      path, cause);
}

}  // namespace

// ProfileFileID refuses IDs that are not plain file names, so "../6" never reaches profile 6's
// overlay.
Result<fs::path> RuleOverlayPath(std::string_view id) {
  Result<std::string> name = ProfileFileID(id);
  if (!name) return Fail(name.error());
  return SubscriptionsDir() / PathFromUtf8(*name + "_overlay.json");
}

Result<RuleOverlay> LoadRuleOverlay(std::string_view id) {
  Result<fs::path> path = RuleOverlayPath(id);
  if (!path) return Fail(path.error());
  std::error_code ec;
  // A missing overlay means no additions or deletions, not an error. Any other failure of the
  // existence check is returned.
  if (!fs::exists(*path, ec)) {
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return Fail(Errorf("stat %s: %s", *path, sys::ErrorText(ec)));
    }
    return RuleOverlay{};
  }
  Result<std::string> bytes = ReadFile(*path);
  if (!bytes) return Fail(bytes.error());
  Result<RuleOverlay> overlay = decodeOverlay(*bytes);
  // A damaged overlay stays an error rather than becoming an empty overlay, and each load that
  // fails rewrites the backup.
  if (!overlay) return Fail(damagedOverlay(*path, *bytes, overlay.error()));
  return overlay;
}

Status SaveRuleOverlay(std::string_view id, const std::vector<std::string>& add,
                       const std::vector<std::string>& del) {
  Result<fs::path> path = RuleOverlayPath(id);
  if (!path) return Fail(path.error());
  // Both keys are always written, even when empty. dump(-1) gives compact JSON, and the replace
  // handler substitutes invalid UTF-8 instead of throwing.
  json doc = {{"add", add}, {"delete", del}};
  return WriteFileAtomic(*path, doc.dump(-1, ' ', false, json::error_handler_t::replace),
                         kFileMode);
}

// Leaves an existing file alone, even a damaged one. Only a missing overlay is created as
// {"add":[],"delete":[]}.
Status EnsureEmptyOverlay(std::string_view id) {
  Result<fs::path> path = RuleOverlayPath(id);
  if (!path) return Fail(path.error());
  std::error_code ec;
  if (fs::exists(*path, ec)) return {};
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Fail(Errorf("stat %s: %s", *path, sys::ErrorText(ec)));
  }
  return SaveRuleOverlay(id, {}, {});
}

}  // namespace tev::clash
