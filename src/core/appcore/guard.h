// The disruptive-action guard: a restart of the core cuts every open
// connection, so a restart the user did not ask for directly (a changed DNS
// or network setting, a subscription refresh, a routing change applied in
// the background) is refused while long-lived proxied TCP connections are
// open, and waits in the background to run by itself once they are gone,
// for at most 30 minutes. Restarts the user asked for are never deferred.
//
// A long connection: TCP, older than the preferences' minimum age, through
// a real proxy node (not only DIRECT, REJECT or GLOBAL), and either moving
// more than 1 KiB in one direction or going to an interactive web
// application (kInteractiveHostKeywords), which may sit quiet for minutes.
//
// Locks: the guard's mu_ is a leaf lock (never held across a snapshot, an
// emission or a restart). The snapshot takes no controller lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/concurrency.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event_sink.h"
#include "core/appcore/behavior.h"
#include "core/traffic/connections.h"

namespace tev::appcore {

// Host names (lower case, matched as substrings of the lower-cased host or
// destination address) of interactive web applications: online editors, AI
// chat services, design and note-taking tools. Their connections count as
// long even when they move little data.
inline constexpr std::array<std::string_view, 9> kInteractiveHostKeywords = {
    "docs.google.com",   "vscode.dev", "chatgpt.com", "openai.com", "claude.ai",
    "gemini.google.com", "figma.com",  "canva.com",   "notion.so"};

// Restarts that are the user's own doing; never deferred.
inline constexpr std::array<std::string_view, 5> kUserInitiatedReasons = {
    "manual", "tun-toggle", "system-proxy-toggle", "config-switch", "config-save"};

bool IsUserInitiatedReason(std::string_view reason);

// A restart waits at most this long for the long connections to end.
inline constexpr std::chrono::minutes kPendingActionLimit{30};

struct LongConnectionSnapshot {
  bool hasActiveLongConnection = false;
  int count = 0;                   // qualifying connections
  std::vector<std::string> hosts;  // no empty or repeated names, first seen first
  std::int64_t maxDurationSeconds = 0;

  bool operator==(const LongConnectionSnapshot&) const = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(LongConnectionSnapshot, hasActiveLongConnection, count, hosts,
                                   maxDurationSeconds)

// The long connections among `list` at `now`, with the minimum age of `b`
// (60 s when it is not positive). A start time that does not read as
// RFC 3339 leaves its connection out.
LongConnectionSnapshot ComputeLongConnectionSnapshot(
    const std::vector<traffic::RawConnection>& list, const AppBehavior& b, WallTime now);

// The identity of every refusal: IsError(err, ErrLongConnectionActive)
// recognises one through any wrapping. The refusal's own text names the
// reason, the count and the hosts (LongConnectionActiveError::ToError).
inline const Error ErrLongConnectionActive{"Отложено из-за длительных соединений"};

// What a refusal carries.
struct LongConnectionActiveError {
  std::string Reason;
  int Count = 0;
  std::vector<std::string> Hosts;

  // "Отложено из-за длительных соединений: <reason> (обнаружено соединений:
  // <count>: <hosts joined by ", ">)", recognisable as ErrLongConnectionActive.
  Error ToError() const;
  bool operator==(const LongConnectionActiveError&) const = default;
};

// A restart waiting for the long connections to end.
struct PendingDisruptiveAction {
  std::string reason;
  WallTime createdAt;
  WallTime deadline;  // createdAt + kPendingActionLimit
};
void to_json(nlohmann::json& j, const PendingDisruptiveAction& a);

// Where the guard reads the core's open connections.
using ConnectionSource = std::function<Result<std::vector<traffic::RawConnection>>()>;

// The core's "/connections", read through its controller.
ConnectionSource CoreConnections();

struct GuardOptions {
  ConnectionSource connections;                              // empty: CoreConnections()
  std::chrono::nanoseconds tick = std::chrono::seconds(10);  // a waiting restart's check interval
};

class DisruptiveActionGuard {
 public:
  // Runs the restart a waiting action ends with.
  using Restart = std::function<Status(const Context& ctx, std::string_view reason)>;
  // A line for the application log ("info", "warn", "error").
  using Log = std::function<void(std::string_view level, const std::string& text)>;

  DisruptiveActionGuard(Clock& clock, EventSink& events, std::function<AppBehavior()> behavior,
                        Restart restart, Log log, GuardOptions options = {});
  // Stops the waiting actions.
  ~DisruptiveActionGuard();
  DisruptiveActionGuard(const DisruptiveActionGuard&) = delete;
  DisruptiveActionGuard& operator=(const DisruptiveActionGuard&) = delete;

  // The long connections now; empty when the connections cannot be read.
  LongConnectionSnapshot Snapshot() const;
  // The refusal of a restart for `reason`, or nothing when it may go ahead:
  // both protection preferences on, a reason that is not the user's own,
  // and a long connection open.
  std::optional<LongConnectionActiveError> Check(std::string_view reason) const;
  // Starts a waiting action for `reason`: every tick (the first one tick
  // after now) it gives up with a notice once the time limit has passed,
  // or, once no long connection is left, announces and runs the restart.
  // Each call waits on its own; nothing is merged or kept across runs.
  void QueuePending(std::string_view reason);
  // The actions waiting now, oldest first.
  std::vector<PendingDisruptiveAction> Pending() const;

  // The application's context: waiting actions end with it, and their
  // restarts run under it. Background until set.
  void SetAppContext(const Context& ctx);
  // Ends every waiting action (a restart in progress is cancelled) and
  // refuses new ones. Idempotent; not from within a restart.
  void Stop();

 private:
  LongConnectionSnapshot snapshot(const AppBehavior& b) const;
  void wait(const Context& groupCtx, std::uint64_t id, const PendingDisruptiveAction& action);
  void finishRestart(const Context& ctx, const std::string& reason);
  Context appContext() const;

  Clock& clock_;
  EventSink& events_;
  std::function<AppBehavior()> behavior_;
  Restart restart_;
  Log log_;
  ConnectionSource connections_;
  std::chrono::nanoseconds tick_;

  mutable std::mutex mu_;  // guards the fields below; a leaf lock
  Context appCtx_;
  std::uint64_t nextID_ = 0;
  std::map<std::uint64_t, PendingDisruptiveAction> pending_;

  TaskGroup waiting_;  // one task per waiting action
};

}  // namespace tev::appcore
