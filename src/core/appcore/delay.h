// Delay tests: how long a node takes to fetch the test page through the
// running core, for one node on the user's click (TestProxy) or for many
// at once (a batch: the user's, or the scheduler's automatic one). Every
// result goes to the page as "proxy-delay-update", for the node itself and
// for each group whose current choice leads to it.
//
// The core need not be running: the controller starts it just for the
// test (the delay core, delay_core.cpp) and stops it 15 s after the last
// test let go of it.
//
//   delay_topology.cpp  the group graph: which leaf each group leads to,
//                       which names a batch probes, error classification
//   delay.cpp           DelayTestManager: batches and single tests
//   delay_core.cpp      the controller's on-demand delay core
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/concurrency.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event_sink.h"

namespace tev::appcore {

class Controller;

// The answer to a second batch while one runs, or to a second single test
// of a node under test; the page recognises the text and ignores it.
inline const Error ErrDelayTestBusy{"DELAY_TEST_BUSY"};

// "manual" for the user's batch; automatic batches carry the scheduler's reason.
inline constexpr std::string_view kManualDelaySource = "manual";

struct DelayTestOptions {
  std::string Source;
  bool SilentUI = false;     // no "proxy-test-start", no "proxy-test-finished"
  bool RetryFailed = false;  // failed nodes are probed once more after the batch
  std::chrono::nanoseconds TotalTimeout{0};
  std::chrono::nanoseconds ProbeTimeout{0};  // what the core is given per node
  std::chrono::nanoseconds ProbeExtra{0};    // added on our side to each probe's deadline
  int Concurrency = 0;                       // probe workers
};

// The presets: the user's batch, and the automatic one with and without an
// application update downloading (which leaves less bandwidth to probe with).
DelayTestOptions ManualDelayOptions();
DelayTestOptions autoDelayOptions(std::string_view reason, bool appUpdateDownloading);

struct DelayResult {
  std::string Name;    // the leaf node
  int Delay = 0;       // ms; 0 when the probe failed
  std::string Status;  // "success", "timeout", "connect-error" or "test-error"
  std::optional<Error> Err;
  std::string Message;  // the error's text, or empty
};

// "success" without an error; otherwise by the error's words.
std::string classifyDelayError(const std::optional<Error>& err);
// Whether a failed probe is worth one more try.
bool isRetryableDelayFailure(const DelayResult& r);

struct ProxyNodeMeta {
  std::string Name;
  std::string Type;
  std::string Now;               // a group's current choice; empty for leaves
  std::vector<std::string> All;  // a group's members, in the core's order
  bool IsGroup = false;
};

struct DelayTopology {
  std::map<std::string, ProxyNodeMeta> Nodes;
  std::map<std::string, std::string> SelectedLeafByGroup;
  std::map<std::string, std::vector<std::string>> GroupsBySelectedLeaf;
};

// The topology from the core's initial data ({"mode", "groups": the
// /proxies map}); fails with "invalid groups data" when "groups" is not an
// object.
Result<DelayTopology> delayTopologyFromData(const nlohmann::json& data);
// The same, with the initial data fetched from the running core.
Result<DelayTopology> buildDelayTopology(const Context& ctx);
// The leaf a name leads to through the groups' current choices, else
// through their first member that leads anywhere; empty when none does.
// A name the topology does not know is a leaf. Cycles end.
std::string resolveSelectedLeaf(const DelayTopology& t, const std::string& name,
                                std::set<std::string>& visited);
// The leaves a batch over `names` probes: groups replaced by their leaves,
// the core's built-ins (DIRECT, GLOBAL, REJECT, REJECT-DROP, PASS,
// COMPATIBLE; any case) left out, each leaf once, in order.
std::vector<std::string> normalizeTargets(const DelayTopology& t,
                                          const std::vector<std::string>& names);
// Every leaf of the topology except those built-ins, each once.
std::vector<std::string> allLeafNodes(const DelayTopology& t);

// The page delay tests fetch: the network settings' testUrl, else the
// built-in one.
std::string delayTestURL();
// A probe that never ran because `ctx` ended: a timeout with ctx's error.
DelayResult canceledDelayResult(const std::string& name, const Context& ctx, std::string message);

// A one-shot signal: closed once, waited on by anyone.
class DoneSignal {
 public:
  void Close();
  bool Closed() const;
  // True once closed; false when `timeout` passed or `ctx` ended first.
  bool Wait(const Context& ctx, std::chrono::nanoseconds timeout) const;
  bool Wait(const Context& ctx) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool closed_ = false;
};

// A counting semaphore whose waits end with a Context.
class ProbeSlots {
 public:
  explicit ProbeSlots(int count) : free_(count) {}
  // False when `ctx` ended before a slot was free.
  bool Acquire(const Context& ctx);
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int free_;
};

class DelayTestManager {
 public:
  static constexpr int kSlots = 10;
  static constexpr std::chrono::milliseconds kUserBatchWaitsForAuto{500};
  static constexpr std::chrono::milliseconds kSingleWaitsForAuto{300};
  static constexpr std::chrono::seconds kSingleSlotWait{3};

  DelayTestManager(Controller& controller, EventSink& events);
  // Stop() first.
  ~DelayTestManager();
  DelayTestManager(const DelayTestManager&) = delete;
  DelayTestManager& operator=(const DelayTestManager&) = delete;

  // The user's batch over `names` (empty: every leaf). An automatic batch
  // that runs is cancelled first, if it ends within 500 ms.
  void TestAllProxies(const Context& ctx, const std::vector<std::string>& names);
  // The scheduler's batch over every leaf.
  void TestAllProxiesAuto(const Context& ctx, std::string_view reason);
  // The common batch: reports everything through events, returns nothing.
  void TestAllProxiesWithOptions(const Context& ctx, const std::vector<std::string>& names,
                                 DelayTestOptions options);
  // The same two batches on a background task of the manager's; return at once.
  void StartTestAllProxies(std::vector<std::string> names);
  void StartTestAllProxiesAuto(std::string reason);

  // One node (a group: its selected leaf); its delay in ms.
  Result<int> TestProxy(const Context& ctx, std::string_view name);

  // Cancels a running automatic batch and waits up to `wait` for it to end;
  // true when it ended in time or there was none.
  bool cancelAutoBatchAndWait(const Context& ctx, std::chrono::nanoseconds wait);

  // Cancels the batches and joins the background tasks. The controller
  // calls it before its own members go.
  void Stop();

 private:
  struct Batch;
  struct Collected {
    std::vector<DelayResult> held;  // every result, when not emitted as it came
    std::vector<DelayResult> kept;  // failed results waiting for a retry
    std::size_t results = 0;
    std::size_t timeouts = 0;
  };

  std::string runGuarded(const Context& ctx, const std::vector<std::string>& names,
                         const DelayTestOptions& o);
  void runBatch(const Context& ctx, const DelayTopology& t, const std::vector<std::string>& targets,
                const DelayTestOptions& o);
  Collected collect(const Context& ctx, const DelayTopology& t,
                    const std::vector<std::string>& targets, const DelayTestOptions& o,
                    const std::string& url, bool streamed);
  bool discardForDownload(const DelayTestOptions& o, const Collected& c);
  void retryFailed(const Context& ctx, const DelayTopology& t, const std::vector<DelayResult>& kept,
                   const std::string& url);
  void endBatch(const DelayTestOptions& o, const std::string& text, const CancelFunc& cancel,
                const std::shared_ptr<DoneSignal>& done);

  DelayResult testOneDurationRaw(const Context& ctx, const std::string& name,
                                 const std::string& url, std::chrono::nanoseconds probe,
                                 std::chrono::nanoseconds extra);
  DelayResult testOneDuration(const Context& ctx, const std::string& name, const std::string& url,
                              std::chrono::nanoseconds probe, std::chrono::nanoseconds extra);
  DelayResult probeSingle(const Context& ctx, const std::string& leaf, bool warmup);
  void emitDelayResult(const DelayTopology* t, const DelayResult& r);
  bool beginSingle(const std::string& leaf);
  void endSingle(const std::string& leaf);

  Controller& controller_;
  EventSink& events_;
  ProbeSlots sem_{kSlots};

  std::mutex mu_;  // guards the fields below; never held across a probe or an event
  std::string state_ = "idle";
  std::string batchSource_;
  CancelFunc batchCancel_;
  std::shared_ptr<DoneSignal> batchDone_;
  std::set<std::string> activeSingles_;

  TaskGroup background_;  // batches started by the Start* calls
};

}  // namespace tev::appcore
