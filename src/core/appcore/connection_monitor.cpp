#include "core/appcore/connection_monitor.h"

namespace tev::appcore {

void to_json(nlohmann::json& j, const ConnectionsSnapshot& s) {
  j = nlohmann::json{{"connections", s.connections}};
}

void ConnectionMonitorManager::Start(const Context& ctx) {
  task_.Start(ctx, [this](const Context& c, std::uint64_t gen) { run(c, gen); });
}

Result<ConnectionsSnapshot> ConnectionMonitorManager::GetSnapshot(const Context& ctx) const {
  Result<std::vector<traffic::RawConnection>> list = traffic::FetchConnections(ctx);
  if (!list) return Fail(list.error());
  return ConnectionsSnapshot{traffic::ProcessConnections(*list, clock_.Now())};
}

void ConnectionMonitorManager::run(const Context& ctx, std::uint64_t gen) {
  while (clock_.Sleep(kInterval, ctx)) {
    Result<ConnectionsSnapshot> snap = GetSnapshot(ctx);
    if (!snap || !task_.Current(gen)) continue;
    events_.Emit("connections-update", *snap);
  }
}

}  // namespace tev::appcore
