/*
 * Polls the core's connections once every kInterval while the monitor task runs and sends each
 * snapshot to the page as "connections-update", writing the JSON by hand instead of going through
 * to_json. run loops on the clock's Sleep, which returns false and ends the loop once the context
 * ends; the generation check drops snapshots from a run that has been replaced. GetSnapshot serves
 * one-off reads too.
 */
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
  return ConnectionsSnapshot{traffic::ProcessConnections(std::move(*list), clock_.Now())};
}

std::string SnapshotArgsJSON(const ConnectionsSnapshot& s, std::size_t reserve) {
  std::string out;
  out.reserve(reserve);
  out += "[{\"connections\":";
  traffic::AppendJSON(out, s.connections);
  out += "}]";
  return out;
}

void ConnectionMonitorManager::run(const Context& ctx, std::uint64_t gen) {
  std::size_t lastSize = 0;
  while (clock_.Sleep(kInterval, ctx)) {
    Result<ConnectionsSnapshot> snap = GetSnapshot(ctx);
    // A failed fetch or a stale generation skips this tick without emitting; the loop keeps going
    // until the context ends.
    if (!snap || !task_.Current(gen)) continue;
    // Written out directly: a document of a thousand connections every
    // second would cost more than all the rest the monitors do.
    std::string args = SnapshotArgsJSON(*snap, lastSize);
    // The previous payload's size becomes the next reserve hint, so a steady list of connections
    // seldom reallocates.
    lastSize = args.size();
    events_.EmitSerialized("connections-update", std::move(args));
  }
}

}  // namespace tev::appcore
