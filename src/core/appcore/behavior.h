// The user's preferences (AppBehavior) and their store.
//
// The record is the "behavior" setting of the settings store
// (Settings/user_behavior.json). Every load and every save normalises it:
// empty texts and out-of-range numbers take their defaults; nothing else is
// validated.
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/shared_mutex.h"

namespace tev::appcore {

// Latest-release downloads of the geodata files.
inline constexpr const char* kDefaultGeoIpLink =
    "https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/geoip.metadb";
inline constexpr const char* kDefaultGeoSiteLink =
    "https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/geosite.dat";
inline constexpr const char* kDefaultMmdbLink =
    "https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/country.mmdb";
inline constexpr const char* kDefaultAsnLink =
    "https://github.com/xishang0128/geoip/releases/download/latest/GeoLite2-ASN.mmdb";

struct AppBehavior {
  bool silentStart = false;
  bool closeToTray = true;
  bool colorDelay = false;
  bool delayRetention = true;
  std::string delayRetentionTime = "long";  // "5", "10", "30" (seconds) or "long"
  std::string logLevel = "error";           // the core's
  std::string appLogLevel = "info";         // the application's own
  bool hideLogs = false;
  std::string subUA = "clash-verge";
  std::string activeConfig;
  std::string activeMode = "rule";  // "rule", "global" or "direct"
  std::string geoIpLink = kDefaultGeoIpLink;
  std::string geoSiteLink = kDefaultGeoSiteLink;
  std::string mmdbLink = kDefaultMmdbLink;
  std::string asnLink = kDefaultAsnLink;
  bool autoUpdate = true;
  std::string updateMethod = "startup";  // or "scheduled"
  std::int64_t updateInterval = 1;       // days
  std::int64_t lastUpdateCheck = 0;      // Unix seconds
  bool autoDelayTest = false;
  std::int64_t autoDelayTestInterval = 60;  // minutes
  bool proxyTrafficOnly = false;
  bool startupWithOS = false;
  bool restoreOnStartup = false;
  bool longConnectionProtection = true;
  bool deferRestartWhenActive = true;
  std::int64_t longConnectionMinSeconds = 60;

  bool operator==(const AppBehavior&) const = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(AppBehavior, silentStart, closeToTray, colorDelay,
                                   delayRetention, delayRetentionTime, logLevel, appLogLevel,
                                   hideLogs, subUA, activeConfig, activeMode, geoIpLink,
                                   geoSiteLink, mmdbLink, asnLink, autoUpdate, updateMethod,
                                   updateInterval, lastUpdateCheck, autoDelayTest,
                                   autoDelayTestInterval, proxyTrafficOnly, startupWithOS,
                                   restoreOnStartup, longConnectionProtection,
                                   deferRestartWhenActive, longConnectionMinSeconds)

void NormalizeBehavior(AppBehavior& b);

class BehaviorStore {
 public:
  BehaviorStore() = default;
  BehaviorStore(const BehaviorStore&) = delete;
  BehaviorStore& operator=(const BehaviorStore&) = delete;

  // Moves a behavior.json left in the data directory's root by older
  // versions into Settings (or deletes it when Settings already has one),
  // then loads.
  void Open();
  // Reads the setting over the defaults and normalises it.
  void Load();
  AppBehavior Get() const;
  // Normalises `b`, caches it, and saves it; the cache keeps the new value
  // even when the save fails.
  Status SetAndSave(AppBehavior b);
  // Replaces only the selected profile and saves the record as it is.
  Status SetActiveConfig(const std::string& id);

 private:
  Status save(const AppBehavior& b);

  // Lock order: saveMu_ before mu_. mu_ guards the cache and is never held
  // across I/O; saveMu_ keeps each cache update and its file write together,
  // so that the file always ends with the value the cache holds.
  std::mutex saveMu_;
  mutable SharedMutex mu_;
  AppBehavior cached_;
};

}  // namespace tev::appcore
