// Helpers shared by the files of the runtimeassets module; not part of its
// interface.
#pragma once

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"

namespace tev::runtimeassets::detail {

// <core>.seed-transaction.json, the stock transaction's journal.
std::filesystem::path JournalPath(const std::filesystem::path& core);
// <core>.seed-backup, the displaced runtime core during the transaction.
std::filesystem::path BackupPath(const std::filesystem::path& core);
// Whether the journal of an unfinished stock transaction lies beside `core`
// (true too when that cannot be told).
bool JournalPending(const std::filesystem::path& core);

// ProbeCoreVersion for a file whose hash the caller has just computed.
Result<std::string> ProbeWithHash(const Context& ctx, const std::filesystem::path& executable,
                                  std::string_view sha256);

// Serialises the operations that copy into core/bin and rewrite
// asset-state.json (seed repair, the bundled stock reconcile, the legacy
// move): the safe copy uses a fixed temporary name, and the state file is
// read, changed and written whole. Taken inside the caller's core-probe
// lock, never around it; the version probe's lock is taken inside it.
std::mutex& AssetLock();

// The "[runtimeassets]" diagnostics go to standard error, not to the
// application log the user sees.
template <typename... Args>
void Diagf(std::string_view format, const Args&... args) {
  std::string line = "[runtimeassets] " + Sprintf(format, args...) + "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace tev::runtimeassets::detail
