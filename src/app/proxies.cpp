// The facade's node and mode methods: the page's group data (live from the
// core, or from the profile with the remembered choices while it is
// stopped), node selection and the routing mode.
#include "app/app.h"
#include "core/clash/controller_client.h"
#include "core/clash/runtime_config.h"
#include "core/utils/files.h"
#include "core/utils/paths.h"

namespace tev::app {

namespace {

using json = nlohmann::json;

constexpr std::chrono::seconds kSelectLimit{3};

// The group data while the core runs; marked offline when the core does not
// answer.
json liveGroups(const appcore::AppState& s) {
  Result<json> data = clash::GetInitialDataWithContext(Context::Background());
  if (!data) {
    return {{"mode", s.mode},
            {"groups", json::object()},
            {"activeConfig", s.activeConfig},
            {"isOffline", true}};
  }
  (*data)["isOffline"] = false;
  return std::move(*data);
}

// The group order of the profile's file; the runtime file when no profile
// is selected.
std::optional<std::vector<std::string>> groupOrder(const std::string& profileID) {
  std::filesystem::path file = GetRuntimeConfigPath();
  if (!profileID.empty() && profileID != "config.yaml") {
    Result<std::filesystem::path> working = clash::WorkingConfigPath(profileID);
    if (!working) return std::nullopt;
    file = *working;
  }
  Result<std::string> bytes = ReadFile(file);
  if (!bytes) return std::nullopt;
  return clash::ExtractGroupOrder(*bytes);
}

}  // namespace

json App::GetInitialData() {
  appcore::AppState s = core_->GetAppState();
  json data;
  if (s.isRunning) {
    data = liveGroups(s);
  } else {
    Result<json> offline = clash::GetOfflineData(s.activeConfig);
    if (offline) {
      data = std::move(*offline);
      appcore::MergeOfflineSelection(data, core_->Nodes.Snapshot(s.activeConfig));
    } else {
      data = {{"groups", json::object()}};
    }
    data["isOffline"] = true;
  }
  data["mode"] = s.mode;
  data["activeConfig"] = s.activeConfig;
  data["activeConfigName"] = s.activeConfigName;
  data["activeConfigType"] = s.activeConfigType;
  if (auto order = groupOrder(s.activeConfig)) data["groupOrder"] = std::move(*order);
  return data;
}

Status App::SelectProxy(const std::string& group, const std::string& node) {
  appcore::AppState s = core_->GetAppState();
  if (s.isRunning) {  // the user's core, and its process alive
    auto [ctx, cancel] = WithTimeout(Context::Background(), kSelectLimit);
    Status st = core_->SelectProxyWithModeSync(ctx, s.activeConfig, s.mode, group, node);
    cancel();
    if (!st) return st;
  } else {
    core_->SelectOfflineProxyWithModeSync(s.activeConfig, s.mode, group, node);
  }
  core_->SyncState();
  return {};
}

Status App::UpdateClashMode(const std::string& mode) {
  return core_->UpdateClashMode(Context::Background(), mode);
}

std::string App::GetMainSelector() { return core_->GetMainSelector(); }

}  // namespace tev::app
