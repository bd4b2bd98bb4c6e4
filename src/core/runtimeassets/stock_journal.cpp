/*
 * Keeps the stock replacement's journal and backup beside the core, and completes or undoes a
 * replacement a crash interrupted. Both paths are the core path plus a fixed suffix.
 * RecoverInterrupted treats a run as completed only when the runtime core and its state record
 * both carry the new hash; otherwise it calls RollBack. Either way, ClearTransaction then removes
 * the backup and the journal.
 */
#include <system_error>

#include "base/format.h"
#include "base/text.h"
#include "core/runtimeassets/internal.h"
#include "core/runtimeassets/stock_internal.h"
#include "core/sys/error_text.h"
#include "core/sys/file.h"
#include "core/utils/files.h"

namespace tev::runtimeassets::detail {
namespace fs = std::filesystem;

namespace {

std::mutex hookMu;  // guards stepHook; taken alone
std::function<void(std::string_view)> stepHook;

fs::path withSuffix(const fs::path& p, std::string_view suffix) {
  fs::path out = p;
  out += PathFromUtf8(suffix);
  return out;
}

}  // namespace

fs::path JournalPath(const fs::path& core) { return withSuffix(core, ".seed-transaction.json"); }

fs::path BackupPath(const fs::path& core) { return withSuffix(core, ".seed-backup"); }

bool JournalPending(const fs::path& core) {
  std::error_code ec;
  bool present = fs::exists(JournalPath(core), ec);
  // A failed check counts as pending, so an unreadable folder is not mistaken for one without a
  // journal.
  return present || ec;
}

void SetStockStepHookForTests(std::function<void(std::string_view)> hook) {
  std::lock_guard lock(hookMu);
  stepHook = std::move(hook);
}

void StockStep(std::string_view step) {
  // The hook is copied under the lock and called outside it, so a hook may replace itself or never
  // return without leaving hookMu held.
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(hookMu);
    hook = stepHook;
  }
  if (hook) hook(step);
}

Status WriteJournal(const fs::path& core, const StockJournal& j) {
  return WriteFileAtomic(JournalPath(core), nlohmann::json(j).dump(), 0600);
}

Result<std::optional<std::string>> HashIfPresent(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so any symlink is refused as not a regular file. Only a
  // missing path yields an empty result.
  fs::file_status st = fs::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Fail(Errorf("stat %s: %s", path, sys::ErrorText(ec)));
  }
  if (!fs::exists(st)) return std::optional<std::string>();
  if (!fs::is_regular_file(st)) return Fail("runtime не является обычным файлом");
  auto h = FileSHA256(path);
  if (!h) return Fail(h.error());
  return std::optional<std::string>(*h);
}

Status RollBack(const fs::path& core, const StockJournal& j) {
  auto current = HashIfPresent(core);
  if (!current) return Fail(current.error());
  // Without an old core: nothing in place means done, a file with the new hash is removed, and
  // anything else is refused.
  if (!j.hadOld) {
    if (!*current) return {};
    if (**current != j.newHash) return Fail("неизвестный runtime после прерывания");
    std::error_code ec;
    fs::remove(core, ec);
    if (ec) return Fail(Errorf("remove %s: %s", core, sys::ErrorText(ec)));
    return {};
  }
  // With an old core: the old hash in place means done, and a third hash is refused. An absent
  // core, or one with the new hash, is restored from a backup that must carry the old hash.
  if (*current && **current == j.oldHash) return {};
  if (*current && **current != j.newHash) {
    return Fail("runtime изменён вне транзакции; восстановление отложено");
  }
  fs::path backup = BackupPath(core);
  auto saved = HashIfPresent(backup);
  if (!saved || !*saved || **saved != j.oldHash) {
    return Fail("резервная копия транзакции недоступна");
  }
  // One rename replaces the new core by the old one, so that no moment
  // passes without a core in place.
  return sys::ReplaceFile(backup, core);
}

Status ClearTransaction(const fs::path& core) {
  std::error_code ec;
  // The backup goes first and the journal last, so a crash in between never leaves a backup
  // without its journal, which ReconcileStock refuses.
  fs::remove(BackupPath(core), ec);
  if (ec) return Fail(Errorf("remove %s: %s", BackupPath(core), sys::ErrorText(ec)));
  fs::remove(JournalPath(core), ec);
  if (ec) return Fail(Errorf("remove %s: %s", JournalPath(core), sys::ErrorText(ec)));
  return {};
}

Status RecoverInterrupted(const fs::path& core, const AssetState& state) {
  auto text = ReadFile(JournalPath(core));
  if (!text) {
    std::error_code ec;
    if (!fs::exists(JournalPath(core), ec) && !ec) return {};
    return Fail(text.error());
  }
  StockJournal j;
  try {
    j = nlohmann::json::parse(*text).get<StockJournal>();
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("повреждён журнал: %w", Error(e.what())));
  }
  auto current = HashIfPresent(core);
  std::string name = PathToUtf8(core.filename());
  auto rec = state.copiedAssets.find(name);
  // The new core in place without its state record still counts as not completed and is rolled
  // back, as does a failure to hash the core.
  bool completed = current && *current && **current == j.newHash &&
                   rec != state.copiedAssets.end() && EqualFoldASCII(rec->second.sha256, j.newHash);
  if (!completed) {
    if (auto s = RollBack(core, j); !s)
      return Fail(Errorf("восстановление отложено: %w", s.error()));
    Diagf("прерванная замена ядра отменена, прежнее состояние восстановлено: %s", core);
  }
  return ClearTransaction(core);
}

}  // namespace tev::runtimeassets::detail
