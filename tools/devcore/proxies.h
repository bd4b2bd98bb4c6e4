// The proxy table: every node and group of the configuration plus the core's
// built-in entries (DIRECT, REJECT, REJECT-DROP, COMPATIBLE, PASS, GLOBAL),
// their live state (selections, delay history, liveness), their JSON form
// for /proxies, and the resolution of a name to the leaf a connection uses.
//
// Group types behave as in the core: a Selector uses its selection, a URLTest
// group its fastest live member by the last delays (with its tolerance), a
// Fallback group its first live member, a LoadBalance group spreads
// destinations over its live members by hashing. URLTest and Fallback groups
// accept a fixed choice.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.h"

namespace devcore {

enum class EntryKind { Direct, Reject, RejectDrop, Compatible, Pass, Node, Group };

struct RouteChain {
  std::vector<std::string> chains;  // the leaf first, the first group matched last
  std::string leaf;
  EntryKind kind = EntryKind::Direct;
  const NodeSpec* node = nullptr;  // for EntryKind::Node; owned by the table
};

class ProxyTable {
 public:
  explicit ProxyTable(const Config& c);
  ProxyTable(const ProxyTable&) = delete;
  ProxyTable& operator=(const ProxyTable&) = delete;

  // Keeps the selections of `old` for groups that still have that member.
  void AdoptSelections(const ProxyTable& old);

  bool Contains(const std::string& name) const;
  nlohmann::json ToJson() const;  // name to object, as /proxies shows it
  std::optional<nlohmann::json> EntryJson(const std::string& name) const;

  enum class SelectResult { Ok, NotFound, NotSelectable, NoSuchMember };
  SelectResult Select(const std::string& group, const std::string& member);
  // Clears the fixed choice of a URLTest or Fallback group.
  SelectResult Unfix(const std::string& group);

  // Follows groups from `name` to a leaf; `hashKey` spreads load-balance groups.
  std::optional<RouteChain> Resolve(const std::string& name, const std::string& hashKey) const;

  // Records the outcome of a delay test (nothing: failed).
  void RecordDelay(const std::string& name, const std::string& url, std::optional<int> delay);

 private:
  struct DelayRecord {
    std::chrono::system_clock::time_point time;
    int delay;
  };
  struct Entry {
    std::string name;
    EntryKind kind = EntryKind::Direct;
    std::string type;  // "Direct", "Selector", "Http", ...
    std::optional<NodeSpec> node;
    std::optional<GroupSpec> group;
    std::string id;
    // Live state, guarded by mu_.
    std::string selected;      // Selector: the choice; URLTest/Fallback: the fixed choice
    mutable std::string fast;  // URLTest: the member picked last time
    bool alive = true;
    std::deque<DelayRecord> history;
    std::map<std::string, std::pair<bool, std::deque<DelayRecord>>> extra;
  };
  void add(Entry e);
  std::string pickLocked(const Entry& g, const std::string& hashKey) const;
  int lastDelayLocked(const std::string& name) const;
  bool aliveLocked(const std::string& name) const;
  nlohmann::json entryJsonLocked(const Entry& e) const;

  std::map<std::string, Entry> entries_;
  mutable std::mutex mu_;  // guards the live state of entries_; taken after Core's state lock
};

}  // namespace devcore
