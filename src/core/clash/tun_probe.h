// Whether the installed core accepts the TUN stack "mips", asked by running
// the core's configuration test (-t) on small generated configurations, and
// the checks built on that answer: TUN settings before they are saved, a new
// core file before it replaces the installed one, and a switch between the
// stock and the smart core.
//
// The core-probe lock serialises everything that runs or replaces the core
// executable outside the core's own start: this probe, the version query,
// and the preparing, committing and switching of core files. A runtime build
// takes it inside the build lock (for a "mips" stack); the probe's cache
// lock is taken inside it. Code holding it must not start a build.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "core/clash/runtime_settings.h"

namespace tev::clash {

struct TunCapabilities {
  std::string status;  // "supported", "unsupported" or "unknown"
  std::string reason;  // for the user
  bool operator==(const TunCapabilities&) const = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(TunCapabilities, status, reason)

// The limit of one test run of the core.
inline constexpr std::chrono::seconds kTunProbeLimit{3};

// The core-probe lock (see above).
std::mutex& CoreProbeLock();

// Probes the installed core (runtimeassets::RuntimeCorePath) under the
// core-probe lock.
TunCapabilities GetTunCapabilities();

// Before a TUN setting is saved; a null record is refused.
Status ValidateTunConfig(const TunConfig* config);
// Before `newExecutable` replaces the installed core while "mips" is chosen.
Status validateReplacementTun(const Context& ctx, const std::filesystem::path& newExecutable);
// Before switching between the stock and the smart core.
Status CheckSmartCoreSwitch();

}  // namespace tev::clash
