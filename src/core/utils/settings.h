// The settings store: one JSON value per setting name, kept in the Settings
// folder of the data directory as "user_<name>.json" (what the user saved)
// and "default_<name>.json" (the defaults last used).
//
// Loading never fails. The user file wins when it decodes; keys it lacks keep
// the caller's defaults and keys the type does not know are dropped, and the
// normalised value is written back. A damaged user file is left untouched
// until the next save. Every load and save of every setting is serialised by
// one process-wide lock, which is always the innermost lock a caller holds.
//
// A value type needs the usual nlohmann/json mapping (to_json/from_json).
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/format.h"

namespace tev {

namespace detail {
// Tries to decode `merged` (the file's JSON laid over the defaults) into the
// caller's type; returns the value encoded again, or nothing when it does not fit.
using SettingDecoder = std::function<std::optional<nlohmann::json>(const nlohmann::json& merged)>;
void LoadSettingJson(std::string_view name, const nlohmann::json& defaults,
                     const SettingDecoder& decode);
Status SaveSettingJson(std::string_view name, const nlohmann::json& value);
}  // namespace detail

template <typename T>
T LoadSetting(std::string_view name, const T& defaults) {
  T result = defaults;
  nlohmann::json encodedDefaults = defaults;
  detail::LoadSettingJson(name, encodedDefaults, [&](const nlohmann::json& merged) {
    std::optional<nlohmann::json> encoded;
    try {
      T decoded = merged.get<T>();
      encoded = nlohmann::json(decoded);
      result = std::move(decoded);
    } catch (const nlohmann::json::exception&) {
      encoded.reset();
    }
    return encoded;
  });
  return result;
}

// Saves `value` as the user's setting. A null value (an empty optional or
// pointer) fails with "setting %q cannot be nil"; a name that is not a plain
// file name fails without touching anything.
template <typename T>
Status SaveSetting(std::string_view name, const T& value);

template <typename T>
Status SaveSetting(std::string_view name, const std::optional<T>& value) {
  if (!value) return detail::SaveSettingJson(name, nullptr);
  return SaveSetting(name, *value);
}

template <typename T>
Status SaveSetting(std::string_view name, const T* value) {
  if (!value) return detail::SaveSettingJson(name, nullptr);
  return SaveSetting(name, *value);
}

template <typename T>
Status SaveSetting(std::string_view name, const T& value) {
  nlohmann::json encoded;
  try {
    encoded = value;
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("json: %s", e.what()));
  }
  return detail::SaveSettingJson(name, encoded);
}

}  // namespace tev
