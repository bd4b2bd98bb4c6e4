// The profile store: the index of the user's profiles (subscriptions and
// imported files) and the files of each profile below DataDir():
//
//   profiles/index.json                  the index, a JSON array of SubIndexItem
//   Subscriptions/<id>.yaml              working copy: what the core and the editor use
//   Subscriptions/origin/<id>.yaml       origin copy: the text as downloaded or imported
//   Subscriptions/<id>_overlay.json ...  rule files of rules.h
//
// The pseudo-profile "config.yaml" is the runtime configuration itself.
//
// Locks, outermost first: the rule-storage lock of rules.h, then the index
// file lock (serialises writes of index.json), then the index list lock (a
// reader/writer lock over the list in memory). Nothing here takes the
// rule-storage lock while holding an index lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tev::clash {

struct SubIndexItem {
  std::string id;     // decimal Unix milliseconds at creation unless given; the file base name
  std::string name;   // display name
  std::string title;  // announced by the subscription server
  std::string url;    // empty for local profiles
  std::string type;   // "remote" or "local"
  std::int64_t upload = 0;
  std::int64_t download = 0;
  std::int64_t total = 0;
  std::int64_t expire = 0;   // Unix seconds, 0 if none
  std::int64_t updated = 0;  // Unix seconds of the last download or the import
  std::vector<std::string> fallbackUrls;
  std::map<std::string, std::string> headers;
  std::string webPageUrl;
  bool convert = false;
  bool operator==(const SubIndexItem&) const = default;
};
// Empty title, fallbackUrls, headers, webPageUrl and a false convert are
// left out; decoding refuses values of the wrong type.
void to_json(nlohmann::json& j, const SubIndexItem& item);
void from_json(const nlohmann::json& j, SubIndexItem& item);

struct ConfigTextResult {
  std::string id;
  std::string name;
  std::string type;
  std::string content;
  std::string path;
  bool operator==(const ConfigTextResult&) const = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ConfigTextResult, id, name, type, content, path)

// The ID of the runtime configuration.
inline constexpr std::string_view kRuntimeProfileID = "config.yaml";

// --- the index -------------------------------------------------------------

// Replaces the list in memory with profiles/index.json. A missing file gives
// an empty list. A file that does not decode is kept as
// index.json.corrupt.bak (so that a later save cannot destroy the only copy),
// the list stays as it was and the error is returned. A file that exists
// but cannot be read (after brief retries), or a damaged one whose copy
// cannot be written, leaves the list as it was, returns the error, and makes
// every save fail until a load succeeds.
Status LoadIndex();
// Writes the list to profiles/index.json atomically (mode 0644).
Status SaveIndex();
std::vector<SubIndexItem> ListSubIndex();
std::optional<SubIndexItem> FindSubIndexByID(std::string_view id);
Status ReplaceSubIndex(std::vector<SubIndexItem> list);
// Hands `fn` a copy of the list under the list lock; when `fn` succeeds the
// copy becomes the list and is saved. An error of `fn` is returned unsaved.
Status UpdateSubIndex(const std::function<Status(std::vector<SubIndexItem>&)>& fn);

// --- paths -----------------------------------------------------------------

std::filesystem::path SubscriptionsDir();
std::filesystem::path IndexPath();
std::filesystem::path OriginDir();

// Trimmed; empty or "config.yaml" gives "config.yaml"; otherwise the ID must
// be a plain file name already ("недопустимый ID конфигурации: %q").
Result<std::string> NormalizeProfileID(std::string_view id);
// The ID as the base name of a profile's files: it must be a plain file
// name already, one that SanitizeFilename leaves as it is, else
// "недопустимый ID конфигурации: %q". Every function here that reaches a
// profile's files by its ID goes through this, so that "x/6" or "../6"
// never stands for profile 6.
Result<std::string> ProfileFileID(std::string_view id);

struct ProfilePath {
  std::string id;  // normalised
  std::filesystem::path path;
};
// "config.yaml" is the runtime configuration; any other ID Subscriptions/<id>.yaml.
Result<ProfilePath> ProfilePathByID(std::string_view id);
// The same, and the file must exist.
Result<ProfilePath> ProfilePathByIDStrict(std::string_view id);
// Subscriptions/<id>.yaml and Subscriptions/origin/<id>.yaml (ProfileFileID).
Result<std::filesystem::path> WorkingConfigPath(std::string_view id);
Result<std::filesystem::path> OriginConfigPath(std::string_view id);

// --- profile texts ---------------------------------------------------------

Result<ConfigTextResult> ReadConfigText(std::string_view id);
// The index entry's type; "runtime" for "config.yaml" or ""; else "local".
std::string resolveConfigType(std::string_view id);
// Parses as a YAML mapping and runs the reference check of rules.h.
Status ValidateConfigText(std::string_view text);
bool IsConfigEditable(std::string_view id);
// Each index entry, in order, that can be read, named "<entry name>.yaml".
std::vector<ConfigTextResult> GetEditableConfigs();

Status RenameConfig(std::string_view id, std::string name);
Status SaveSubHeaders(std::string_view id, std::map<std::string, std::string> headers);
// Removes the profile's files (its application-routing file stays) and its
// index entry.
Status DeleteConfig(std::string_view id);
// Imports a local Clash file as a new profile; returns its ID. A file that
// fails the shape or reference check leaves nothing behind.
Result<std::string> ImportLocalConfig(const std::filesystem::path& path, std::string name);

// The shape check for anything that claims to be a Clash profile.
Status StrictVerifyClashConfig(std::string_view bytes);
// The same check on a document already parsed as a mapping.
Status VerifyClashShape(const YAML::Node& doc);

// Reads and parses a YAML file whose root is a mapping.
Result<YAML::Node> ReadYamlRoot(const std::filesystem::path& path);
// The working copy of `id`; when it is missing, does not parse or is empty,
// the origin copy replaces it on disk and is returned instead, after the
// damaged bytes are kept as <id>.yaml.corrupt.bak (no copy, no replacement).
// A working copy that exists but cannot be read, even after brief retries,
// is reported and left alone: it may well be sound.
// Callers hold the rule-storage lock.
Result<YAML::Node> ReadWorkingRootWithRecovery(std::string_view id);

}  // namespace tev::clash
