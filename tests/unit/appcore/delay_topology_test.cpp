// The pure side of delay tests: what a probe's error is called, which
// failures are worth a retry, the group graph read from the core's
// /proxies map (chains, fallbacks to members, cycles, junk entries), the
// names a batch probes, and the presets.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/appcore/delay.h"

namespace tev::appcore {
namespace {

using namespace std::chrono_literals;

// Matching is case-insensitive ("Dial TIMEOUT", "Connection Refused"). A cancelled context counts
// as a timeout, HTTP 504 with "Timeout" is a timeout while HTTP 503 is a test error, and empty
// text also falls to test-error.
TEST(DelayClassification, ErrorTextsGiveTheirStatus) {
  struct Case {
    std::optional<std::string> error;
    std::string status;
  } cases[] = {
      {std::nullopt, "success"},
      {"context deadline exceeded", "timeout"},
      {"context canceled", "timeout"},
      {"mihomo delay failed: HTTP 504: Timeout", "timeout"},
      {"Dial TIMEOUT", "timeout"},
      {"TLS handshake failed", "connect-error"},
      {"remote error: handshake", "connect-error"},
      {"connect error: no route", "connect-error"},
      {"dial tcp: Connection Refused", "connect-error"},
      {"read: connection reset by peer", "connect-error"},
      {"mihomo delay failed: HTTP 503: An error occurred in the delay test", "test-error"},
      {"invalid delay format", "test-error"},
      {"", "test-error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.value_or("<none>"));
    std::optional<Error> err;
    // A missing error stands for a probe that returned no error.
    if (c.error) err = Error(*c.error);
    EXPECT_EQ(classifyDelayError(err), c.status);
  }
}

// A positive delay is never retried. The status is compared trimmed and case-insensitively;
// timeout, connect-error and test-error retry, while success and empty do not. For any other
// status the error text decides: TLS, connect or deadline retries, and a bare "refused" does not.
TEST(DelayClassification, RetryableFailures) {
  struct Case {
    int delay;
    std::string status;
    std::optional<std::string> error;
    bool retry;
  } cases[] = {
      {120, "timeout", "context deadline exceeded", false},  // a delay is never retried
      {0, "timeout", std::nullopt, true},
      {0, " Connect-Error ", std::nullopt, true},
      {0, "test-error", "HTTP 503", true},
      {0, "success", std::nullopt, false},
      {0, "", std::nullopt, false},
      {0, "other", "TLS alert", true},
      {0, "other", "dial: Connect failed", true},
      {0, "other", "read deadline", true},
      {0, "other", "refused", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + " / " + c.error.value_or("<none>"));
    DelayResult r{"n", c.delay, c.status, std::nullopt, ""};
    if (c.error) r.Err = Error(*c.error);
    EXPECT_EQ(isRetryableDelayFailure(r), c.retry);
  }
}

// The core's /proxies map as it reports it: type names in its own case,
// built-ins among the entries, and one entry that is not an object.
nlohmann::json sampleData() {
  auto group = [](const char* type, const char* now, std::vector<std::string> all) {
    return nlohmann::json{{"type", type}, {"now", now}, {"all", all}};
  };
  auto leaf = [](const char* type) { return nlohmann::json{{"type", type}}; };
  nlohmann::json groups = {
      {"PROXY", group("Selector", "Auto", {"Auto", "n1", "DIRECT"})},
      {"Auto", group("URLTest", "", {"Lost", "n1"})},
      {"Lost", group("Selector", "", {})},
      {"FB", group("Fallback", "n2", {"n1", "n2"})},
      {"LB", group("LoadBalance", "", {"DIRECT"})},
      {"C1", group("Selector", "C2", {"C2"})},
      {"C2", group("Selector", "C1", {"C1"})},
      {"GLOBAL", group("Selector", "PROXY", {"PROXY", "DIRECT"})},
      {"n1", leaf("Vless")},
      {"n2", leaf("Trojan")},
      {"DIRECT", leaf("Direct")},
      {"REJECT", leaf("Reject")},
      {"REJECT-DROP", leaf("RejectDrop")},
      {"PASS", leaf("Pass")},
      {"COMPATIBLE", leaf("Compatible")},
      {"junk", 5},
  };
  // Auto loses its "now" key entirely rather than getting an empty one, so the parser must accept
  // a group without it.
  groups["Auto"].erase("now");
  return {{"mode", "rule"}, {"groups", groups}};
}

DelayTopology sample() {
  Result<DelayTopology> t = delayTopologyFromData(sampleData());
  // A parse failure is reported, but an empty topology is still returned so the calling test can
  // continue.
  EXPECT_TRUE(t) << t.error().Text();
  return t ? *t : DelayTopology{};
}

// PROXY selects Auto, and Auto (with no "now") tries Lost, which is empty, and then n1. LB has no
// "now" and reaches DIRECT, GLOBAL goes through PROXY to n1, and Lost, C1 and C2 get no entry.
TEST(DelayTopology, GroupsLeadToTheirSelectedLeaves) {
  DelayTopology t = sample();
  EXPECT_FALSE(t.Nodes.contains("junk"));
  EXPECT_TRUE(t.Nodes.at("LB").IsGroup);
  EXPECT_FALSE(t.Nodes.at("n1").IsGroup);
  EXPECT_EQ(t.Nodes.at("PROXY").All, (std::vector<std::string>{"Auto", "n1", "DIRECT"}));
  std::map<std::string, std::string> leaves = {
      {"PROXY", "n1"}, {"Auto", "n1"}, {"FB", "n2"}, {"LB", "DIRECT"}, {"GLOBAL", "n1"}};
  // Lost has no member, C1 and C2 only lead to each other.
  EXPECT_EQ(t.SelectedLeafByGroup, leaves);
  // The groups sharing a leaf are listed in name order.
  EXPECT_EQ(t.GroupsBySelectedLeaf.at("n1"), (std::vector<std::string>{"Auto", "GLOBAL", "PROXY"}));
  EXPECT_EQ(t.GroupsBySelectedLeaf.at("n2"), (std::vector<std::string>{"FB"}));
}

TEST(DelayTopology, ResolvingNames) {
  DelayTopology t = sample();
  struct Case {
    std::string name, leaf;
  } cases[] = {{"", ""},   {"ghost", "ghost"}, {"n2", "n2"},    {"Auto", "n1"},
               {"C1", ""}, {"Lost", ""},       {"GLOBAL", "n1"}};
  for (const Case& c : cases) {
    std::set<std::string> visited;
    EXPECT_EQ(resolveSelectedLeaf(t, c.name, visited), c.leaf) << c.name;
  }
  // A name already on the path is not followed again.
  std::set<std::string> visited = {"Auto"};
  // PROXY's chain hits the visited Auto and yields "", even though PROXY also lists n1 directly.
  EXPECT_EQ(resolveSelectedLeaf(t, "PROXY", visited), "");
}

TEST(DelayTopology, DataThatIsNoGroupMap) {
  // A groups value that is an array, missing or a string, or data that is not an object, all fail
  // with the same text.
  for (const nlohmann::json& data :
       {nlohmann::json{{"groups", nlohmann::json::array()}}, nlohmann::json::object(),
        nlohmann::json{{"groups", "x"}}, nlohmann::json("groups")}) {
    Result<DelayTopology> t = delayTopologyFromData(data);
    ASSERT_FALSE(t) << data.dump();
    EXPECT_EQ(t.error().Text(), "invalid groups data");
  }
}

TEST(DelayTopology, BatchTargets) {
  DelayTopology t = sample();
  using Names = std::vector<std::string>;
  struct Case {
    Names names, targets;
  } cases[] = {
      {{"n1", "n1"}, {"n1"}},
      {{"PROXY", "n1", "Auto"}, {"n1"}},  // a group and its own leaf: once
      {{"n2", "PROXY"}, {"n2", "n1"}},    // order kept
      {{"direct", "Global", "REJECT", "", "pass", "REJECT-DROP", "COMPATIBLE"}, {}},
      {{"LB"}, {}},          // leads only to DIRECT
      {{"C1", "Lost"}, {}},  // lead nowhere
      {{"ghost", "FB", "ghost"}, {"ghost", "n2"}},
  };
  for (const Case& c : cases) {
    // Each name resolves to its leaf and duplicates keep their first position. Built-ins
    // ("direct", "Global", "pass" and others, matched case-insensitively), empty names and groups
    // that reach only DIRECT or nothing are dropped, and unknown names pass through.
    EXPECT_EQ(normalizeTargets(t, c.names), c.targets) << nlohmann::json(c.names).dump();
  }
  Names all = allLeafNodes(t);
  // Sorted because the order is not fixed; only n1 and n2 count as leaves, and the built-ins do
  // not.
  std::ranges::sort(all);
  EXPECT_EQ(all, (Names{"n1", "n2"}));
}

TEST(DelayPresets, UserAndAutomaticBatches) {
  struct Case {
    DelayTestOptions got;
    std::string source;
    bool silent;
    std::chrono::nanoseconds total, probe, extra;
    int workers;
  } cases[] = {
      {ManualDelayOptions(), "manual", false, 45s, 8s, 800ms, 10},
      {autoDelayOptions("startup", false), "startup", true, 60s, 8s, 800ms, 6},
      {autoDelayOptions("scheduled", true), "scheduled", true, 90s, 12s, 1200ms, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(c.got.Source, c.source);
    EXPECT_EQ(c.got.SilentUI, c.silent);
    EXPECT_FALSE(c.got.RetryFailed);
    EXPECT_EQ(c.got.TotalTimeout, c.total);
    EXPECT_EQ(c.got.ProbeTimeout, c.probe);
    EXPECT_EQ(c.got.ProbeExtra, c.extra);
    EXPECT_EQ(c.got.Concurrency, c.workers);
  }
}

}  // namespace
}  // namespace tev::appcore
