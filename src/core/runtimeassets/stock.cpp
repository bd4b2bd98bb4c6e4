#include "core/runtimeassets/stock.h"

#include <sodium.h>

#include <random>
#include <system_error>

#include "base/format.h"
#include "base/text.h"
#include "core/runtimeassets/internal.h"
#include "core/runtimeassets/stock_internal.h"
#include "core/sys/error_text.h"
#include "core/sys/process.h"
#include "core/utils/files.h"

namespace tev::runtimeassets {
namespace fs = std::filesystem;
using detail::StockJournal;
using detail::StockStep;

namespace {

constexpr std::string_view kStagePrefix = ".seed-stage-";

// Step 3's checks of a candidate core: the manifest's size and hash, then
// the caller's validation.
Status verifyCandidate(const fs::path& path, const SeedAssetMeta& meta,
                       const CoreValidator& validate) {
  unsigned char digest[32];
  std::size_t len = 0;
  const char* end = nullptr;
  if (meta.sha256.size() != 64 ||
      sodium_hex2bin(digest, sizeof digest, meta.sha256.data(), meta.sha256.size(), nullptr, &len,
                     &end) != 0 ||
      len != sizeof digest || meta.size <= 0) {
    return Fail("неполный seed manifest");
  }
  std::error_code ec;
  fs::file_status st = fs::symlink_status(path, ec);
  if (ec || !fs::is_regular_file(st) ||
      fs::file_size(path, ec) != static_cast<std::uintmax_t>(meta.size) || ec) {
    return Fail(Errorf("неверный размер или тип seed: %s", path));
  }
  auto hash = FileSHA256(path);
  if (!hash || !EqualFoldASCII(*hash, meta.sha256)) {
    return Fail(Errorf("SHA256 seed не совпадает: %s", path));
  }
  if (validate) return validate(path);
  return {};
}

// The seed core checked against its manifest entry; its probed version.
Result<std::string> verifySeed(const Context& ctx, const StockPlan& plan) {
  if (auto s = verifyCandidate(plan.seedCore, *plan.manifest, plan.validate); !s) {
    return Fail(s.error());
  }
  auto version = ProbeCoreVersion(ctx, plan.seedCore);
  if (!version) return Fail(version.error());
  // The same text is the same version, stable or not (a pre-release seed
  // must still install on an empty folder); different texts must be stable
  // versions that compare equal ("v1.2.3" and "1.2.3").
  if (*version != plan.manifest->version) {
    auto cmp = compareStockVersion(*version, plan.manifest->version);
    if (!cmp || *cmp != 0) return Fail("версия seed не совпадает с manifest");
  }
  return *version;
}

struct Decision {
  bool replace = false;
  std::string message;
};

// Step 4: whether the runtime core (with hash `current`, if any) gives way.
Decision decide(const Context& ctx, const StockPlan& plan,
                const std::optional<std::string>& current, const std::string& seedVersion) {
  if (!current || plan.force) return {true, {}};
  std::string name = PathToUtf8(plan.runtimeCore.filename());
  auto rec = plan.state->copiedAssets.find(name);
  if (rec == plan.state->copiedAssets.end() || rec->second.source != kSourceSeed ||
      !EqualFoldASCII(rec->second.sha256, *current)) {
    return {false, "Неизвестное или пользовательское ядро сохранено"};
  }
  auto runtimeVersion = ProbeCoreVersion(ctx, plan.runtimeCore);
  if (!runtimeVersion) return {false, "Версия ядра неизвестна; замена пропущена"};
  auto cmp = compareStockVersion(*runtimeVersion, seedVersion);
  if (!cmp) return {false, "Нестабильное ядро сохранено"};
  if (*cmp >= 0) return {false, "Ядро не старее встроенного"};
  return {true, {}};
}

// The staged copy, deleted on every way out unless it was renamed into place.
class StagedCore {
 public:
  explicit StagedCore(const fs::path& dir) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    path_ = dir / PathFromUtf8(std::string(kStagePrefix) + Sprintf("%016x", rng()) +
                               std::string(sys::kExecutableSuffix));
  }
  ~StagedCore() {
    std::error_code ec;
    if (!placed_) fs::remove(path_, ec);
  }
  StagedCore(const StagedCore&) = delete;
  StagedCore& operator=(const StagedCore&) = delete;
  const fs::path& path() const { return path_; }
  void Placed() { placed_ = true; }

 private:
  fs::path path_;
  bool placed_ = false;
};

// Stage files a crash left behind are ours by their name; nothing else
// would ever remove them.
void removeStaleStages(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = PathToUtf8(it->path().filename());
    if (name.starts_with(kStagePrefix)) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
}

// Step 5: a verified copy of the seed next to the runtime core.
Status stage(const Context& ctx, const StockPlan& plan, const StagedCore& staged,
             const std::string& seedVersion) {
  if (auto s = CopyFile(plan.seedCore, staged.path()); !s) return s;
  std::error_code ec;
  fs::permissions(staged.path(), fs::perms(0755), ec);
  if (ec) return Fail(Errorf("chmod %s: %s", staged.path(), sys::ErrorText(ec)));
  auto fail = [](const Error& cause) {
    return Fail(Errorf("проверка staged ядра не пройдена: %w", cause));
  };
  if (auto s = verifyCandidate(staged.path(), *plan.manifest, plan.validate); !s) {
    return fail(s.error());
  }
  auto version = ProbeCoreVersion(ctx, staged.path());
  if (!version) return fail(version.error());
  if (*version != seedVersion) return Fail("проверка staged ядра не пройдена");
  return {};
}

Status unchangedSince(const StockPlan& plan, const std::optional<std::string>& before) {
  auto now = detail::HashIfPresent(plan.runtimeCore);
  if (!now) return Fail(now.error());
  if (!before && *now) return Fail("runtime появился во время подготовки; замена отменена");
  if (before && *now != before)
    return Fail("runtime изменился во время подготовки; замена отменена");
  return {};
}

// A failure after the journal was written: the previous core comes back.
Error rollBackAfter(const StockPlan& plan, const StockJournal& j, const Error& cause,
                    const std::optional<CopiedAsset>& previousRecord) {
  std::string name = PathToUtf8(plan.runtimeCore.filename());
  if (previousRecord) {
    plan.state->copiedAssets[name] = *previousRecord;
  } else {
    plan.state->copiedAssets.erase(name);
  }
  if (auto s = detail::RollBack(plan.runtimeCore, j); !s) {
    return Errorf("замена отложена: %v; rollback: %w", cause, s.error());
  }
  if (auto s = detail::ClearTransaction(plan.runtimeCore); !s) {
    return Errorf("%v; журнал: %w", cause, s.error());
  }
  return Errorf("замена отложена, прежнее ядро сохранено: %w", cause);
}

// Step 6: journal, backup, rename, verify, record.
Status commit(const Context& ctx, const StockPlan& plan, StagedCore& staged,
              const std::optional<std::string>& oldHash, const std::string& seedVersion) {
  StockJournal j{oldHash.value_or(""), ToLowerASCII(plan.manifest->sha256), oldHash.has_value()};
  StockStep("before-journal");
  if (auto s = detail::WriteJournal(plan.runtimeCore, j); !s) return s;
  StockStep("after-journal");
  std::string name = PathToUtf8(plan.runtimeCore.filename());
  std::optional<CopiedAsset> previous;
  if (auto it = plan.state->copiedAssets.find(name); it != plan.state->copiedAssets.end()) {
    previous = it->second;
  }
  auto undo = [&](const Error& cause) { return Fail(rollBackAfter(plan, j, cause, previous)); };
  std::error_code ec;
  if (j.hadOld) {
    fs::rename(plan.runtimeCore, detail::BackupPath(plan.runtimeCore), ec);
    if (ec) return undo(Errorf("rename %s: %s", plan.runtimeCore, sys::ErrorText(ec)));
  }
  StockStep("after-backup");
  fs::rename(staged.path(), plan.runtimeCore, ec);
  if (ec) return undo(Errorf("rename %s: %s", staged.path(), sys::ErrorText(ec)));
  staged.Placed();
  StockStep("after-rename");
  auto installed = verifyCandidate(plan.runtimeCore, *plan.manifest, plan.validate);
  if (!installed)
    return undo(Errorf("проверка установленного ядра не пройдена: %w", installed.error()));
  auto version = ProbeCoreVersion(ctx, plan.runtimeCore);
  if (!version || *version != seedVersion) {
    return undo(Error("проверка установленного ядра не пройдена"));
  }
  plan.state->copiedAssets[name] = CopiedAsset{j.newHash, std::string(kSourceSeed)};
  StockStep("before-state-save");
  if (auto s = plan.saveState(*plan.state); !s) return undo(s.error());
  return {};
}

}  // namespace

Result<StockOutcome> ReconcileStock(const Context& ctx, const StockPlan& plan) {
  if (!plan.state || !plan.saveState) return Fail("asset-state недоступен");
  // The recovery needs only the journal and the state: a seed that went
  // missing or bad must not leave an interrupted replacement unrepaired.
  if (auto s = detail::RecoverInterrupted(plan.runtimeCore, *plan.state); !s) {
    return Fail(s.error());
  }
  if (!plan.manifest) return Fail("неполный seed manifest");
  std::error_code ec;
  if (fs::exists(detail::BackupPath(plan.runtimeCore), ec) || ec) {
    return Fail("найдена резервная копия без журнала; нужна ручная проверка");
  }
  fs::path dir = plan.runtimeCore.parent_path();
  removeStaleStages(dir);
  auto seedVersion = verifySeed(ctx, plan);
  if (!seedVersion) return Fail(seedVersion.error());
  auto current = detail::HashIfPresent(plan.runtimeCore);
  if (!current) return Fail(current.error());
  Decision d = decide(ctx, plan, *current, *seedVersion);
  if (!d.replace) return StockOutcome{false, d.message};

  fs::create_directories(dir, ec);
  StagedCore staged(dir);
  if (auto s = stage(ctx, plan, staged, *seedVersion); !s) return Fail(s.error());
  if (auto s = unchangedSince(plan, *current); !s) return Fail(s.error());
  if (auto err = ctx.Err()) return Fail(*err);
  if (auto s = commit(ctx, plan, staged, *current, *seedVersion); !s) return Fail(s.error());
  StockStep("after-state-save");
  if (auto s = detail::ClearTransaction(plan.runtimeCore); !s) {
    // The core and its record are in place; the next run finds the journal
    // of a completed transaction and only clears it.
    detail::Diagf("журнал замены ядра не удалён: %s", s.error().Text());
  }
  return StockOutcome{true, "Встроенное stock-ядро обновлено до " + *seedVersion};
}

Result<StockOutcome> reconcileBundledStock(const Context& ctx, const fs::path& runtimeCorePath,
                                           const CoreValidator& validate, bool force) {
  std::lock_guard lock(detail::AssetLock());
  AssetState state = LoadAssetState();
  std::string runtimeName = PathToUtf8(runtimeCorePath.filename());
  std::string coreName(CoreFileName());
  // The stock core kept beside the smart core started as the seed copy of
  // the live core; its record moves with it.
  if (runtimeName == StockCoreFileName() && !state.copiedAssets.contains(runtimeName)) {
    auto rec = state.copiedAssets.find(coreName);
    auto current = FileSHA256(runtimeCorePath);
    if (rec != state.copiedAssets.end() && rec->second.source == kSourceSeed && current &&
        EqualFoldASCII(rec->second.sha256, *current)) {
      state.copiedAssets[runtimeName] = rec->second;
    }
  }
  // Before the seed is looked at: an interrupted replacement is repaired
  // from its journal whatever became of the seed manifest.
  if (auto s = detail::RecoverInterrupted(runtimeCorePath, state); !s) return Fail(s.error());
  SeedCatalog cat = LoadSeedCatalog();
  auto entry = cat.entries.find(coreName);
  if (!cat.ok || entry == cat.entries.end()) return Fail("manifest встроенного ядра недоступен");
  StockPlan plan{.seedCore = SeedCoreBinDir() / PathFromUtf8(coreName),
                 .runtimeCore = runtimeCorePath,
                 .manifest = entry->second,
                 .state = &state,
                 .validate = validate,
                 .saveState = saveAssetState,
                 .force = force};
  return ReconcileStock(ctx, plan);
}

Result<StockOutcome> RepairBundledStock(const Context& ctx, const fs::path& runtimeCorePath,
                                        const CoreValidator& validate) {
  return reconcileBundledStock(ctx, runtimeCorePath, validate, true);
}

}  // namespace tev::runtimeassets
