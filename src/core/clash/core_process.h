// The one core process of the application: started directly as a child of
// ours, or through the elevated helper service when TUN mode needs
// administrator rights; stopped on request; watched, so that a core that
// ends on its own is reported once through the exit callback.
//
// A pid file remembers a directly started core, so that one left behind by
// an earlier run of ours is ended at the next start, and only when its
// image is our core's file. This module does not build the configuration
// and does not decide when to start or stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/concurrency.h"
#include "base/context.h"
#include "base/error.h"
#include "core/sys/child.h"

namespace tev::clash {

// What the core process needs of the helper service's pipe client.
class HelperClient {
 public:
  struct CoreStatusData {
    bool running = false;
    std::uint32_t pid = 0;
    std::string error;
  };
  virtual ~HelperClient() = default;
  virtual Status StartCore(const std::filesystem::path& corePath,
                           const std::filesystem::path& binDir,
                           const std::filesystem::path& runtimeConfig,
                           const std::vector<std::string>& args) = 0;
  virtual Status StopCore() = 0;
  virtual Result<CoreStatusData> CoreStatus() = 0;
};

// The client used until the helper service exists in this build: every call
// fails the way a client fails whose pipe nobody serves.
std::shared_ptr<HelperClient> UnreachableHelperClient();

// "ядро аварийно завершилось" and its TUN variant, as given to the exit callback.
inline constexpr std::string_view kCoreCrashedMessage = "ядро аварийно завершилось";
inline constexpr std::string_view kHelperCoreCrashedMessage =
    "ядро аварийно завершилось (режим TUN)";

class CoreProcess {
 public:
  // `watchInterval`: how often a core started through the helper is asked
  // after; two failed answers in a row count as its end. `clock` times the
  // pauses between launch attempts the system refused.
  explicit CoreProcess(std::shared_ptr<HelperClient> helper = UnreachableHelperClient(),
                       std::chrono::milliseconds watchInterval = std::chrono::seconds(3),
                       Clock& clock = SystemClock());
  // Stops a running core and joins the waiter and watcher tasks.
  ~CoreProcess();
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;

  // Starts the core unless it runs already (then success at once). A
  // launch the system refuses is tried again after growing pauses, which
  // end early when `ctx` ends or Stop is called.
  Status Start(const Context& ctx, bool viaHelper);
  // Stops the core; failures are logged, never returned. A start that is
  // pausing between launch attempts gives up first.
  void Stop();
  bool IsRunning() const { return running_; }
  bool ViaHelper() const { return viaHelper_; }
  // Called, with no lock held, when the core ends without being asked to.
  void SetOnExitCallback(std::function<void(const std::string&)> fn);
  // Makes the core's files ready: assets, the Subscriptions folder, a
  // minimal runtime configuration when there is none.
  Status PrepareEnv(const Context& ctx);

 private:
  struct Done;  // closed when the direct child has been reaped

  Status launchDirect(const Context& ctx);
  Status launchViaHelper();
  Result<std::unique_ptr<sys::Child>> startWithRetries(const Context& ctx);
  void waitFor(const std::shared_ptr<sys::Child>& child, const std::shared_ptr<Done>& done);
  void watchHelper(const Context& ctx, std::uint64_t generation);
  void reportExit(std::string_view message);

  std::shared_ptr<HelperClient> helper_;
  const std::chrono::milliseconds watchInterval_;
  Clock& clock_;

  // Lock order: mu_ is taken before launchMu_, the controller client's pool
  // lock (ResetAPIConnections) and the asset store's locks; the exit
  // callback runs with no lock held.
  mutable std::mutex mu_;  // the process lock: serialises Start, Stop and final state changes
  // Guards cancelLaunch_: Stop takes it alone, before mu_, so that it can
  // end the pauses of a Start that holds mu_.
  std::mutex launchMu_;
  CancelFunc cancelLaunch_;            // while a Start runs
  std::shared_ptr<sys::Child> child_;  // the direct child, while it is current
  std::shared_ptr<Done> done_;
  std::function<void(const std::string&)> onExit_;

  std::atomic<bool> running_{false};
  std::atomic<bool> viaHelper_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> generation_{0};

  TaskGroup tasks_;  // waiters and watchers; declared last, stopped first
};

// The process-wide core the rest of the program drives.
CoreProcess& DefaultCoreProcess();

}  // namespace tev::clash
