// The operations behind the profile manager, the configuration editor and
// the TUN, DNS and network settings: each calls its store, then brings a
// running core in line with a restart for the right reason and tells the
// page through SyncState and its events.
#include "base/format.h"
#include "core/appcore/controller.h"
#include "core/clash/core_process.h"
#include "core/clash/profiles.h"
#include "core/clash/rules.h"
#include "core/clash/runtime_settings.h"
#include "core/clash/tun_probe.h"
#include "core/clash/yaml_doc.h"
#include "core/utils/files.h"
#include "core/utils/settings.h"

namespace tev::appcore {

namespace {

// The reference check of an edited profile. A subscription's text is
// checked with the rules the core will really get: its own with the
// user's additions and deletions applied.
Status checkEditedText(std::string_view id, const YAML::Node& doc) {
  if (clash::resolveConfigType(id) != "remote") {
    if (Status st = clash::ValidateClashReferences(doc); !st) {
      return Fail(Errorf("ошибка целостности ссылок: %w", st.error()));
    }
    return {};
  }
  Result<clash::RuleOverlay> overlay = clash::LoadRuleOverlay(id);
  if (!overlay) return Fail(overlay.error());
  std::vector<std::string> effective =
      clash::ApplyRuleOverlay(clash::ExtractRulesFromRootPublic(doc), overlay->add, overlay->del);
  YAML::Node rules(YAML::NodeType::Sequence);
  for (const std::string& r : effective) rules.push_back(r);
  YAML::Node copy = clash::WithKey(doc, "rules", rules);
  if (Status st = clash::ValidateClashReferences(copy); !st) {
    return Fail(
        Errorf("удалённая конфигурация: ошибка целостности runtime-ссылок: %w", st.error()));
  }
  return {};
}

Status writeEditedText(std::string_view id, std::string_view text) {
  return clash::WithRuleStorageLock([&]() -> Status {
    Result<YAML::Node> doc = clash::ParseYamlMap(text);
    if (!doc) return Fail(Errorf("ошибка синтаксиса YAML: %w", doc.error()));
    if (Status st = checkEditedText(id, *doc); !st) return st;
    Result<clash::ProfilePath> target = clash::ProfilePathByIDStrict(id);
    if (!target) return Fail(target.error());
    if (Status st = WriteFileAtomic(target->path, text); !st) {
      return Fail(Errorf("не удалось сохранить файл конфигурации: %w", st.error()));
    }
    return {};
  });
}

}  // namespace

Status Controller::SelectLocalConfig(const Context& ctx, std::string_view id) {
  AppBehavior b = Behavior.Get();
  if (b.activeConfig == id) return {};
  b.activeConfig = std::string(id);
  if (Status st = Behavior.SetAndSave(b); !st) return st;
  b = Behavior.Get();
  DesiredState d = Desired.Get();
  if (Status st =
          Desired.SetAndSave(d.coreRunning, d.systemProxy, d.tun, b.activeConfig, b.activeMode);
      !st) {
    return st;
  }
  if (GetAppState().isRunning) return RestartCoreWithReason(ctx, "config-switch");
  SyncState();
  return {};
}

// A profile that is gone cannot be served any more: deleting the active
// one also takes back the switches that needed it, so that neither the
// watchdog keeps trying to start it nor the system proxy points at the
// stopped core.
Status Controller::DeleteConfig(std::string_view id) {
  if (Status st = clash::DeleteConfig(id); !st) return st;
  AppBehavior b = Behavior.Get();
  if (b.activeConfig == id) {
    b.activeConfig.clear();
    if (Status st = Behavior.SetAndSave(b); !st) {
      SyncState();
      return st;
    }
    DesiredState d = Desired.Get();
    if (d.activeConfig == id || d.WantsAnything()) {
      if (Status st = Desired.SetAndSave(false, false, false, "", d.mode); !st) {
        logWarn("не удалось сбросить желаемое состояние: %v", st.error());
      }
    }
    if (GetAppState().isRunning) DisableAll();
  }
  SyncState();
  return {};
}

Status Controller::RenameConfig(std::string_view id, std::string name) {
  Status st = clash::RenameConfig(id, std::move(name));
  SyncState();
  return st;
}

Result<std::string> Controller::DoLocalImport(const std::filesystem::path& path, std::string name) {
  return clash::ImportLocalConfig(path, std::move(name));
}

Status Controller::SaveConfigText(const Context& ctx, std::string_view id, std::string_view text) {
  if (Status st = writeEditedText(id, text); !st) return st;
  events_.Emit("config-file-saved", nlohmann::json{{"id", std::string(id)}});
  if (Behavior.Get().activeConfig != id) return {};
  events_.Emit("delay-cache-clear", "config-save");
  AppState s = GetAppState();
  if (s.isRunning || s.systemProxy || s.tun) {
    if (Status st = RestartCoreWithReason(ctx, "config-save"); !st) {
      return Fail(Errorf("Сохранено успешно, но не удалось перезагрузить рабочую конфигурацию: %w",
                         st.error()));
    }
  }
  events_.Emit("config-changed", std::string(id));
  SyncState();
  return {};
}

// One transaction: the new settings are kept only when a running core
// restarts on them; otherwise the old ones go back, and the core with them.
Status Controller::SaveTunConfig(const Context& ctx, const clash::TunConfig& next) {
  std::lock_guard lock(tunSaveMu_);
  if (Status st = clash::ValidateTunConfig(&next); !st) return st;
  Result<clash::TunConfig> old = clash::GetTunConfig();
  if (!old) return Fail(old.error());
  const bool running = GetAppState().isRunning;
  auto apply = [&]() -> Status {
    return running ? RestartCoreWithReason(ctx, "internal") : Status{};
  };
  if (Status st = SaveSetting("tun", next); !st) return st;
  Status applied = apply();
  if (applied) return {};
  if (Status st = SaveSetting("tun", *old); !st) {
    return Fail(
        Errorf("применение TUN: %w; восстановление настроек: %v", applied.error(), st.error()));
  }
  if (Status st = apply(); !st) {
    return Fail(
        Errorf("применение TUN: %w; восстановление runtime: %v", applied.error(), st.error()));
  }
  return Fail(Errorf("настройки TUN отменены, прежний runtime восстановлен: %w", applied.error()));
}

Status Controller::SaveDNSConfig(const Context& ctx, const clash::DNSConfig& next) {
  if (Status st = clash::SaveDNSConfig(next); !st) return st;
  return restartIfRunning(ctx, "internal");
}

Status Controller::SaveNetworkConfig(const Context& ctx, const clash::NetworkConfig& next) {
  if (Status st = clash::SaveNetworkConfig(next); !st) return st;
  return restartIfRunning(ctx, "internal");
}

Status Controller::ResetTunConfig(const Context& ctx) { return SaveTunConfig(ctx, {}); }
Status Controller::ResetDNSConfig(const Context& ctx) { return SaveDNSConfig(ctx, {}); }
Status Controller::ResetNetworkConfig(const Context& ctx) {
  clash::NetworkConfig defaults;
  defaults.port = 0;
  return SaveNetworkConfig(ctx, defaults);
}

Status Controller::restartIfRunning(const Context& ctx, std::string_view reason) {
  if (!core_.IsRunning()) return {};
  return RestartCoreWithReason(ctx, reason);
}

}  // namespace tev::appcore
