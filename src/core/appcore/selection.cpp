// Node selection and the routing mode: choices go to the running core and
// are remembered per profile; "GLOBAL" follows the user's node in global
// mode; remembered choices are replayed after every start.
#include <algorithm>
#include <chrono>

#include "base/text.h"
#include "core/appcore/controller.h"
#include "core/clash/controller_client.h"
#include "core/clash/core_process.h"
#include "core/clash/profiles.h"
#include "core/clash/runtime_settings.h"

namespace tev::appcore {

namespace {

// Upper bound for one background replay of remembered node choices.
constexpr std::chrono::seconds kReplayLimit{8};
constexpr std::string_view kGlobalMode = "global";

// Empty names and the DIRECT and REJECT outbounds are never accepted as a node choice.
bool usableNode(std::string_view node) {
  return !node.empty() && node != "DIRECT" && node != "REJECT";
}

// False when the record has no "all" array; non-string members are ignored.
bool listsMember(const nlohmann::json& record, std::string_view node) {
  auto all = record.find("all");
  if (all == record.end() || !all->is_array()) return false;
  return std::ranges::any_of(*all, [&](const nlohmann::json& m) {
    return m.is_string() && m.get_ref<const std::string&>() == node;
  });
}

std::string typeOf(const nlohmann::json& record) {
  auto type = record.find("type");
  return type != record.end() && type->is_string() ? type->get<std::string>() : std::string();
}

// The core reads these, in any case, and refuses to start with any other:
// a mode it cannot read must never be stored.
bool knownMode(std::string_view mode) {
  return EqualFoldASCII(mode, "rule") || EqualFoldASCII(mode, "global") ||
         EqualFoldASCII(mode, "direct");
}

}  // namespace

// The unchanged check compares the raw string before validation, so re-sending the stored mode
// succeeds without contacting the core. The preferences save is fatal, while the desired-state
// save only logs. The core is patched only when it runs; its runtime state records the mode only
// for the user's core.
Status Controller::UpdateClashMode(const Context& ctx, std::string_view mode) {
  AppBehavior b = Behavior.Get();
  if (b.activeMode == mode) return {};
  if (!knownMode(mode)) return Fail(Errorf("неизвестный режим маршрутизации: %s", mode));
  b.activeMode = std::string(mode);
  if (Status st = Behavior.SetAndSave(b); !st) {
    notifyError("Не удалось сохранить режим: " + st.error().Text());
    SyncState();
    return st;
  }
  b = Behavior.Get();
  DesiredState d = Desired.Get();
  if (Status st =
          Desired.SetAndSave(d.coreRunning, d.systemProxy, d.tun, b.activeConfig, b.activeMode);
      !st) {
    logWarn("не удалось сохранить желаемое состояние: %v", st.error());
  }
  if (core_.IsRunning()) {
    if (Status st = clash::doKernelRequest(ctx, "PATCH", "/configs", {{"mode", mode}}, {200, 204});
        !st) {
      SyncState();
      return Fail(Errorf("Не удалось переключить режим ядра: %v", st.error()));
    }
    CoreRuntimeState rs = runtimeState_.Get();
    if (rs.running && rs.purpose == "user") {
      rs.mode = std::string(mode);
      runtimeState_.Set(rs);
    }
    // Exact comparison: the GLOBAL follow-up runs only for the lowercase "global", although
    // knownMode accepts any case.
    if (mode == kGlobalMode) syncGlobalSelectionOnModeEnter(ctx, b.activeConfig);
  }
  SyncState();
  return {};
}

// Checks everything before any switch is sent: the node is usable, the group exists and lists it,
// and with requireGlobal GLOBAL lists it too.
Status Controller::validateProxySelection(const Context& ctx, std::string_view group,
                                          std::string_view node, bool requireGlobal) {
  if (!usableNode(node)) return Fail(Errorf("Недопустимое имя узла: %s", node));
  Result<nlohmann::json> groups = clash::GetProxiesWithContext(ctx);
  if (!groups) return Fail(groups.error());
  if (!groups->is_object()) return Fail(Error("Недопустимые данные прокси-группы"));
  auto record = groups->find(group);
  if (record == groups->end() || !record->is_object()) {
    return Fail(Errorf("Прокси-группа %s не существует", group));
  }
  if (!listsMember(*record, node)) {
    return Fail(Errorf("Прокси-группа %s не содержит узел %s", group, node));
  }
  if (!requireGlobal) return {};
  auto global = groups->find(kGlobalGroup);
  if (global == groups->end() || !global->is_object()) {
    return Fail(Error("Группа GLOBAL не существует, синхронизация невозможна"));
  }
  if (!listsMember(*global, node)) {
    return Fail(Errorf("Глобальный выход (GLOBAL) не поддерживает узел %s", node));
  }
  return {};
}

// Choices are remembered only after the core accepted them; in global mode both the group and
// GLOBAL get the node. Closing connections is best-effort and its result is ignored; the group
// state is then pushed to the page at once.
Status Controller::SelectProxyWithModeSync(const Context& ctx, std::string_view profileID,
                                           std::string_view mode, std::string_view group,
                                           std::string_view node) {
  if (mode == kGlobalMode) {
    if (Status st = validateProxySelection(ctx, group, node, true); !st) {
      return Fail(
          Errorf("Предварительная проверка глобальной синхронизации не пройдена: %w", st.error()));
    }
    if (Status st = clash::SelectProxyWithContext(ctx, group, node); !st) {
      return Fail(Errorf("Не удалось переключить прокси-группу: %w", st.error()));
    }
    if (Status st = clash::SelectProxyWithContext(ctx, kGlobalGroup, node); !st) {
      return Fail(Errorf("Не удалось синхронизировать глобальный выход: %w", st.error()));
    }
    Nodes.Mark(profileID, group, node);
    Nodes.Mark(profileID, kGlobalGroup, node);
  } else {
    if (Status st = clash::SelectProxyWithContext(ctx, group, node); !st) return st;
    Nodes.Mark(profileID, group, node);
  }
  if (clash::CloseConnOnSwitchEnabled()) {
    (void)clash::doKernelRequest(ctx, "DELETE", "/connections", nullptr, {200, 204});
  }
  SyncProxyStateOnce();
  return {};
}

// With no core, only the remembered choices change; nothing is validated.
void Controller::SelectOfflineProxyWithModeSync(std::string_view profileID, std::string_view mode,
                                                std::string_view group, std::string_view node) {
  Nodes.Mark(profileID, group, node);
  if (mode == kGlobalMode) Nodes.Mark(profileID, kGlobalGroup, node);
}

Status Controller::selectGlobalProxyIfValid(const Context& ctx, std::string_view node) {
  if (!usableNode(node)) return Fail(Errorf("Недопустимый узел глобального выхода: %s", node));
  Result<nlohmann::json> groups = clash::GetProxiesWithContext(ctx);
  if (!groups) return Fail(groups.error());
  if (!groups->is_object()) return Fail(Error("Недопустимые данные прокси-групп ядра"));
  auto global = groups->find(kGlobalGroup);
  if (global == groups->end()) return Fail(Error("Группа GLOBAL не существует"));
  if (!global->is_object()) return Fail(Error("Недопустимые данные группы GLOBAL"));
  if (!listsMember(*global, node)) return Fail(Errorf("GLOBAL не содержит узел: %s", node));
  return clash::SelectProxyWithContext(ctx, kGlobalGroup, node);
}

// A remembered GLOBAL choice is tried alone, with failure logged and no fallback. Otherwise the
// first remembered node, in the snapshot's order, that GLOBAL accepts becomes GLOBAL's choice and
// is remembered; rejected ones are skipped silently.
void Controller::syncGlobalSelectionOnModeEnter(const Context& ctx, std::string_view profileID) {
  NodeChoices choices = Nodes.Snapshot(profileID);
  if (auto global = choices.find(kGlobalGroup); global != choices.end()) {
    if (Status st = selectGlobalProxyIfValid(ctx, global->second); !st) {
      logError("Не удалось выполнить синхронизацию при входе в глобальный режим: %v", st.error());
    }
    return;
  }
  for (const auto& [group, node] : choices) {
    if (selectGlobalProxyIfValid(ctx, node)) {
      Nodes.Mark(profileID, kGlobalGroup, node);
      return;
    }
  }
}

// Reads the groups once and replays each remembered choice the core still offers; missing groups,
// vanished nodes and failed selections are skipped.
void Controller::applyStoredProxySelections(const Context& ctx, std::string_view profileID) {
  NodeChoices choices = Nodes.Snapshot(profileID);
  if (choices.empty()) return;
  Result<nlohmann::json> groups = clash::GetProxiesWithContext(ctx);
  if (!groups) {
    logError("Не удалось прочитать прокси-группы ядра, воспроизведение выбора узлов пропущено: %v",
             groups.error());
    return;
  }
  if (!groups->is_object()) return;
  for (const auto& [group, node] : choices) {
    // GLOBAL is handled after the loop, and only in global mode.
    if (group == kGlobalGroup) continue;
    auto record = groups->find(group);
    if (record == groups->end() || !record->is_object()) continue;
    std::string type = typeOf(*record);
    // Automatic groups pick for themselves.
    if (type != "Fallback" && type != "Selector") continue;
    if (listsMember(*record, node)) (void)clash::SelectProxyWithContext(ctx, group, node);
  }
  auto global = choices.find(kGlobalGroup);
  if (Behavior.Get().activeMode == kGlobalMode && global != choices.end() &&
      !global->second.empty()) {
    if (Status st = selectGlobalProxyIfValid(ctx, global->second); !st) {
      logError("Не удалось воспроизвести выбор выхода GLOBAL: %v", st.error());
    }
  }
}

void Controller::replayNodeChoices(std::string profileID) {
  // The profile ID is moved into the task so it outlives the caller; the timeout derives from the
  // background group's context.
  background_.Go([this, profileID = std::move(profileID)](const Context& group) {
    auto [ctx, cancel] = WithTimeout(group, kReplayLimit);
    applyStoredProxySelections(ctx, profileID);
    // Releases the timeout's resources once the replay is done.
    cancel();
  });
}

Result<LiteServers> Controller::LiteProfileServers(std::string_view profileID) const {
  // An empty ID and an ID with no subscription index both report no active config.
  if (profileID.empty() || !clash::FindSubIndexByID(profileID)) return Fail(ErrNoActiveConfig);
  Result<clash::ConfigTextResult> text = clash::ReadConfigText(profileID);
  if (!text) return Fail(text.error());
  Result<LiteServers> servers = ParseLiteServers(text->content, Nodes.Snapshot(profileID));
  if (servers) servers->profileId = std::string(profileID);
  return servers;
}

std::string Controller::GetMainSelector() const {
  Result<LiteServers> servers = LiteProfileServers(Behavior.Get().activeConfig);
  // Any failure reads as an empty selector.
  return servers ? servers->selector : std::string();
}

}  // namespace tev::appcore
