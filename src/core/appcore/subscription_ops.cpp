// The subscription operations: adding and refreshing subscriptions, one or
// all, looking at a URL before it is added, and profiles published in DNS
// TXT records. A refreshed active profile reaches a running core by a live
// reload, so that open connections survive; a restart is the fallback.
#include <chrono>

#include "base/format.h"
#include "base/text.h"
#include "core/appcore/controller.h"
#include "core/clash/controller_client.h"
#include "core/clash/core_process.h"
#include "core/clash/runtime_config.h"
#include "core/utils/files.h"

namespace tev::appcore {

namespace {

constexpr std::chrono::seconds kProbeLimit{30};

clash::SubFetchOptions storedOptions(const clash::SubIndexItem& item) {
  return {.FallbackURLs = item.fallbackUrls, .Headers = item.headers, .Convert = item.convert};
}

}  // namespace

bool Controller::isActiveOfRunningCore(std::string_view id) const {
  return !id.empty() && Behavior.Get().activeConfig == id && GetAppState().isRunning;
}

Status Controller::reloadActiveConfigLive(const Context& ctx) {
  Status reloaded = [&]() -> Status {
    std::lock_guard lock(coreLifecycleMu_);
    CoreTarget t = desiredTarget();
    if (Status st = clash::BuildRuntimeConfig(t.profile, t.mode, Behavior.Get().logLevel, t.tun);
        !st) {
      return st;
    }
    return clash::ReloadConfigs(ctx);
  }();
  if (!reloaded) {
    logWarn("живая перезагрузка конфигурации не удалась, ядро перезапускается: %v",
            reloaded.error());
    return RestartCoreWithReason(ctx, "subscription-update");
  }
  SyncProxyStateOnce();
  SyncState();
  return {};
}

downloader::DownloadStrategy Controller::subscriptionRoute() const {
  if (core_.IsRunning()) return clash::RouteThroughCore();
  return {};
}

Status Controller::UpdateSub(const Context& ctx, std::string_view name, std::string_view url,
                             const clash::SubFetchOptions& options) {
  Result<std::string> id =
      clash::DownloadSub(ctx, name, url, "", options, Behavior.Get().subUA, subscriptionRoute());
  if (!id) return Fail(id.error());
  if (isActiveOfRunningCore(*id)) return reloadActiveConfigLive(ctx);
  SyncState();
  return {};
}

Result<std::string> Controller::downloadKnownSub(const Context& ctx,
                                                 const clash::SubIndexItem& item) {
  return clash::DownloadSub(ctx, item.name, item.url, item.id, storedOptions(item),
                            Behavior.Get().subUA, subscriptionRoute());
}

Status Controller::UpdateSingleSub(const Context& ctx, std::string_view id) {
  std::optional<clash::SubIndexItem> item = clash::FindSubIndexByID(id);
  if (!item || item->url.empty()) return Fail("subscription not found");
  Result<std::string> done = downloadKnownSub(ctx, *item);
  if (!done) return Fail(done.error());
  if (isActiveOfRunningCore(item->id)) return reloadActiveConfigLive(ctx);
  SyncState();
  return {};
}

Status Controller::updateAllSubs(const Context& ctx) {
  bool activeRefreshed = false;
  for (const clash::SubIndexItem& item : clash::ListSubIndex()) {
    if (item.url.empty() || item.type != "remote") continue;
    if (ctx.Err()) return Fail(*ctx.Err());
    Result<std::string> done = downloadKnownSub(ctx, item);
    if (!done) {
      logWarn("подписка %q не обновлена: %v", item.name, done.error());
      continue;
    }
    activeRefreshed = activeRefreshed || isActiveOfRunningCore(item.id);
  }
  if (activeRefreshed) return reloadActiveConfigLive(ctx);
  SyncState();
  return {};
}

void Controller::UpdateAllSubsAsync(const Context& ctx) {
  Tasks.Run(ctx, "subs-update", true,
            [this](const Context& jobCtx) { return updateAllSubs(jobCtx); });
}

clash::SubProbe Controller::ProbeSubscription(const Context& ctx, std::string_view url,
                                              const std::map<std::string, std::string>& headers) {
  auto [probeCtx, cancel] = WithTimeout(ctx, kProbeLimit);
  clash::SubProbe probe = clash::ProbeSubURL(probeCtx, url, Behavior.Get().subUA, headers);
  cancel();
  return probe;
}

Result<std::string> Controller::AddSubscriptionViaDNS(const Context& ctx, std::string_view domain,
                                                      std::string_view name) {
  Result<std::string> txt = txt_.Resolve(ctx, domain);
  if (!txt) return Fail(txt.error());
  Result<clash::TXTProfile> profile = clash::ReadTXTProfile(*txt);
  if (!profile) return Fail(profile.error());
  if (!profile->url.empty()) {
    if (Status st = UpdateSub(ctx, name, profile->url); !st) return Fail(st.error());
    return profile->url;
  }
  Result<TempFile> tmp = TempFile::Create("tevr-dns-*.yaml");
  if (!tmp) return Fail(tmp.error());
  if (Status st = WriteFileAtomic(tmp->Path(), profile->config); !st) return Fail(st.error());
  std::string display = IsBlank(name) ? "DNS-конфиг" : std::string(name);
  Result<std::string> id = clash::ImportLocalConfig(tmp->Path(), std::move(display));
  if (id) SyncState();
  return id;
}

}  // namespace tev::appcore
