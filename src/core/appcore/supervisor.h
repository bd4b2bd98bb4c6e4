// The core supervisor: the user never starts or stops the proxy core. A
// user action writes what is wanted into the desired state and asks for a
// reconciliation; the supervisor turns the desired state into a plan and
// brings the core process and the system proxy into line with it, one
// reconciliation at a time. A watchdog repeats that every 5 s while the
// core is wanted, and a core that ends on its own is reconciled at once
// through a queued request.
//
// Locks: mu_ is held for the whole of every reconciliation and is the
// outermost lock of the controller's core work (the order is in
// controller.h). runMu_ only guards the loop's token and tasks and is never
// held while a reconciliation runs or a task is joined.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/concurrency.h"
#include "base/context.h"
#include "base/error.h"

namespace tev::appcore {

class Controller;
struct AppBehavior;
struct AppState;
struct DesiredState;

// Errors whose texts the page matches on.
inline const Error ErrNoActiveConfig{"no active config selected"};
inline const Error ErrHelperInstallRequired{"helper_install_required"};
inline const Error ErrHelperRepairRequired{"helper_repair_required"};
inline const Error ErrWintunMissing{"wintun_missing"};

// What a reconciliation aims at, computed from the desired state, the
// preferences and the page's snapshot; never stored.
struct RuntimePlan {
  bool CoreRunning = false;  // the core, the system proxy or TUN is wanted
  bool Tun = false;
  bool SystemProxy = false;
  std::string ActiveConfig;   // the desired profile, else the preferences'
  std::string Mode;           // the desired mode, with the preferences' profile the preferences'
  bool NeedsRestart = false;  // the running core has another TUN flag or profile
  std::string Reason;

  bool operator==(const RuntimePlan&) const = default;
};

RuntimePlan BuildRuntimePlan(const DesiredState& desired, const AppBehavior& behavior,
                             const AppState& snapshot, std::string_view reason);

class CoreSupervisor {
 public:
  static constexpr std::size_t kQueueCapacity = 10;
  static constexpr std::chrono::seconds kWatchdogInterval{5};
  // A queued or watchdog reconciliation's deadline; for a queued one it runs
  // from the moment it is offered, so time spent waiting counts.
  static constexpr std::chrono::seconds kRequestDeadline{8};

  CoreSupervisor(Controller& controller, Clock& clock);
  // Stops the loop and joins its tasks.
  ~CoreSupervisor();
  CoreSupervisor(const CoreSupervisor&) = delete;
  CoreSupervisor& operator=(const CoreSupervisor&) = delete;

  // Starts the loop (queued requests and the watchdog) under a token derived
  // from `ctx`; a loop started before is stopped first.
  void Start(const Context& ctx);
  // Cancels the loop's token and joins its tasks. Must not be called from
  // inside a reconciliation.
  void Stop();

  // Offers a reconciliation to the loop without blocking; a full queue
  // drops it.
  void ReconcileAsync(std::string reason);
  // One reconciliation, on the caller's thread, after any running one.
  Status Reconcile(const Context& ctx, std::string_view reason);

 private:
  struct Request {
    std::string reason;
    Context ctx;
    CancelFunc release;
  };

  Status reconcileLocked(const Context& ctx, std::string_view reason);
  void serveQueue(const Context& ctx);
  void watchdog(const Context& ctx);
  void releasePending();

  Controller& controller_;
  Clock& clock_;
  std::mutex mu_;  // held for the whole of every reconciliation

  std::mutex runMu_;  // guards token_ and run_
  Context token_;     // the loop's token; the root until Start
  CancelFunc cancel_;
  std::unique_ptr<TaskGroup> run_;  // the queue server and the watchdog

  BoundedQueue<Request> queue_{kQueueCapacity};
};

}  // namespace tev::appcore
