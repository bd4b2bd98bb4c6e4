/*
 * Runs the core's log fetch on a MonitorTask and passes each object entry to the dispatcher as a
 * core line.
 */
#include "core/appcore/log_stream.h"

#include <nlohmann/json.hpp>

#include "base/json_fields.h"

namespace tev::appcore {

void LogStreamManager::Start(const Context& ctx, const std::string& level) {
  // MonitorTask::Start refuses while a task runs, so stopping first lets this replace the stream.
  task_.Stop();
  task_.Start(ctx, [this, level](const Context& c, std::uint64_t gen) {
    clash::FetchLogs(
        c, level,
        [&](const nlohmann::json& entry) {
          // Entries that arrive after a Stop or restart are dropped as stale.
          if (!entry.is_object() || !task_.Current(gen)) return;
          log_.AddCore({JsonText(entry, "type"), "core", JsonText(entry, "payload"), ""});
        },
        pacing_);
  });
}

}  // namespace tev::appcore
