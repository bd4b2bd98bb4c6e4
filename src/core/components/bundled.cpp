// The seed core: the start-up reconcile and the user's explicit repair,
// both through the runtime asset store's stock transaction.
#include <mutex>

#include "base/format.h"
#include "core/clash/runtime_settings.h"
#include "core/clash/tun_probe.h"
#include "core/runtimeassets/repair.h"
#include "core/runtimeassets/stock.h"
#include "core/utils/files.h"
#include "internal.h"

namespace tev::components {

namespace fs = std::filesystem;

namespace {

// A seed core must be a program of a core's size, and pass the TUN check
// when it is to become the live core.
runtimeassets::CoreValidator seedValidator(const Context& ctx, bool live) {
  return [&ctx, live](const fs::path& exe) -> Status {
    if (Status st =
            ValidateExecutable(exe, runtimeassets::kCoreMinSize, runtimeassets::kCoreMaxSize);
        !st) {
      return st;
    }
    if (live) return clash::validateReplacementTun(ctx, exe);
    return {};
  };
}

}  // namespace

Result<ReconcileOutcome> ReconcileBundledCore(const Context& ctx) {
  std::lock_guard lock(clash::CoreProbeLock());
  runtimeassets::SetStockReconcileFlag();
  bool smart = clash::IsSmartCoreActive();
  fs::path target = smart ? runtimeassets::CoreBinDir() / runtimeassets::StockCoreFileName()
                          : runtimeassets::RuntimeCorePath();
  Result<runtimeassets::StockOutcome> out =
      runtimeassets::reconcileBundledStock(ctx, target, seedValidator(ctx, !smart), false);
  if (!out) return Fail(out.error());
  std::string message = smart ? "Smart сохранён; stock backup: " + out->message : out->message;
  return ReconcileOutcome{out->changed, std::move(message)};
}

RepairOutcome RepairRuntimeAssets(const Context& ctx) {
  std::lock_guard lock(clash::CoreProbeLock());
  runtimeassets::SetStockReconcileFlag();
  if (clash::IsSmartCoreActive()) {
    return {{},
            Error("Smart сохранён: восстановление активного Smart из stock-комплекта не "
                  "поддерживается; явно переключитесь на stock или переустановите Smart")};
  }
  Result<runtimeassets::StockOutcome> out = runtimeassets::RepairBundledStock(
      ctx, runtimeassets::RuntimeCorePath(), seedValidator(ctx, true));
  std::optional<Error> failure;
  if (!out) {
    failure = out.error();
  } else if (!out->changed) {
    failure = Errorf("восстановление ядра не выполнено: %s", out->message);
  }
  if (failure) {
    // The status as it stands, without repairing anything, the core marked
    // as the failure left it.
    runtimeassets::RuntimeAssetStatus status =
        runtimeassets::EnsureReady(ctx, false, false, false, "status").status;
    runtimeassets::AssetHealth& core = status.assets["core"];
    core.ready = false;
    core.error = failure->Text();
    core.errorCode = "exec_failed";
    status.coreReady = false;
    status.ready = false;
    return {std::move(status), std::move(failure)};
  }
  runtimeassets::EnsureReadyResult ready =
      runtimeassets::EnsureReady(ctx, false, true, true, "force");
  return {std::move(ready.status), std::move(ready.error)};
}

}  // namespace tev::components
