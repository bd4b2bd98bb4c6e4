// Keeping the runtime set usable: its status, the repair from the seed, and
// the move of assets left by older layouts.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/runtimeassets/assets.h"

namespace tev::runtimeassets {

// The health of every runtime copy, with the four folders.
RuntimeAssetStatus GetStatus(const Context& ctx);

// Reasons of a repair: "force" copies every selected seed file,
// "missing-only" only where the runtime copy is absent, "invalid" where it
// is absent or unusable. Any other reason copies nothing.
inline constexpr std::string_view kReasonForce = "force";
inline constexpr std::string_view kReasonMissingOnly = "missing-only";
inline constexpr std::string_view kReasonInvalid = "invalid";

// Copies seed files into core/bin for the selected assets (the core, Wintun,
// the four data files). A file the user replaced by hand is kept when a new
// seed arrives. Per-file failures are collected and joined with "; "; one
// failure does not stop the other copies.
Status RepairFromSeed(const Context& ctx, bool wantCore, bool wantWintun, bool wantData,
                      std::string_view reason);

struct EnsureReadyResult {
  RuntimeAssetStatus status;
  std::optional<Error> error;
};
// Repairs from the seed when a required asset is not ready (or the reason
// is "force") and reports the status afterwards; a required core or Wintun
// that is still not ready is an error.
EnsureReadyResult EnsureReady(const Context& ctx, bool requireCore, bool requireWintun,
                              bool requireData, std::string_view reason);

// One status from several: later non-empty folders and later asset entries
// win; the core and Wintun are ready if any entry says so.
RuntimeAssetStatus MergeStatus(const std::vector<RuntimeAssetStatus>& statuses);

// Moves the six asset files left in AppDir/core/bin, the legacy data
// folder's core/bin or DataDir itself into DataDir/core/bin. A leftover
// core or Wintun that differs from the runtime copy is kept in
// DataDir/backups/legacy-migrate/<YYYYMMDDHHMMSS>/.
Status MigrateLegacyAssets();

}  // namespace tev::runtimeassets
