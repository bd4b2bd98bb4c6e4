#include "core/utils/settings.h"

#include <mutex>

#include "core/utils/files.h"
#include "core/utils/paths.h"

namespace tev {
namespace detail {
namespace {

std::mutex& storeMu() {
  static std::mutex mu;
  return mu;
}

std::filesystem::path settingPath(std::string_view kind, std::string_view name) {
  return DataDir() / "Settings" / (std::string(kind) + "_" + std::string(name) + ".json");
}

std::string encode(const nlohmann::json& value) {
  // Invalid UTF-8 becomes U+FFFD instead of failing the write.
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Lays `file` over `base` the way decoding into an existing value does:
// objects merge key by key at every depth, nulls leave the base as it is,
// anything else replaces.
void overlay(nlohmann::json& base, const nlohmann::json& file) {
  if (file.is_null()) return;
  if (!base.is_object() || !file.is_object()) {
    base = file;
    return;
  }
  for (const auto& [key, value] : file.items()) {
    auto it = base.find(key);
    if (it == base.end()) {
      if (!value.is_null()) base[key] = value;
    } else {
      overlay(*it, value);
    }
  }
}

// Reads the file at `path` and decodes it over the defaults; on success the
// normalised value is written back (a failed write is ignored).
bool loadFrom(const std::filesystem::path& path, const nlohmann::json& defaults,
              const SettingDecoder& decode) {
  auto text = ReadFile(path);
  if (!text) return false;
  nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, false);
  if (parsed.is_discarded()) return false;
  nlohmann::json merged = defaults;
  overlay(merged, parsed);
  std::optional<nlohmann::json> normalised = decode(merged);
  if (!normalised) return false;
  (void)WriteFileAtomic(path, encode(*normalised), kFileMode);
  return true;
}

}  // namespace

void LoadSettingJson(std::string_view name, const nlohmann::json& defaults,
                     const SettingDecoder& decode) {
  std::lock_guard lock(storeMu());
  if (loadFrom(settingPath("user", name), defaults, decode)) return;
  if (loadFrom(settingPath("default", name), defaults, decode)) return;
  (void)WriteFileAtomic(settingPath("default", name), encode(defaults), kFileMode);
}

Status SaveSettingJson(std::string_view name, const nlohmann::json& value) {
  std::lock_guard lock(storeMu());
  if (value.is_null()) return Fail(Errorf("setting %q cannot be nil", name));
  auto clean = SanitizeFilename(name);
  if (!clean) return Fail(clean.error());
  if (*clean != name) return Fail(Errorf("недопустимое имя файла настроек: %q", name));
  return WriteFileAtomic(settingPath("user", name), encode(value), kFileMode);
}

}  // namespace detail
}  // namespace tev
