// DelayTestManager's single tests (the user's click on one node) and the
// probe itself, shared with the batches: one delay request to the core,
// bounded by the ten probe slots, and its result on its way to the page.
#include <chrono>

#include "base/text.h"
#include "core/appcore/controller.h"
#include "core/appcore/delay.h"
#include "core/clash/controller_client.h"
#include "core/clash/runtime_settings.h"

namespace tev::appcore {

using namespace std::chrono_literals;

namespace {

// Right after a start the core's first connections are slow: a short try,
// then a longer one.
constexpr auto kWarmupProbe = 2500ms;
// The pause between the short warmup try and the longer retry. If ctx ends during it, probeSingle
// returns the first result.
constexpr auto kWarmupRetryPause = 200ms;
constexpr auto kWarmupRetryProbe = 6500ms;
// Added on our side to both warmup tries. The core is told only the probe value, for example 2500
// ms, while our context ends at 3100 ms.
constexpr auto kWarmupExtra = 600ms;
// Outside warmup a single test gives the core 8 s and our deadline 8.8 s, the same as the manual
// batch preset.
constexpr auto kSingleProbe = 8s;
constexpr auto kSingleExtra = 800ms;

// Truncates to whole milliseconds: 2500ms gives 2500 and 1999999ns gives 1. This is the timeout
// handed to the core.
int wholeMs(std::chrono::nanoseconds d) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// Read afresh on every call. A failed read and a blank or whitespace-only testUrl both fall back
// to the built-in URL.
std::string delayTestURL() {
  Result<clash::NetworkConfig> net = clash::GetNetworkConfig();
  std::string url = net ? std::string(TrimSpace(net->testUrl)) : std::string();
  return url.empty() ? std::string(clash::kDefaultDelayTestURL) : url;
}

// Delay 0 and status "timeout" whatever ended ctx. When ctx reports no error yet, ErrCanceled is
// used.
DelayResult canceledDelayResult(const std::string& name, const Context& ctx, std::string message) {
  return {name, 0, "timeout", ctx.Err().value_or(ErrCanceled), std::move(message)};
}

// The order is: ask a running auto batch to stop (up to 300 ms, outcome ignored), lease the delay
// core, read the topology, map a group to its leaf, mark the leaf busy, take a slot within 3 s,
// probe. The lease lives until return, so the core's idle-stop timer can only begin after the
// result was emitted.
Result<int> DelayTestManager::TestProxy(const Context& ctx, std::string_view name) {
  if (name.empty()) return Fail("empty proxy name");
  cancelAutoBatchAndWait(ctx, kSingleWaitsForAuto);
  Result<Controller::DelayCoreLease> lease = controller_.EnsureDelayCore(ctx);
  if (!lease) return Fail(lease.error());
  Result<DelayTopology> t = buildDelayTopology(ctx);
  if (!t) return Fail(t.error());
  std::string leaf(name);
  // A leaf, or a name the topology does not know, is probed as given.
  if (auto it = t->Nodes.find(leaf); it != t->Nodes.end() && it->second.IsGroup) {
    auto selected = t->SelectedLeafByGroup.find(leaf);
    if (selected == t->SelectedLeafByGroup.end()) return Fail("group has no selectable leaf");
    leaf = selected->second;
  }
  // A second click on the same leaf, or on a group leading to a leaf under test, is answered with
  // busy.
  if (!beginSingle(leaf)) return Fail(ErrDelayTestBusy);
  auto [slotCtx, cancelSlot] = WithTimeout(ctx, kSingleSlotWait);
  bool slot = sem_.Acquire(slotCtx);
  cancelSlot();
  // The slot wait is capped at 3 s. The caller's own cancellation wins; otherwise all ten slots
  // stayed taken and the answer is busy.
  if (!slot) {
    endSingle(leaf);
    if (std::optional<Error> err = ctx.Err()) return Fail(*err);
    return Fail(ErrDelayTestBusy);
  }
  DelayResult r = probeSingle(ctx, leaf, lease->Warmup());
  sem_.Release();
  endSingle(leaf);
  // Emitted on failure too, so the page shows the status for the leaf and its groups.
  emitDelayResult(&*t, r);
  if (r.Err || r.Delay <= 0) return Fail(r.Err.value_or(Error("invalid delay format")));
  return r.Delay;
}

DelayResult DelayTestManager::probeSingle(const Context& ctx, const std::string& leaf,
                                          bool warmup) {
  const std::string url = delayTestURL();
  if (!warmup) return testOneDurationRaw(ctx, leaf, url, kSingleProbe, kSingleExtra);
  DelayResult r = testOneDurationRaw(ctx, leaf, url, kWarmupProbe, kWarmupExtra);
  // Only a failed first try that is retryable gets the longer second one.
  if (r.Delay > 0 || !isRetryableDelayFailure(r)) return r;
  if (ctx.Wait(kWarmupRetryPause)) return r;
  return testOneDurationRaw(ctx, leaf, url, kWarmupRetryProbe, kWarmupExtra);
}

bool DelayTestManager::beginSingle(const std::string& leaf) {
  std::lock_guard lock(mu_);
  return activeSingles_.insert(leaf).second;
}

void DelayTestManager::endSingle(const std::string& leaf) {
  std::lock_guard lock(mu_);
  activeSingles_.erase(leaf);
}

// Takes no probe slot; TestProxy and testOneDuration hold one around it. A positive delay keeps
// Err and Message empty; otherwise Err is set and Message carries its text.
DelayResult DelayTestManager::testOneDurationRaw(const Context& ctx, const std::string& name,
                                                 const std::string& url,
                                                 std::chrono::nanoseconds probe,
                                                 std::chrono::nanoseconds extra) {
  // Our deadline sits past the core's own timeout, so the core normally answers first, e.g. 8 s
  // plus 800 ms.
  auto [probeCtx, cancel] = WithTimeout(ctx, probe + extra);
  Result<int> delay = clash::GetProxyDelay(probeCtx, name, url, wholeMs(probe));
  cancel();
  DelayResult r{name, 0, "", std::nullopt, ""};
  if (!delay) r.Err = delay.error();
  r.Status = classifyDelayError(r.Err);
  if (delay && *delay > 0) {
    r.Delay = *delay;
  } else {
    if (!r.Err) r.Err = Error("invalid delay format");
    r.Message = r.Err->Text();
  }
  return r;
}

DelayResult DelayTestManager::testOneDuration(const Context& ctx, const std::string& name,
                                              const std::string& url,
                                              std::chrono::nanoseconds probe,
                                              std::chrono::nanoseconds extra) {
  // Waits for a slot with no limit but ctx.
  if (!sem_.Acquire(ctx)) return canceledDelayResult(name, ctx, "Задача отменена");
  DelayResult r = testOneDurationRaw(ctx, name, url, probe, extra);
  sem_.Release();
  return r;
}

// One leaf event, then a copy for every group whose choice resolves to this leaf, renamed to the
// group and tagged "group-derived" with "from" the leaf. For example, a result for A, with group
// Auto selecting A, emits for A and for Auto. With no topology only the leaf event goes out.
void DelayTestManager::emitDelayResult(const DelayTopology* t, const DelayResult& r) {
  nlohmann::json leaf = {{"name", r.Name},
                         {"delay", r.Delay},
                         {"status", r.Status},
                         {"message", r.Message},
                         {"source", "leaf"}};
  events_.Emit("proxy-delay-update", leaf);
  if (!t) return;
  auto groups = t->GroupsBySelectedLeaf.find(r.Name);
  if (groups == t->GroupsBySelectedLeaf.end()) return;
  for (const std::string& group : groups->second) {
    nlohmann::json derived = leaf;
    derived["name"] = group;
    derived["source"] = "group-derived";
    derived["from"] = r.Name;
    events_.Emit("proxy-delay-update", derived);
  }
}

}  // namespace tev::appcore
