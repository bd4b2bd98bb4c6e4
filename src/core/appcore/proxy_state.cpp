/*
 * Keeps the page's view of proxy-group choices current. GroupStatesOf reduces the core's proxies
 * map to a sorted list of real groups. The monitor's background run polls every kInterval while
 * the core runs and emits only when the list's JSON text differs from lastSent_; SyncOnce emits
 * unconditionally. Both update lastSent_ under mu_, and Start clears it so each new run sends its
 * first list.
 */
#include "core/appcore/proxy_state.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/json_fields.h"
#include "core/clash/controller_client.h"

namespace tev::appcore {

namespace {

bool isGroupType(std::string_view type) {
  constexpr std::array<std::string_view, 4> kTypes = {"Selector", "URLTest", "Fallback",
                                                      "LoadBalance"};
  return std::ranges::find(kTypes, type) != kTypes.end();
}

bool isBuiltIn(std::string_view name) {
  return name == "GLOBAL" || name == "DIRECT" || name == "REJECT";
}

}  // namespace

// Records that are not objects, and the three built-in names, are skipped before the type check; a
// non-object `groups` is the only failure.
Result<std::vector<ProxyGroupState>> GroupStatesOf(const nlohmann::json& groups) {
  if (!groups.is_object()) return Fail(Error("invalid proxy groups"));
  std::vector<ProxyGroupState> list;
  for (const auto& [name, record] : groups.items()) {
    if (!record.is_object() || isBuiltIn(name)) continue;
    std::string type = JsonText(record, "type");
    if (isGroupType(type)) list.push_back({name, type, JsonText(record, "now")});
  }
  // A fixed order, so that an unchanged state always reads the same.
  std::ranges::sort(list, {}, &ProxyGroupState::name);
  return list;
}

ProxyStateMonitor::ProxyStateMonitor(EventSink& events, Clock& clock,
                                     std::function<bool()> coreRunning)
    : events_(events), clock_(clock), coreRunning_(std::move(coreRunning)) {}

void ProxyStateMonitor::Start(const Context& ctx) {
  if (task_.Running()) return;
  {
    // A new run (the core started again) sends its first list whatever the
    // last one said.
    std::lock_guard lock(mu_);
    lastSent_.clear();
  }
  task_.Start(ctx, [this](const Context& c, std::uint64_t gen) { run(c, gen); });
}

void ProxyStateMonitor::Stop() { task_.Stop(); }

// Fills `list` for the event and returns its JSON text, which is what gets compared with
// lastSent_.
Result<std::string> ProxyStateMonitor::readList(const Context& ctx,
                                                std::vector<ProxyGroupState>& list) {
  Result<nlohmann::json> groups = clash::GetProxiesWithContext(ctx);
  if (!groups) return Fail(groups.error());
  Result<std::vector<ProxyGroupState>> states = GroupStatesOf(*groups);
  if (!states) return Fail(states.error());
  list = std::move(*states);
  return nlohmann::json(list).dump();
}

// Ticks while Sleep reports the context still live; a failed read or an unchanged list just waits
// for the next tick.
void ProxyStateMonitor::run(const Context& ctx, std::uint64_t gen) {
  while (clock_.Sleep(kInterval, ctx)) {
    if (!coreRunning_()) continue;
    std::vector<ProxyGroupState> list;
    Result<std::string> text = readList(ctx, list);
    if (!text) continue;
    {
      std::lock_guard lock(mu_);
      if (*text == lastSent_) continue;
    }
    // A run whose generation is no longer current stops without emitting, so a stale loop cannot
    // overwrite a newer run's state.
    if (!task_.Current(gen)) return;
    events_.Emit("proxy-state-sync", list);
    std::lock_guard lock(mu_);
    lastSent_ = std::move(*text);
  }
}

void ProxyStateMonitor::SyncOnce(const Context& ctx) {
  if (!coreRunning_()) return;
  std::vector<ProxyGroupState> list;
  Result<std::string> text = readList(ctx, list);
  if (!text) return;
  // Storing the text afterwards keeps the next tick from resending the same list.
  events_.Emit("proxy-state-sync", list);
  std::lock_guard lock(mu_);
  lastSent_ = std::move(*text);
}

}  // namespace tev::appcore
