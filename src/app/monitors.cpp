// The facade's live-monitor methods: the log, the connection list and the
// traffic totals, each forwarded to the controller.
#include "app/app.h"

namespace tev::app {

std::vector<logger::LogEntry> App::GetRecentLogs() { return core_->GetRecentLogs(); }

std::vector<logger::LogEntry> App::SearchLogs(const std::string& text) {
  return core_->SearchLogs(text);
}

void App::ClearLogs() { core_->ClearLogs(); }

void App::StartStreamingLogs() { core_->StartLogStream(); }

Result<appcore::ConnectionsSnapshot> App::GetConnections() { return core_->GetConnections(); }

void App::StartConnectionMonitor() { core_->StartConnectionMonitor(); }

void App::StopConnectionMonitor() { core_->StopConnectionMonitor(); }

void App::ResetTrafficTotals() { core_->ResetTrafficTotals(); }

}  // namespace tev::app
