// The two-phase updates of the core and the Wintun driver: prepare without
// touching the live files, stop the core, commit, bring the core back; and
// the check for a newer core.
#include "base/format.h"
#include "base/text.h"
#include "core/appcore/controller.h"
#include "core/clash/core_process.h"
#include "core/components/components.h"
#include "core/runtimeassets/runtimeassets.h"

namespace tev::appcore {

namespace {

// One timeout covers both reading the local version and querying the latest release.
constexpr auto kCoreCheckTimeout = std::chrono::seconds(15);
constexpr const char* kCoreUpdateTitle = "Обновление ядра Mihomo";
constexpr const char* kCoreUpdateNeedsRights =
    "Для обновления ядра нужны права администратора (компонент защищён политикой безопасности "
    "Windows). Установите фоновую службу или перезапустите программу от имени администратора и "
    "повторите попытку.";

std::int64_t unixSeconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Built from scratch, so progress, byte counts and startedAt from earlier stages are dropped from
// final states.
UpdateTaskState freshComponentState(const std::string& key, const std::string& title,
                                    std::string status) {
  UpdateTaskState s;
  s.key = key;
  s.title = title;
  s.status = std::move(status);
  return s;
}

// A commit's new version as its result.
Result<ComponentValues> versionValues(Result<std::string> version) {
  if (!version) return Fail(version.error());
  return ComponentValues{{"version", *version}};
}

// Empty when the commit reported no version; the callers then skip the version event.
std::string versionOf(const ComponentValues& result) {
  auto it = result.find("version");
  return it == result.end() ? "" : it->second;
}

}  // namespace

bool Controller::IsCoreBinWritable() const {
  return components::DirWritable(runtimeassets::CoreBinDir());
}

Status Controller::runComponentUpdateTransaction(const Context& ctx, const std::string& key,
                                                 const ComponentUpdateOptions& o) {
  // The start event and the "running" state are published before componentUpdateMu_ is taken, so
  // an update queued behind another already shows as preparing.
  events_.Emit(key + "-start");
  UpdateTaskState state = UpdateTasks.Get(key).value_or(UpdateTaskState{});
  state.key = key;
  state.title = o.Name;
  state.status = "running";
  state.stage = "preparing";
  // startedAt survives from an earlier run of the same key unless it was never set; the download
  // callback later overwrites it with the time the lock was taken.
  if (state.startedAt == 0) state.startedAt = unixSeconds(clock_.Now());
  state.error.clear();
  UpdateTasks.Set(key, state);

  // Only one component transaction runs at a time; a second one waits here.
  std::lock_guard transaction(componentUpdateMu_);
  std::int64_t lockedAt = unixSeconds(clock_.Now());
  Result<ComponentValues> staging = o.Prepare(
      ctx, [&](std::int64_t done, std::int64_t total, std::int64_t bps, std::int64_t eta) {
        // Each progress call reads the stored state back, so fields set elsewhere meanwhile
        // survive; state is the fallback when the key is missing.
        UpdateTaskState p = UpdateTasks.Get(key).value_or(state);
        p.status = "running";
        p.stage = "downloading";
        p.bytesDone = done;
        p.bytesTotal = std::max<std::int64_t>(total, 0);
        p.speedBps = bps;
        p.etaSeconds = eta;
        p.startedAt = lockedAt;
        UpdateTasks.Set(key, std::move(p));
      });
  if (!staging) {
    SyncState();
    Error err = staging.error();
    UpdateTaskState failed = UpdateTasks.Get(key).value_or(state);
    // A cancellation is shown as paused rather than as an error, but is still returned as a
    // failure.
    bool cancelled = IsGeoCancellation(err);
    failed.status = cancelled ? "cancelled" : "error";
    failed.error = cancelled ? "Приостановлено" : Sprintf("Ошибка подготовки: %v", err);
    failed.finishedAt = unixSeconds(clock_.Now());
    UpdateTasks.Set(key, std::move(failed));
    events_.Emit(key + "-error", err.Text());
    return Fail(Errorf("%s: ошибка подготовки: %w", o.Name, err));
  }
  {
    UpdateTaskState committing = UpdateTasks.Get(key).value_or(state);
    committing.status = "running";
    committing.stage = "committing";
    UpdateTasks.Set(key, std::move(committing));
  }

  bool restore = false;
  bool stopped = false;
  {
    std::lock_guard lifecycle(coreLifecycleMu_);
    bool running = core_.IsRunning();
    {
      std::shared_lock lock(mu_);
      // restore is decided from the process and the TUN and system-proxy flags, so the core comes
      // back after the commit whenever anything wanted it, even if it was not running at that
      // moment.
      restore = running || tunActive_ || sysProxyActive_;
    }
    if (o.StopCore && running) {
      stopCoreProcessLocked();
      stopped = true;
    }
  }
  // SyncState runs after coreLifecycleMu_ is released, so the page sees the stopped core before
  // the commit begins.
  if (stopped) SyncState();

  auto fail = [&](const std::string& text, const Error& err) {
    SyncState();
    UpdateTaskState failed = freshComponentState(key, o.Name, "error");
    failed.error = text;
    failed.finishedAt = unixSeconds(clock_.Now());
    UpdateTasks.Set(key, std::move(failed));
    events_.Emit(key + "-error", err.Text());
  };
  Result<ComponentValues> result = o.Commit(ctx, *staging);
  if (!result) {
    // The restart comes before fail, so the snapshot fail publishes shows the core's state after
    // the attempt.
    if (restore) (void)EnsureCoreRunning(ctx);  // the commit's error is the one to report
    fail(Sprintf("Ошибка применения: %v", result.error()), result.error());
    return Fail(Errorf("%s: сбой: %w", o.Name, result.error()));
  }
  // AfterSuccess runs before any restart, so its events and cleared fields come out even if the
  // restart then fails.
  if (o.AfterSuccess) o.AfterSuccess(*result);
  // A failed restart marks the task as an error although the committed component stays in place.
  if (o.RestartCore && restore) {
    if (Status st = EnsureCoreRunning(ctx); !st) {
      fail(Sprintf("Не удалось восстановить запуск ядра: %v", st.error()), st.error());
      return Fail(
          Errorf("%s: успешно, но не удалось снова запустить ядро: %w", o.Name, st.error()));
    }
  }
  UpdateTaskState done = freshComponentState(key, o.Name, "success");
  done.progress = 100;
  done.finishedAt = unixSeconds(clock_.Now());
  UpdateTasks.Set(key, std::move(done));
  events_.Emit(key + "-success");
  SyncState();
  return {};
}

void Controller::UpdateCoreComponentAsync(const Context& ctx) {
  if (!IsCoreBinWritable()) {
    // The helper service that could write there for us is not part of
    // this build; without write access the update cannot run.
    events_.Emit("notify-error", kCoreUpdateNeedsRights);
    // Recorded as a finished error task without starting any task, so the page shows why nothing
    // ran.
    UpdateTaskState refused = freshComponentState("core-update", kCoreUpdateTitle, "error");
    refused.error = kCoreUpdateNeedsRights;
    UpdateTasks.Set("core-update", std::move(refused));
    return;
  }
  ComponentUpdateOptions o;
  o.Name = kCoreUpdateTitle;
  o.StopCore = o.RestartCore = true;
  o.Prepare = [this](const Context& c,
                     const ComponentProgressFunc& progress) -> Result<ComponentValues> {
    std::string url;
    {
      std::shared_lock lock(mu_);
      // An asset URL remembered by the last check saves a second release query; without one the
      // latest release is looked up now.
      url = pendingCoreUpdateAssetURL_;
    }
    if (url.empty()) {
      Result<components::LatestCore> latest = components::CheckLatestCore(c, getDynamicStrategy());
      if (!latest) return Fail(latest.error());
      url = latest->assetURL;
    }
    return components::PrepareCoreUpdate(c, url, getDynamicStrategy(), progress);
  };
  o.Commit = [](const Context& c, const ComponentValues& staging) {
    return versionValues(components::CommitCoreUpdate(c, staging));
  };
  // Clearing the remembered URL makes a later update look the release up again rather than reuse
  // the installed one.
  o.AfterSuccess = [this](const ComponentValues& result) {
    std::string version = versionOf(result);
    if (!version.empty())
      events_.Emit("core-version-updated", nlohmann::json{{"version", version}});
    events_.Emit("delay-cache-clear", "core-update");
    std::unique_lock lock(mu_);
    pendingCoreUpdateAssetURL_.clear();
    pendingCoreUpdateVersion_.clear();
  };
  Tasks.Run(ctx, "core-update", true, [this, o](const Context& c) {
    return runComponentUpdateTransaction(c, "core-update", o);
  });
}

void Controller::InstallTunDriverAsync(const Context& ctx) {
  ComponentUpdateOptions o;
  o.Name = "Переустановка Wintun";
  o.StopCore = o.RestartCore = true;
  o.Prepare = [this](const Context& c,
                     const ComponentProgressFunc& progress) -> Result<ComponentValues> {
    return components::PrepareWintunRuntime(c, getDynamicStrategy(), progress);
  };
  o.Commit = [](const Context& c, const ComponentValues& staging) {
    return versionValues(components::CommitWintunRuntime(c, staging));
  };
  o.AfterSuccess = [this](const ComponentValues& result) {
    std::string version = versionOf(result);
    if (!version.empty()) {
      events_.Emit("wintun-version-updated", nlohmann::json{{"version", version}});
    }
  };
  Tasks.Run(ctx, "driver-install", true, [this, o](const Context& c) {
    return runComponentUpdateTransaction(c, "driver-install", o);
  });
}

Status Controller::checkCoreUpdate(const Context& ctx) {
  auto [c, cancel] = WithTimeout(ctx, kCoreCheckTimeout);
  std::string local = components::GetLocalCoreVersion(c);
  Result<components::LatestCore> latest = components::CheckLatestCore(c, getDynamicStrategy());
  // The timeout is released once both reads are done; the comparison below runs without it.
  cancel();
  if (!latest) return Fail(latest.error());
  // Only a positive order announces an update; equal or lower clears anything remembered from an
  // earlier check.
  Result<int> order = components::CompareCoreVersion(latest->tag, local);
  if (!order) return Fail(order.error());
  if (*order > 0) {
    {
      // Remembered for UpdateCoreComponentAsync, whose Prepare uses this URL instead of querying
      // again.
      std::unique_lock lock(mu_);
      pendingCoreUpdateAssetURL_ = latest->assetURL;
      pendingCoreUpdateVersion_ = latest->tag;
    }
    events_.Emit("core-update-available", nlohmann::json{{"local", local},
                                                         {"remote", latest->tag},
                                                         {"assetUrl", latest->assetURL},
                                                         {"releaseUrl", latest->releaseURL}});
    return {};
  }
  {
    std::unique_lock lock(mu_);
    pendingCoreUpdateAssetURL_.clear();
    pendingCoreUpdateVersion_.clear();
  }
  events_.Emit("core-update-none", nlohmann::json{{"local", local}, {"remote", latest->tag}});
  return {};
}

void Controller::CheckCoreUpdateAsync(const Context& ctx) {
  Tasks.Run(ctx, "core-update-check", true,
            [this](const Context& c) { return checkCoreUpdate(c); });
}

}  // namespace tev::appcore
