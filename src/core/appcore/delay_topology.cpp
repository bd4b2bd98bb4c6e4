// The pure side of delay tests: the presets, what a probe's error means,
// the group graph read from the core's /proxies map, the names a batch
// probes, and the two small synchronisation helpers of delay.h.
#include <algorithm>
#include <array>

#include "base/text.h"
#include "core/appcore/delay.h"
#include "core/clash/controller_client.h"

namespace tev::appcore {

using namespace std::chrono_literals;

namespace {

// Matched against the lowercased type, so "Selector" or "URLTest" count; any other type, empty
// included, makes a leaf.
constexpr std::array<std::string_view, 4> kGroupTypes = {"selector", "urltest", "fallback",
                                                         "loadbalance"};
// DIRECT, GLOBAL and REJECT, and the core's other built-ins that are no
// node one could test through (probing REJECT-DROP only waits out its time).
constexpr std::array<std::string_view, 6> kNotTestable = {"DIRECT",      "GLOBAL", "REJECT",
                                                          "REJECT-DROP", "PASS",   "COMPATIBLE"};

// A plain case-sensitive substring search; callers lowercase the text first.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words,
                             [&](std::string_view w) { return text.find(w) != std::string::npos; });
}

// An empty name counts as not testable, which drops groups whose leaf could not be resolved.
bool notTestable(std::string_view name) {
  return name.empty() || std::ranges::any_of(kNotTestable, [&](std::string_view n) {
           return EqualFoldASCII(n, name);
         });
}

// Missing or wrongly typed fields stay empty, and non-string members of "all" are skipped.
ProxyNodeMeta nodeFromJson(const std::string& name, const nlohmann::json& j) {
  ProxyNodeMeta m;
  m.Name = name;
  if (auto it = j.find("type"); it != j.end() && it->is_string()) m.Type = *it;
  if (auto it = j.find("now"); it != j.end() && it->is_string()) m.Now = *it;
  if (auto it = j.find("all"); it != j.end() && it->is_array()) {
    for (const auto& member : *it) {
      if (member.is_string()) m.All.push_back(member);
    }
  }
  m.IsGroup = std::ranges::find(kGroupTypes, ToLowerASCII(m.Type)) != kGroupTypes.end();
  return m;
}

}  // namespace

// Fields in declaration order: source, SilentUI, RetryFailed, total timeout, probe timeout, extra,
// workers. The manual batch shows its start and finish, allows 45 s in all, 8 s plus 800 ms per
// node, with 10 workers.
DelayTestOptions ManualDelayOptions() {
  return {std::string(kManualDelaySource), false, false, 45s, 8s, 800ms, 10};
}

// Automatic batches are silent. While an update downloads: 90 s in all, 12 s plus 1.2 s per node,
// 2 workers; otherwise 60 s, 8 s plus 0.8 s, 6 workers. No preset sets RetryFailed.
DelayTestOptions autoDelayOptions(std::string_view reason, bool appUpdateDownloading) {
  if (appUpdateDownloading) return {std::string(reason), true, false, 90s, 12s, 1200ms, 2};
  return {std::string(reason), true, false, 60s, 8s, 800ms, 6};
}

// Timeout words are checked first, so "tls handshake timeout" becomes "timeout", not
// "connect-error".
std::string classifyDelayError(const std::optional<Error>& err) {
  if (!err) return "success";
  std::string text = ToLowerASCII(err->Text());
  if (containsAny(text, {"deadline", "timeout", "context canceled"})) return "timeout";
  if (containsAny(
          text, {"tls", "handshake", "connect error", "connection refused", "connection reset"})) {
    return "connect-error";
  }
  return "test-error";
}

// Any of the three failure statuses is enough. The text check only matters for other statuses;
// "invalid delay format" with status "success" contains none of the words and is not retried.
bool isRetryableDelayFailure(const DelayResult& r) {
  if (r.Delay > 0) return false;
  std::string status = ToLowerASCII(TrimSpace(r.Status));
  if (status == "timeout" || status == "connect-error" || status == "test-error") return true;
  if (!r.Err) return false;
  return containsAny(ToLowerASCII(r.Err->Text()), {"timeout", "deadline", "tls", "connect"});
}

// Non-object entries are skipped. Each group resolves with a fresh visited set, and a group that
// leads nowhere gets no entry in either map. Groups under one leaf are listed in name order, since
// Nodes is a std::map.
Result<DelayTopology> delayTopologyFromData(const nlohmann::json& data) {
  auto groups = data.is_object() ? data.find("groups") : data.end();
  if (!data.is_object() || groups == data.end() || !groups->is_object()) {
    return Fail("invalid groups data");
  }
  DelayTopology t;
  for (const auto& [name, entry] : groups->items()) {
    if (entry.is_object()) t.Nodes.emplace(name, nodeFromJson(name, entry));
  }
  for (const auto& [name, meta] : t.Nodes) {
    if (!meta.IsGroup) continue;
    std::set<std::string> visited;
    std::string leaf = resolveSelectedLeaf(t, name, visited);
    if (leaf.empty()) continue;
    t.SelectedLeafByGroup[name] = leaf;
    t.GroupsBySelectedLeaf[leaf].push_back(name);
  }
  return t;
}

Result<DelayTopology> buildDelayTopology(const Context& ctx) {
  // The groups alone: the core's mode plays no part in a delay test.
  Result<nlohmann::json> groups = clash::GetProxiesWithContext(ctx);
  if (!groups) return Fail(groups.error());
  // Wraps the /proxies map into the shape delayTopologyFromData expects.
  return delayTopologyFromData(nlohmann::json{{"groups", std::move(*groups)}});
}

std::string resolveSelectedLeaf(const DelayTopology& t, const std::string& name,
                                std::set<std::string>& visited) {
  // The visited set ends cycles. Suppose A's choice is B and B's choice is A: the second visit to
  // A yields empty, and so does A. A set Now is followed alone; All is tried only when Now is
  // empty.
  if (name.empty() || !visited.insert(name).second) return {};
  auto it = t.Nodes.find(name);
  // Built-ins such as DIRECT come back as leaves too; normalizeTargets and allLeafNodes filter
  // them.
  if (it == t.Nodes.end() || !it->second.IsGroup) return name;
  if (!it->second.Now.empty()) return resolveSelectedLeaf(t, it->second.Now, visited);
  for (const std::string& member : it->second.All) {
    std::string leaf = resolveSelectedLeaf(t, member, visited);
    if (!leaf.empty()) return leaf;
  }
  return {};
}

// Built-ins are filtered both before and after a group is replaced by its leaf. Deduplication runs
// on the resolved leaf, so two groups selecting one node give one probe, in order of first
// appearance.
std::vector<std::string> normalizeTargets(const DelayTopology& t,
                                          const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& name : names) {
    if (notTestable(name)) continue;
    std::string target = name;
    if (auto it = t.Nodes.find(name); it != t.Nodes.end() && it->second.IsGroup) {
      auto leaf = t.SelectedLeafByGroup.find(name);
      target = leaf == t.SelectedLeafByGroup.end() ? std::string() : leaf->second;
      if (notTestable(target)) continue;
    }
    if (seen.insert(target).second) out.push_back(target);
  }
  return out;
}

// Comes out in name order, and only names present in the map, so a member absent from /proxies is
// never probed.
std::vector<std::string> allLeafNodes(const DelayTopology& t) {
  std::vector<std::string> out;
  for (const auto& [name, meta] : t.Nodes) {
    if (!meta.IsGroup && !notTestable(name)) out.push_back(name);
  }
  return out;
}

// --- DoneSignal and ProbeSlots ------------------------------------------------

void DoneSignal::Close() {
  // Closing twice is harmless; notify_all wakes every waiter.
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool DoneSignal::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool DoneSignal::Wait(const Context& ctx, std::chrono::nanoseconds timeout) const {
  // The timeout is layered on ctx, so either one ends the wait.
  auto [limited, cancel] = WithTimeout(ctx, timeout);
  bool closed = Wait(limited);
  cancel();
  return closed;
}

bool DoneSignal::Wait(const Context& ctx) const {
  std::unique_lock lock(mu_);
  return ctx.WaitFor(lock, cv_, [&] { return closed_; });
}

bool ProbeSlots::Acquire(const Context& ctx) {
  std::unique_lock lock(mu_);
  // On false no slot was taken, and the caller must not call Release.
  if (!ctx.WaitFor(lock, cv_, [&] { return free_ > 0; })) return false;
  --free_;
  return true;
}

void ProbeSlots::Release() {
  std::lock_guard lock(mu_);
  ++free_;
  // One slot freed, so one waiter is woken.
  cv_.notify_one();
}

}  // namespace tev::appcore
