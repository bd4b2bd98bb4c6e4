// The events the backend sends to the page, by name. The page's side of this
// table is frontend/src/bridge/events.ts; a test keeps the two equal.
#pragma once

#include <array>
#include <string_view>

namespace tev::app {

// Every plain event name, in alphabetical order.
inline constexpr std::array<std::string_view, 35> kEventNames = {
    "app-state-sync",
    "app-update-available",
    "app-update-busy",
    "app-update-check-start",
    "app-update-downloaded",
    "app-update-error",
    "app-update-none",
    "app-update-progress",
    "app-update-start",
    "clash-exited",
    "component-update-tasks-sync",
    "config-changed",
    "config-file-saved",
    "connections-update",
    "core-restarted",
    "core-update-available",
    "core-update-none",
    "core-version-updated",
    "delay-cache-clear",
    "geo-update-active-sync",
    "geo-update-all-error",
    "geo-update-all-start",
    "geo-update-all-success",
    "log-message",
    "notify-error",
    "notify-success",
    "proxy-delay-update",
    "proxy-state-sync",
    "proxy-test-finished",
    "proxy-test-start",
    "runtime-assets-status",
    "startup-task-check-warning",
    "traffic-data",
    "traffic-stat-mode-changed",
    "wintun-version-updated",
};

// Background tasks report "<task>-start", "-success", "-cancelled" and "-error".
inline constexpr std::array<std::string_view, 5> kTaskNames = {
    "subs-update", "core-update-check", "app-update-flow", "driver-install", "core-update"};
inline constexpr std::array<std::string_view, 4> kTaskSuffixes = {"-start", "-success",
                                                                  "-cancelled", "-error"};

// Geodata updates report "geo-update-<key>-start", "-success", "-cancelled",
// "-busy" and "-error".
inline constexpr std::array<std::string_view, 4> kGeoKeys = {"geoip", "geosite", "mmdb", "asn"};
inline constexpr std::array<std::string_view, 5> kGeoSuffixes = {"-start", "-success", "-cancelled",
                                                                 "-busy", "-error"};

// True for a name of the table or of one of the two families.
bool IsKnownEvent(std::string_view name);

}  // namespace tev::app
