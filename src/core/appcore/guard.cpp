#include "core/appcore/guard.h"

#include <algorithm>
#include <stop_token>

#include "base/format.h"
#include "base/text.h"
#include "core/appcore/controller.h"

namespace tev::appcore {

namespace {

// Chain entries that are the core's own outbounds, not a proxy node.
constexpr std::array<std::string_view, 3> kBuiltinOutbounds = {"DIRECT", "REJECT", "GLOBAL"};

// A connection through a node counts as busy past this many bytes one way.
constexpr std::int64_t kBusyBytes = 1024;

constexpr std::int64_t kDefaultMinSeconds = 60;

bool matchesKeyword(const traffic::ConnectionMetadata& m) {
  std::string host = ToLowerASCII(m.host);
  std::string ip = ToLowerASCII(m.destinationIP);
  return std::ranges::any_of(kInteractiveHostKeywords, [&](std::string_view k) {
    return host.find(k) != std::string::npos || ip.find(k) != std::string::npos;
  });
}

// The first chain entry that is not a built-in outbound decides: a real
// node carries the connection, and it is long when it matches a keyword or
// has moved data. A connection with only built-in entries never is.
bool qualifiesByRoute(const traffic::RawConnection& c, bool keyword) {
  for (const std::string& name : c.chains) {
    if (std::ranges::find(kBuiltinOutbounds, name) != kBuiltinOutbounds.end()) continue;
    return keyword || c.upload > kBusyBytes || c.download > kBusyBytes;
  }
  return false;
}

std::string joinHosts(const std::vector<std::string>& hosts) {
  std::string out;
  for (const std::string& h : hosts) {
    if (!out.empty()) out += ", ";
    out += h;
  }
  return out;
}

}  // namespace

bool IsUserInitiatedReason(std::string_view reason) {
  return std::ranges::find(kUserInitiatedReasons, reason) != kUserInitiatedReasons.end();
}

LongConnectionSnapshot ComputeLongConnectionSnapshot(
    const std::vector<traffic::RawConnection>& list, const AppBehavior& b, WallTime now) {
  const std::int64_t minAge =
      b.longConnectionMinSeconds > 0 ? b.longConnectionMinSeconds : kDefaultMinSeconds;
  LongConnectionSnapshot s;
  std::vector<std::string> hosts;
  for (const traffic::RawConnection& c : list) {
    std::optional<WallTime> start = ParseRFC3339(c.start);
    if (!start) continue;
    // Whole seconds, the fraction dropped.
    const std::int64_t age = std::chrono::duration_cast<std::chrono::seconds>(now - *start).count();
    if (age < minAge || ToLowerASCII(c.metadata.network) != "tcp") continue;
    if (!qualifiesByRoute(c, matchesKeyword(c.metadata))) continue;
    ++s.count;
    hosts.push_back(c.metadata.host);
    s.maxDurationSeconds = std::max(s.maxDurationSeconds, age);
  }
  s.hasActiveLongConnection = s.count > 0;
  for (std::string& h : hosts) {
    if (h.empty() || std::ranges::find(s.hosts, h) != s.hosts.end()) continue;
    s.hosts.push_back(std::move(h));
  }
  return s;
}

Error LongConnectionActiveError::ToError() const {
  return Error::Wrapping(Sprintf("Отложено из-за длительных соединений: %s (обнаружено соединений: "
                                 "%d: %s)",
                                 Reason, Count, joinHosts(Hosts)),
                         {ErrLongConnectionActive});
}

void to_json(nlohmann::json& j, const PendingDisruptiveAction& a) {
  j = nlohmann::json{{"reason", a.reason},
                     {"createdAt", FormatRFC3339(a.createdAt)},
                     {"deadline", FormatRFC3339(a.deadline)}};
}

ConnectionSource CoreConnections() {
  return [] { return traffic::FetchConnections(Context::Background()); };
}

// --- the guard ---------------------------------------------------------------

DisruptiveActionGuard::DisruptiveActionGuard(Clock& clock, EventSink& events,
                                             std::function<AppBehavior()> behavior, Restart restart,
                                             Log log, GuardOptions options)
    : clock_(clock),
      events_(events),
      behavior_(std::move(behavior)),
      restart_(std::move(restart)),
      log_(std::move(log)),
      connections_(options.connections ? std::move(options.connections) : CoreConnections()),
      tick_(options.tick) {}

DisruptiveActionGuard::~DisruptiveActionGuard() { Stop(); }

LongConnectionSnapshot DisruptiveActionGuard::Snapshot() const { return snapshot(behavior_()); }

LongConnectionSnapshot DisruptiveActionGuard::snapshot(const AppBehavior& b) const {
  // A failed query counts as no long connection: the restart goes ahead.
  Result<std::vector<traffic::RawConnection>> list = connections_();
  if (!list || list->empty()) return {};
  return ComputeLongConnectionSnapshot(*list, b, clock_.Now());
}

std::optional<LongConnectionActiveError> DisruptiveActionGuard::Check(
    std::string_view reason) const {
  AppBehavior b = behavior_();
  if (!b.longConnectionProtection || !b.deferRestartWhenActive) return std::nullopt;
  if (IsUserInitiatedReason(reason)) return std::nullopt;
  LongConnectionSnapshot s = snapshot(b);
  if (!s.hasActiveLongConnection) return std::nullopt;
  return LongConnectionActiveError{std::string(reason), s.count, std::move(s.hosts)};
}

void DisruptiveActionGuard::QueuePending(std::string_view reason) {
  PendingDisruptiveAction action;
  action.reason = std::string(reason);
  action.createdAt = clock_.Now();
  action.deadline = action.createdAt + kPendingActionLimit;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = ++nextID_;
    pending_.emplace(id, action);
  }
  bool started =
      waiting_.Go([this, id, action](const Context& groupCtx) { wait(groupCtx, id, action); });
  if (!started) {
    // Stopping: the application is going away and takes the action with it.
    std::lock_guard lock(mu_);
    pending_.erase(id);
  }
}

std::vector<PendingDisruptiveAction> DisruptiveActionGuard::Pending() const {
  std::lock_guard lock(mu_);
  std::vector<PendingDisruptiveAction> out;
  out.reserve(pending_.size());
  for (const auto& [id, action] : pending_) out.push_back(action);
  return out;
}

void DisruptiveActionGuard::SetAppContext(const Context& ctx) {
  std::lock_guard lock(mu_);
  appCtx_ = ctx;
}

Context DisruptiveActionGuard::appContext() const {
  std::lock_guard lock(mu_);
  return appCtx_;
}

void DisruptiveActionGuard::Stop() { waiting_.Stop(); }

void DisruptiveActionGuard::wait(const Context& groupCtx, std::uint64_t id,
                                 const PendingDisruptiveAction& action) {
  // The action ends with the application or with the guard, whichever
  // goes first; its restart runs under the same token.
  auto [ctx, release] = WithCancel(appContext());
  {
    std::stop_callback withGuard(groupCtx.Token(), release);
    // Ticks keep to the schedule set at queuing; a late wake-up (a slow
    // restart, a suspended machine) skips the ticks it missed.
    WallTime next = action.createdAt;
    while (true) {
      WallTime now = clock_.Now();
      do {
        next += std::chrono::duration_cast<WallTime::duration>(tick_);
      } while (next <= now);
      if (!clock_.Sleep(next - now, ctx)) break;
      if (ctx.Done()) break;
      if (clock_.Now() > action.deadline) {
        events_.Emit("notify-error",
                     Sprintf("Отложенный перезапуск отменён: длительные соединения так и не "
                             "завершились (%s)",
                             action.reason));
        break;
      }
      if (Snapshot().hasActiveLongConnection) continue;
      events_.Emit("notify-success",
                   Sprintf("Длительные соединения завершены, выполняется отложенная задача (%s)",
                           action.reason));
      finishRestart(ctx, action.reason);
      break;
    }
  }
  release();
  std::lock_guard lock(mu_);
  pending_.erase(id);
}

// The restart passes the guard again: a long connection that opened since
// the last tick defers it anew (the restart queues a further action). Any
// other failure has no caller left to see it, so the page is told.
void DisruptiveActionGuard::finishRestart(const Context& ctx, const std::string& reason) {
  Status st = restart_(ctx, reason);
  if (st) return;
  if (IsError(st.error(), ErrLongConnectionActive)) {
    log_("info", Sprintf("Отложенный перезапуск (%s) снова отложен: %v", reason, st.error()));
    return;
  }
  if (ctx.Done()) return;  // the application is going away
  log_("warn", Sprintf("Отложенный перезапуск (%s) не удался: %v", reason, st.error()));
  events_.Emit("notify-error", st.error().Text());
}

// --- the controller's side -----------------------------------------------------

LongConnectionSnapshot Controller::GetLongConnectionSnapshot() const { return guard_.Snapshot(); }

Status Controller::guardDisruptiveAction(std::string_view reason) {
  if (std::optional<LongConnectionActiveError> refusal = guard_.Check(reason)) {
    return Fail(refusal->ToError());
  }
  return {};
}

void Controller::queuePendingDisruptiveAction(std::string_view reason) {
  guard_.QueuePending(reason);
  logInfo("Перезапуск ядра (%s) отложен до завершения длительных соединений", reason);
}

std::vector<PendingDisruptiveAction> Controller::PendingDisruptiveActions() const {
  return guard_.Pending();
}

void Controller::StopPendingDisruptiveActions() { guard_.Stop(); }

}  // namespace tev::appcore
