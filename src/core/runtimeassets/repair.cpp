/*
 * Restores the runtime asset copies in core/bin from the seed copies shipped with the
 * installation, and reports their health. RepairFromSeed holds the asset lock for the whole run
 * and loads the asset state and the seed manifest hash into a RepairRun. It passes each selected
 * asset through repairOne, which checks the seed, then the runtime copy, then wantsCopy and
 * seedUpdateAllowed, before copyFromSeed runs; the state is saved once at the end. EnsureReady
 * repairs only when statusGood fails or the reason is force, then reads GetStatus again.
 */
#include "core/runtimeassets/repair.h"

#include <system_error>

#include "base/format.h"
#include "base/text.h"
#include "core/runtimeassets/internal.h"
#include "core/runtimeassets/store.h"
#include "core/utils/files.h"
#include "core/utils/paths.h"

namespace tev::runtimeassets {
namespace fs = std::filesystem;

namespace {

// The wantData flag selects these. The checks treat them more leniently than the core and Wintun:
// under invalid they are copied only when absent, and statusGood fails only on one that exists but
// is not ready.
constexpr std::string_view kDataKeys[] = {"geoip", "geosite", "mmdb", "asn"};

bool isDataKey(std::string_view key) {
  for (auto k : kDataKeys) {
    if (k == key) return true;
  }
  return false;
}

// What one repair run knows and collects.
struct RepairRun {
  // reason is a view, so the caller's text must outlive the run; RepairFromSeed keeps it alive
  // throughout.
  RepairRun(const Context& c, std::string_view r) : ctx(c), reason(r) {}
  const Context& ctx;
  std::string_view reason;
  AssetState state;
  // Stays empty when the seed manifest cannot be hashed, which keeps manifestChanged false.
  std::string manifestHash;
  bool manifestChanged = false;
  bool copied = false;
  std::vector<Error> errors;
};

// Whether the reason asks for a copy over this runtime copy.
bool wantsCopy(std::string_view reason, const RequiredAssetDef& def, const AssetHealth& runtime) {
  if (reason == kReasonForce) return true;
  if (reason == kReasonMissingOnly) return !runtime.exists;
  // Example under invalid: an existing but unready geoip is left alone, while a core that is ready
  // but failed its version probe is copied.
  if (reason == kReasonInvalid) {
    if (isDataKey(def.key)) return !runtime.exists;
    return !runtime.ready || (def.key == "core" && !runtime.versionProbeOK);
  }
  return false;
}

// A ready runtime copy is replaced by a changed seed only when it is the
// copy the seed put there; a file the user replaced stays.
bool seedUpdateAllowed(const RepairRun& run, const RequiredAssetDef& def,
                       const AssetHealth& runtime) {
  // Only a ready runtime copy, during a seed change, under a reason other than force, is checked
  // against its copy record; every other case passes.
  if (run.reason == kReasonForce || !runtime.ready || !run.manifestChanged) return true;
  std::string file(def.file);
  auto it = run.state.copiedAssets.find(file);
  if (it == run.state.copiedAssets.end()) {
    detail::Diagf("для ресурса %s нет записи о копировании, синхронизация из seed", file);
    return true;
  }
  // The comparison ignores case, so the same hash written in other letter case still counts as the
  // seed's copy.
  if (!EqualFoldASCII(it->second.sha256, runtime.sha256)) {
    detail::Diagf("ресурс %s изменён пользователем вручную, при обновлении перезапись пропущена",
                  file);
    return false;
  }
  return true;
}

void copyFromSeed(RepairRun& run, const RequiredAssetDef& def, const fs::path& seed,
                  const AssetHealth& seedHealth, const fs::path& runtime) {
  std::error_code ec;
  // create_directories returns true only when it made a folder, so kDirMode is set only on a
  // freshly created parent and never on an existing one.
  if (fs::create_directories(runtime.parent_path(), ec)) {
    fs::permissions(runtime.parent_path(), fs::perms(kDirMode), ec);
  }
  if (auto s = CopyFile(seed, runtime); !s) {
    run.errors.push_back(
        Errorf("не удалось скопировать seed-ресурс: %s -> %s: %v", seed, runtime, s.error()));
    return;
  }
  std::string file(def.file);
  detail::Diagf("самовосстановление из seed успешно: %s", file);
  // What lands in core/bin is the seed file as checked; its own hash is
  // recorded even when the manifest claims another one, so that a wrong
  // manifest cannot make the copy look replaced by the user later.
  run.state.copiedAssets[file] = CopiedAsset{seedHealth.sha256, std::string(kSourceSeed)};
  run.copied = true;
}

void repairOne(RepairRun& run, const RequiredAssetDef& def) {
  std::string file(def.file);
  fs::path seed = SeedCoreBinDir() / PathFromUtf8(def.file);
  fs::path runtime = CoreBinDir() / PathFromUtf8(def.file);
  // While the stock-reconcile flag is set, the stock transaction owns the core. It is skipped for
  // every reason, and only force reports it as an error.
  if (def.key == "core" && StockReconcileFlag()) {
    if (run.reason == kReasonForce) {
      run.errors.emplace_back(
          "ядро не восстанавливается копированием: явное восстановление ядра выполняется "
          "только через stock-транзакцию");
    }
    return;
  }
  AssetHealth seedHealth = CheckAssetAt(run.ctx, def, seed);
  // A missing or bad seed ends only this asset. A required one adds an error, an optional one is
  // only logged, and the loop goes on.
  if (!seedHealth.ready) {
    if (def.required) {
      Error err = Errorf("обязательный seed-ресурс недоступен: %s path=%s error=%s", file, seed,
                         seedHealth.error);
      detail::Diagf("%s", err.Text());
      run.errors.push_back(std::move(err));
    } else {
      detail::Diagf("необязательный seed-ресурс недоступен, пропуск: %s path=%s error=%s", file,
                    seed, seedHealth.error);
    }
    return;
  }
  AssetHealth current = CheckAssetAt(run.ctx, def, runtime);
  if (!wantsCopy(run.reason, def, current)) return;
  if (!seedUpdateAllowed(run, def, current)) return;
  copyFromSeed(run, def, seed, seedHealth, runtime);
}

}  // namespace

Status RepairFromSeed(const Context& ctx, bool wantCore, bool wantWintun, bool wantData,
                      std::string_view reason) {
  std::lock_guard lock(detail::AssetLock());
  RepairRun run(ctx, reason);
  run.state = LoadAssetState();
  if (auto h = FileSHA256(SeedManifestPath())) run.manifestHash = *h;
  run.manifestChanged =
      !run.manifestHash.empty() && run.manifestHash != run.state.seedManifestSha256;
  for (const RequiredAssetDef& def : RequiredAssets()) {
    // Any key other than core and wintun is selected by wantData.
    bool selected = def.key == "core" ? wantCore : def.key == "wintun" ? wantWintun : wantData;
    if (selected) repairOne(run, def);
  }
  if (run.copied || run.manifestChanged) {
    // The new manifest hash is recorded only after an error-free run outside stock-reconcile mode.
    // After a partial repair, manifestChanged stays true next time and the user-edit check stays
    // active.
    if (run.errors.empty() && !StockReconcileFlag()) {
      run.state.seedManifestSha256 = run.manifestHash;
    }
    if (auto s = saveAssetState(run.state); !s) {
      run.errors.push_back(Errorf("не удалось сохранить asset-state: %v", s.error()));
    }
  }
  return JoinErrors(run.errors, "; ");
}

RuntimeAssetStatus GetStatus(const Context& ctx) {
  RuntimeAssetStatus st;
  st.appDir = PathToUtf8(AppDir());
  st.dataDir = PathToUtf8(DataDir());
  st.coreBinDir = PathToUtf8(CoreBinDir());
  st.seedCoreBinDir = PathToUtf8(SeedCoreBinDir());
  fs::path dir = CoreBinDir();
  for (const RequiredAssetDef& def : RequiredAssets()) {
    st.assets[std::string(def.key)] = CheckAssetAt(ctx, def, dir / PathFromUtf8(def.file));
  }
  // Readiness needs both the core and Wintun; data files do not count.
  st.coreReady = st.assets["core"].ready;
  st.wintunReady = st.assets["wintun"].ready;
  st.ready = st.coreReady && st.wintunReady;
  return st;
}

namespace {

bool statusGood(const RuntimeAssetStatus& st, bool requireCore, bool requireWintun,
                bool requireData) {
  if (requireCore && !st.coreReady) return false;
  if (requireWintun && !st.wintunReady) return false;
  if (requireData) {
    for (auto key : kDataKeys) {
      auto it = st.assets.find(std::string(key));
      // An absent data file passes; only one that exists but fails its check counts.
      if (it != st.assets.end() && it->second.exists && !it->second.ready) return false;
    }
  }
  return true;
}

}  // namespace

EnsureReadyResult EnsureReady(const Context& ctx, bool requireCore, bool requireWintun,
                              bool requireData, std::string_view reason) {
  RuntimeAssetStatus st = GetStatus(ctx);
  // force always goes on to the repair, even when every check already passes.
  if (statusGood(st, requireCore, requireWintun, requireData) && reason != kReasonForce) {
    return {std::move(st), std::nullopt};
  }
  if (auto s = RepairFromSeed(ctx, requireCore, requireWintun, requireData, reason); !s) {
    // After the repair only the core and Wintun are checked again; data files are not.
    return {GetStatus(ctx), s.error()};
  }
  st = GetStatus(ctx);
  if (requireCore && !st.coreReady) {
    const AssetHealth& core = st.assets["core"];
    return {st, Errorf("ядро по-прежнему недоступно: %s (%s)", core.error, core.path)};
  }
  if (requireWintun && !st.wintunReady) {
    const AssetHealth& w = st.assets["wintun"];
    return {st, Errorf("wintun по-прежнему недоступен: %s (%s)", w.error, w.path)};
  }
  return {std::move(st), std::nullopt};
}

RuntimeAssetStatus MergeStatus(const std::vector<RuntimeAssetStatus>& statuses) {
  RuntimeAssetStatus out;
  auto take = [](std::string& dst, const std::string& src) {
    if (!src.empty()) dst = src;
  };
  for (const RuntimeAssetStatus& s : statuses) {
    take(out.appDir, s.appDir);
    take(out.dataDir, s.dataDir);
    take(out.coreBinDir, s.coreBinDir);
    take(out.seedCoreBinDir, s.seedCoreBinDir);
    for (const auto& [key, health] : s.assets) out.assets[key] = health;
    // Readiness is ORed across entries and ready is derived afterwards. For example, one status
    // with only the core ready and another with only Wintun ready merge to ready.
    out.coreReady = out.coreReady || s.coreReady;
    out.wintunReady = out.wintunReady || s.wintunReady;
  }
  out.ready = out.coreReady && out.wintunReady;
  return out;
}

}  // namespace tev::runtimeassets
