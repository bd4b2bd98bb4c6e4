/*
 * Runs the automatic delay-test schedule as a TaskGroup under the application context. Refresh
 * joins any earlier group and may start an optional one-shot wait plus a periodic loop; both end
 * in runOne, which calls the startBatch hook. After Stop, Refresh starts nothing.
 */
#include "core/appcore/auto_delay.h"

namespace tev::appcore {

using namespace std::chrono_literals;

std::chrono::seconds AutoDelayImmediateWait(std::string_view reason) {
  if (reason == "enabled") return 3s;
  if (reason == "restore") return 15s;
  if (reason == "startup") return 7s;
  return 5s;
}

AutoDelayScheduler::AutoDelayScheduler(Clock& clock, Hooks hooks)
    : clock_(clock), hooks_(std::move(hooks)) {}

AutoDelayScheduler::~AutoDelayScheduler() { Stop(); }

void AutoDelayScheduler::SetAppContext(const Context& ctx) {
  std::lock_guard lock(mu_);
  app_ = ctx;
  hasApp_ = true;
}

void AutoDelayScheduler::Refresh(const AutoDelayRefresh& refresh) {
  std::lock_guard lock(mu_);
  // The old schedule is joined under the lock so that two refreshes never
  // leave two schedules; its tasks only sleep and start batches.
  if (tasks_) tasks_->Stop();
  tasks_.reset();
  // With the preference off the old schedule is already joined and dropped, so Running() turns
  // false.
  if (stopped_ || !hooks_.behavior().autoDelayTest) return;
  // Tasks inherit app_, which stays Background until SetAppContext; runOne still starts nothing
  // before hasApp_ is set.
  tasks_ = std::make_unique<TaskGroup>(app_);
  if (refresh.Immediate) {
    tasks_->Go([this, reason = refresh.Reason](const Context& ctx) {
      if (clock_.Sleep(AutoDelayImmediateWait(reason), ctx)) runOne(ctx, reason);
    });
  }
  tasks_->Go([this](const Context& ctx) { runPeriodic(ctx); });
}

void AutoDelayScheduler::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (tasks_) tasks_->Stop();
  tasks_.reset();
}

bool AutoDelayScheduler::Running() const {
  std::lock_guard lock(mu_);
  return tasks_ != nullptr;
}

void AutoDelayScheduler::runPeriodic(const Context& ctx) {
  for (;;) {
    // Read on every cycle, so a changed interval takes effect after the current sleep.
    std::int64_t minutes = hooks_.behavior().autoDelayTestInterval;
    if (minutes <= 0) minutes = 60;
    if (!clock_.Sleep(std::chrono::minutes(minutes), ctx)) return;
    runOne(ctx, "scheduled");
  }
}

void AutoDelayScheduler::runOne(const Context& ctx, const std::string& reason) {
  // A schedule that ended while its time came starts nothing.
  if (ctx.Done() || !hasApp_ || !hooks_.behavior().autoDelayTest) return;
  hooks_.startBatch(reason);
}

}  // namespace tev::appcore
