// Replacing the runtime core with the core shipped in the seed, crash-safe.
//
// The transaction stages a verified copy of the seed core next to the
// runtime core, writes a journal (<core>.seed-transaction.json: the old and
// new hashes and whether there was an old core), moves the old core to
// <core>.seed-backup, renames the staged copy into place, verifies it and
// records it in asset-state.json. Any failure after the journal restores
// the previous core (or its absence); a crash is repaired from the journal
// by the next run. The result is always the new core or the previous state.
//
// A runtime core the user put there (its hash not recorded as copied from
// the seed) is never replaced without `force`; a recorded seed copy is
// replaced only by a newer stable version.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/runtimeassets/store.h"

namespace tev::runtimeassets {

using CoreValidator = std::function<Status(const std::filesystem::path&)>;

struct StockPlan {
  std::filesystem::path seedCore;
  // The live core, or the stock core kept while the smart core is active.
  std::filesystem::path runtimeCore;
  std::optional<SeedAssetMeta> manifest;  // the seed manifest's entry for the core
  AssetState* state = nullptr;            // updated in place
  CoreValidator validate;                 // extra checks of a candidate core
  std::function<Status(const AssetState&)> saveState;
  bool force = false;
};

struct StockOutcome {
  bool changed = false;
  std::string message;  // why nothing changed, or what was installed
};

// Runs the transaction under the caller's core-probe lock.
Result<StockOutcome> ReconcileStock(const Context& ctx, const StockPlan& plan);

// Builds the plan from the seed catalog and asset-state.json and runs it.
Result<StockOutcome> reconcileBundledStock(const Context& ctx,
                                           const std::filesystem::path& runtimeCorePath,
                                           const CoreValidator& validate, bool force);
// The same with `force` set: the user's explicit repair.
Result<StockOutcome> RepairBundledStock(const Context& ctx,
                                        const std::filesystem::path& runtimeCorePath,
                                        const CoreValidator& validate);

namespace detail {
// Called with the name of each step boundary of the commit ("before-journal",
// "after-journal", "after-backup", "after-rename", "before-state-save",
// "after-state-save"), so
// that a test can end the process exactly there.
void SetStockStepHookForTests(std::function<void(std::string_view step)> hook);
}  // namespace detail

}  // namespace tev::runtimeassets
