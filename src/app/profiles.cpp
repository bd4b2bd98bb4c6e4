// The facade's profile and settings methods: the profile manager and its
// subscriptions, the configuration editor and the TUN, DNS and network
// settings pages, each forwarded to the controller.
#include "app/app.h"
#include "base/text.h"
#include "core/clash/runtime_settings.h"

namespace tev::app {

// Only selects: unlike StartClash, it never starts a stopped core.
Status App::SelectLocalConfig(const std::string& id) {
  return core_->SelectLocalConfig(Context::Background(), id);
}

// The profile is selected; a core that is not running yet starts on it.
Status App::StartClash(const std::string& id) {
  if (Status st = core_->SelectLocalConfig(Context::Background(), id); !st) return st;
  // A running core returns success here with no restart. A stopped core is started with the reason
  // "config-switch".
  if (core_->GetAppState().isRunning) return {};
  return core_->RestartCoreWithReason(Context::Background(), "config-switch");
}

Status App::RenameConfig(const std::string& id, const std::string& name) {
  return core_->RenameConfig(id, name);
}

Status App::DeleteConfig(const std::string& id) { return core_->DeleteConfig(id); }

Result<std::string> App::DoLocalImport(const std::string& path, const std::string& name) {
  // The page sends the path as UTF-8 text, and PathFromUtf8 converts it into a filesystem path
  // before import.
  return core_->DoLocalImport(PathFromUtf8(path), name);
}

Status App::SaveConfigText(const std::string& id, const std::string& text) {
  // Only saving gets a deadline, kSaveConfigLimit; the other methods here pass
  // Context::Background() with none.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kSaveConfigLimit);
  Status st = core_->SaveConfigText(ctx, id, text);
  // cancel runs on success and failure alike, since the status is returned only after it.
  cancel();
  return st;
}

Status App::SaveDNSConfig(const clash::DNSConfig& c) {
  return core_->SaveDNSConfig(Context::Background(), c);
}

Status App::SaveTunConfig(const clash::TunConfig& c) {
  return core_->SaveTunConfig(Context::Background(), c);
}

Status App::SaveNetworkConfig(const clash::NetworkConfig& c) {
  return core_->SaveNetworkConfig(Context::Background(), c);
}

Status App::UpdateSub(const std::string& name, const std::string& url) {
  return core_->UpdateSub(Context::Background(), name, url);
}

Status App::UpdateSubEx(const std::string& name, const std::string& url,
                        const std::map<std::string, std::string>& headers) {
  // Same controller call as UpdateSub, but with the page's headers and an empty fallback list.
  return core_->UpdateSub(Context::Background(), name, url,
                          {.FallbackURLs = {}, .Headers = headers});
}

Status App::AddSubConverted(const std::string& name, const std::string& url,
                            const std::map<std::string, std::string>& headers) {
  // Differs from UpdateSubEx only by setting Convert.
  return core_->UpdateSub(Context::Background(), name, url,
                          {.FallbackURLs = {}, .Headers = headers, .Convert = true});
}

clash::SubProbe App::ProbeSubURL(const std::string& url,
                                 const std::map<std::string, std::string>& headers) {
  // The probe is returned as a plain value with no Result wrapper, so the binding encodes it
  // straight to JSON.
  return core_->ProbeSubscription(Context::Background(), url, headers);
}

// On success the controller's string reaches the page as JSON text.
Result<std::string> App::AddSubViaDNS(const std::string& domain, const std::string& name) {
  return core_->AddSubscriptionViaDNS(Context::Background(), domain, name);
}

Status App::UpdateSingleSub(const std::string& id) {
  return core_->UpdateSingleSub(Context::Background(), id);
}

// Being void, the binding answers null as soon as this controller call returns.
void App::UpdateAllSubsAsync() { core_->UpdateAllSubsAsync(Context::Background()); }

}  // namespace tev::app
