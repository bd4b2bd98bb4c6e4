/*
 * Builds the table of routable names from a configuration and keeps each entry's live state under
 * mu_. The constructor adds the built-in entries, then every node and group, then a GLOBAL
 * selector over all of them. Resolve walks from a name through pickLocked, one group at a time,
 * until it reaches a non-group leaf. Select, Unfix and RecordDelay change the selections and delay
 * history that pickLocked reads, and ToJson and EntryJson render that same state. Methods whose
 * names end in Locked expect their caller to hold mu_.
 */
#include "proxies.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/format.h"

namespace devcore {
namespace {

// Each entry keeps at most the 10 newest delay records, both overall and per test URL.
constexpr std::size_t kHistoryMax = 10;
// Sentinel delay for members that are unknown, dead or untested, or whose last delay is 0 or less,
// so URLTest ranks them after measured members.
constexpr int kNoDelay = std::numeric_limits<std::uint16_t>::max();

// Maps configuration type names to the names /proxies shows; unknown types pass through unchanged.
std::string displayType(const std::string& yamlType) {
  static const std::map<std::string, std::string> names = {{"ss", "Shadowsocks"},
                                                           {"ssr", "ShadowsocksR"},
                                                           {"snell", "Snell"},
                                                           {"socks5", "Socks5"},
                                                           {"http", "Http"},
                                                           {"vmess", "Vmess"},
                                                           {"vless", "Vless"},
                                                           {"trojan", "Trojan"},
                                                           {"hysteria", "Hysteria"},
                                                           {"hysteria2", "Hysteria2"},
                                                           {"wireguard", "WireGuard"},
                                                           {"tuic", "Tuic"},
                                                           {"direct", "Direct"},
                                                           {"dns", "Dns"},
                                                           {"ssh", "Ssh"},
                                                           {"mieru", "Mieru"},
                                                           {"anytls", "AnyTLS"}};
  auto it = names.find(yamlType);
  return it == names.end() ? yamlType : it->second;
}

std::string groupTypeName(GroupType t) {
  switch (t) {
    case GroupType::URLTest: return "URLTest";
    case GroupType::Fallback: return "Fallback";
    case GroupType::LoadBalance: return "LoadBalance";
    case GroupType::Selector: break;
  }
  return "Selector";
}

// 64-bit FNV-1a; the default seed is its offset basis, and passing another seed gives a second
// hash of the same text.
std::uint64_t fnv1a(std::string_view s, std::uint64_t seed = 1469598103934665603ULL) {
  std::uint64_t h = seed;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// A stable identifier in the shape of a UUID, derived from the name.
std::string idFor(const std::string& name) {
  // b is seeded with a. The five groups are the upper 32 bits and the two lower 16-bit parts of a,
  // then the top 16 bits of b and its low 48 bits as 12 hex digits. The same name always yields
  // the same id.
  std::uint64_t a = fnv1a(name), b = fnv1a(name, a);
  return tev::Sprintf("%08x-%04x-%04x-%04x-%012x", a >> 32, (a >> 16) & 0xFFFF, a & 0xFFFF, b >> 48,
                      b & 0xFFFFFFFFFFFFULL);
}

}  // namespace

ProxyTable::ProxyTable(const Config& c) {
  // add replaces any existing entry of the same name, so later additions win. A configured node or
  // group named like a built-in replaces it, and the GLOBAL added last replaces any configured
  // GLOBAL.
  auto builtin = [&](const char* name, EntryKind kind, const char* type) {
    Entry e;
    e.name = name;
    e.kind = kind;
    e.type = type;
    e.id = idFor(name);
    add(std::move(e));
  };
  builtin("DIRECT", EntryKind::Direct, "Direct");
  builtin("REJECT", EntryKind::Reject, "Reject");
  builtin("REJECT-DROP", EntryKind::RejectDrop, "RejectDrop");
  builtin("COMPATIBLE", EntryKind::Compatible, "Compatible");
  builtin("PASS", EntryKind::Pass, "Pass");

  GroupSpec global;
  global.name = "GLOBAL";
  // GLOBAL lists DIRECT and REJECT first, then every node and then every group in configuration
  // order.
  global.members = {"DIRECT", "REJECT"};
  for (const NodeSpec& p : c.proxies) {
    Entry e;
    e.name = p.name;
    e.kind = EntryKind::Node;
    e.type = displayType(p.type);
    e.node = p;
    e.id = idFor(p.name);
    add(std::move(e));
    global.members.push_back(p.name);
  }
  for (const GroupSpec& g : c.groups) {
    Entry e;
    e.name = g.name;
    e.kind = EntryKind::Group;
    e.type = groupTypeName(g.type);
    // Groups get no id; entryJsonLocked emits id only for non-group entries.
    e.group = g;
    add(std::move(e));
    global.members.push_back(g.name);
  }
  Entry e;
  e.name = "GLOBAL";
  e.kind = EntryKind::Group;
  e.type = "Selector";
  e.group = std::move(global);
  add(std::move(e));
}

void ProxyTable::add(Entry e) {
  std::string name = e.name;
  entries_.insert_or_assign(std::move(name), std::move(e));
}

void ProxyTable::AdoptSelections(const ProxyTable& old) {
  // Lock order between two tables: the old one is no longer reachable by
  // anyone who holds the new one, so taking both here cannot deadlock.
  std::scoped_lock lock(mu_, old.mu_);
  // Only the selection carries over, and only for groups that still list that member.
  for (auto& [name, e] : entries_) {
    if (!e.group) continue;
    auto it = old.entries_.find(name);
    if (it == old.entries_.end() || it->second.selected.empty()) continue;
    const auto& members = e.group->members;
    if (std::find(members.begin(), members.end(), it->second.selected) != members.end()) {
      e.selected = it->second.selected;
    }
  }
}

// Takes no lock: entries are added only by the constructor, and mu_ guards their live state, not
// the set of names.
bool ProxyTable::Contains(const std::string& name) const { return entries_.contains(name); }

bool ProxyTable::aliveLocked(const std::string& name) const {
  auto it = entries_.find(name);
  return it != entries_.end() && it->second.alive;
}

// A live member whose last record is 120 gives 120. A member whose last test failed is dead with
// delay 0, so it gives kNoDelay.
int ProxyTable::lastDelayLocked(const std::string& name) const {
  auto it = entries_.find(name);
  if (it == entries_.end() || !it->second.alive || it->second.history.empty()) return kNoDelay;
  int d = it->second.history.back().delay;
  return d > 0 ? d : kNoDelay;
}

// Chooses the member a group routes to at this moment; it relies on the group having at least one
// member.
std::string ProxyTable::pickLocked(const Entry& g, const std::string& hashKey) const {
  const GroupSpec& spec = *g.group;
  const auto& members = spec.members;
  switch (spec.type) {
    // A Selector without a selection uses its first member.
    case GroupType::Selector: return g.selected.empty() ? members.front() : g.selected;
    case GroupType::URLTest: {
      // A fixed choice wins while it is alive. Once it dies, the group measures again without
      // clearing the fixed choice, so the choice returns as soon as it is alive again.
      if (!g.selected.empty() && aliveLocked(g.selected)) return g.selected;
      std::string fastest = members.front();
      // Strict < keeps the earliest member on ties, and untested members stay at kNoDelay.
      for (const std::string& m : members) {
        if (lastDelayLocked(m) < lastDelayLocked(fastest)) fastest = m;
      }
      // Stay with the previous pick unless the new one is faster by more
      // than the tolerance: switching costs connections.
      if (g.fast.empty() || !aliveLocked(g.fast) ||
          lastDelayLocked(g.fast) > lastDelayLocked(fastest) + spec.tolerance) {
        // With tolerance 50, a previous pick at 120 and a fastest member at 100 keep the previous
        // pick, since 120 is not above 150; at 160 the pick would switch. fast is mutable so this
        // const method can remember the pick, and the caller's hold on mu_ serialises that write.
        g.fast = fastest;
      }
      return g.fast;
    }
    case GroupType::Fallback: {
      // Tries the fixed choice first, then members in order. With none alive it still returns the
      // first member instead of failing.
      if (!g.selected.empty() && aliveLocked(g.selected)) return g.selected;
      for (const std::string& m : members) {
        if (aliveLocked(m)) return m;
      }
      return members.front();
    }
    case GroupType::LoadBalance: {
      std::vector<std::string> live;
      for (const std::string& m : members) {
        if (aliveLocked(m)) live.push_back(m);
      }
      // With no live member all members take part, so a pick is always produced.
      if (live.empty()) live = members;
      // The same hashKey maps to the same member while the live set is unchanged: with three live
      // members, a key hashing to 7 picks live[1].
      return live[fnv1a(hashKey) % live.size()];
    }
  }
  return members.front();
}

std::optional<RouteChain> ProxyTable::Resolve(const std::string& name,
                                              const std::string& hashKey) const {
  std::lock_guard lock(mu_);
  RouteChain r;
  std::string current = name;
  // Group loops are refused when the configuration is read; the bound only
  // guards against a table built some other way.
  for (int depth = 0; depth < 64; ++depth) {
    auto it = entries_.find(current);
    if (it == entries_.end()) return std::nullopt;
    // Every visited name is recorded, and the reverse on reaching a leaf puts the leaf first.
    // GLOBAL to group Proxy to node hk gives [hk, Proxy, GLOBAL].
    r.chains.push_back(current);
    const Entry& e = it->second;
    if (e.kind != EntryKind::Group) {
      std::reverse(r.chains.begin(), r.chains.end());
      r.leaf = current;
      r.kind = e.kind;
      // Points into this table's entry, so it is usable only as long as the table is.
      r.node = e.node ? &*e.node : nullptr;
      return r;
    }
    current = pickLocked(e, hashKey);
  }
  return std::nullopt;
}

ProxyTable::SelectResult ProxyTable::Select(const std::string& group, const std::string& member) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(group);
  if (it == entries_.end()) return SelectResult::NotFound;
  Entry& e = it->second;
  // Non-groups and LoadBalance groups refuse a selection. For URLTest and Fallback the selection
  // becomes their fixed choice.
  if (!e.group || e.group->type == GroupType::LoadBalance) return SelectResult::NotSelectable;
  const auto& members = e.group->members;
  if (std::find(members.begin(), members.end(), member) == members.end()) {
    return SelectResult::NoSuchMember;
  }
  e.selected = member;
  return SelectResult::Ok;
}

ProxyTable::SelectResult ProxyTable::Unfix(const std::string& group) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(group);
  if (it == entries_.end()) return SelectResult::NotFound;
  Entry& e = it->second;
  // Only URLTest and Fallback groups have a fixed choice to clear; a Selector keeps its selection.
  if (!e.group || (e.group->type != GroupType::URLTest && e.group->type != GroupType::Fallback)) {
    return SelectResult::NotSelectable;
  }
  e.selected.clear();
  return SelectResult::Ok;
}

void ProxyTable::RecordDelay(const std::string& name, const std::string& url,
                             std::optional<int> delay) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  // A failed test is stored as delay 0 with alive false, which lastDelayLocked treats as no delay.
  DelayRecord rec{std::chrono::system_clock::now(), delay.value_or(0)};
  e.alive = delay.has_value();
  e.history.push_back(rec);
  if (e.history.size() > kHistoryMax) e.history.pop_front();
  // operator[] creates the per-URL slot the first time that URL is tested.
  auto& [alive, hist] = e.extra[url];
  alive = delay.has_value();
  hist.push_back(rec);
  if (hist.size() > kHistoryMax) hist.pop_front();
}

nlohmann::json ProxyTable::entryJsonLocked(const Entry& e) const {
  auto history = [](const std::deque<DelayRecord>& h) {
    nlohmann::json out = nlohmann::json::array();
    for (const DelayRecord& r : h) {
      out.push_back({{"time", FormatRFC3339Nano(r.time)}, {"delay", r.delay}});
    }
    return out;
  };
  nlohmann::json extra = nlohmann::json::object();
  for (const auto& [url, state] : e.extra) {
    extra[url] = {{"alive", state.first}, {"history", history(state.second)}};
  }
  nlohmann::json j = {{"name", e.name},   {"type", e.type},
                      {"alive", e.alive}, {"history", history(e.history)},
                      {"extra", extra},   {"uot", false}};
  if (e.group) {
    const GroupSpec& g = *e.group;
    j["udp"] = true;
    j["all"] = g.members;
    j["hidden"] = g.hidden;
    j["icon"] = g.icon;
    // now is the pick for an empty hash key, omitted for LoadBalance because its pick depends on
    // the key. For URLTest this call can update the remembered fast pick.
    if (g.type != GroupType::LoadBalance) j["now"] = pickLocked(e, "");
    if (g.type != GroupType::Selector) {
      j["testUrl"] = g.testUrl;
      j["expectedStatus"] = g.expectedStatus;
    }
    if (g.type == GroupType::URLTest || g.type == GroupType::Fallback) j["fixed"] = e.selected;
    return j;
  }
  // Non-node leaves report UDP only for DIRECT and REJECT.
  bool udp = e.node ? e.node->udp : (e.kind == EntryKind::Direct || e.kind == EntryKind::Reject);
  j["udp"] = udp;
  j["id"] = e.id;
  j["xudp"] = false;
  j["tfo"] = false;
  j["mptcp"] = false;
  j["smux"] = false;
  j["interface"] = "";
  j["routing-mark"] = 0;
  j["dialer-proxy"] = e.node ? e.node->dialerProxy : "";
  return j;
}

nlohmann::json ProxyTable::ToJson() const {
  std::lock_guard lock(mu_);
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, e] : entries_) out[name] = entryJsonLocked(e);
  return out;
}

std::optional<nlohmann::json> ProxyTable::EntryJson(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return entryJsonLocked(it->second);
}

}  // namespace devcore
