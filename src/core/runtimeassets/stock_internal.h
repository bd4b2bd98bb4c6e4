// The stock transaction's journal and its recovery, shared by stock.cpp and
// stock_journal.cpp.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/runtimeassets/stock.h"

namespace tev::runtimeassets::detail {

struct StockJournal {
  std::string oldHash;  // the runtime core before the replacement; empty if none
  std::string newHash;  // lower-case, from the manifest
  bool hadOld = false;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(StockJournal, oldHash, newHash, hadOld)

// Compact JSON, written atomically with mode 0600.
Status WriteJournal(const std::filesystem::path& core, const StockJournal& j);

// The hash of the file at `path`; nothing when it does not exist, an error
// when it exists but is no regular file or cannot be read.
Result<std::optional<std::string>> HashIfPresent(const std::filesystem::path& path);

// Puts back the state before the transaction described by `j`.
Status RollBack(const std::filesystem::path& core, const StockJournal& j);
// Deletes the backup (absence is fine) and then the journal.
Status ClearTransaction(const std::filesystem::path& core);

// Step 1: finishes or rolls back a transaction a crash interrupted. Needs
// only the journal beside `core` and the asset state, not the seed.
Status RecoverInterrupted(const std::filesystem::path& core, const AssetState& state);

// Runs the test hook, if any, for a step boundary.
void StockStep(std::string_view step);

}  // namespace tev::runtimeassets::detail
