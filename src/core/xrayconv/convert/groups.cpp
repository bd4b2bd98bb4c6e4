// Balancers into proxy groups, and the names a user can select.
#include <set>

#include "base/format.h"
#include "base/text.h"
#include "core/xrayconv/convert/internal.h"

namespace tev::convert {

// The result has two parts. First come the groups that no group lists as a member, in group order.
// Then come the proxies whose name is not in balanced_, meaning no balancer group or fallback
// wrapper absorbed them. A proxy without a string name is left out. Example: a pool "X pool" is
// listed by its wrapper "X", so only "X" appears.
std::vector<std::string> Result::Selectable() const {
  std::set<std::string> members;
  for (const Group& g : Groups) members.insert(g.Members.begin(), g.Members.end());
  std::vector<std::string> out;
  for (const Group& g : Groups) {
    if (!members.contains(g.Name)) out.push_back(g.Name);
  }
  for (const yamlx::MapPtr& p : Proxies) {
    const yamlx::Value* v = p ? p->Get("name") : nullptr;
    const std::string* name = v ? std::get_if<std::string>(&v->variant()) : nullptr;
    if (name != nullptr && !balanced_.contains(*name)) out.push_back(*name);
  }
  return out;
}

namespace detail {

namespace {

// Matching is case-insensitive. An empty or unknown option becomes url-test.
std::string groupTypeFor(std::string_view option) {
  std::string t = Lower(option);
  if (t == "url-test" || t == "load-balance" || t == "fallback" || t == "select") return t;
  return "url-test";
}

}  // namespace

// Each balancer of the configuration becomes one group, or two when it has a usable fallbackTag.
// tags maps an Xray outbound tag to the proxy names converted from it.
void Converter::buildBalancers(std::size_t configIndex, const xray::Config& c,
                               const std::map<std::string, std::vector<std::string>>& tags) {
  std::vector<const xray::BalancingRule*> balancers = xray::Balancers(c);
  if (balancers.empty()) return;
  std::string label = xray::Label(c);
  // When a configuration has no routing rules at all, the unused-balancer warning below is
  // suppressed, since there is nothing to check against.
  bool rulesKnown = c.routing && !c.routing->rules.empty();
  std::set<std::string> ruled;
  if (rulesKnown) {
    for (const auto& r : c.routing->rules) {
      if (r) ruled.insert(Trim(r->balancerTag));
    }
  }
  std::string type = groupTypeFor(opt_.BalancerGroupType);

  for (std::size_t k = 0; k < balancers.size(); ++k) {
    const xray::BalancingRule& b = *balancers[k];
    std::string tag = Trim(b.tag);
    // source_ is set before any warning so that the messages of this balancer carry its position
    // and tag.
    source_ = Sprintf("config[%d].routing.balancers[%d] (%s)", configIndex, k, tag);

    std::vector<std::string> members;
    // Because std::map iterates in ascending key order, members come grouped by outbound tag in
    // sorted order, not in the order of the outbounds.
    for (const auto& [outboundTag, names] : tags) {  // ascending byte order
      if (xray::Selects(b, outboundTag)) members.insert(members.end(), names.begin(), names.end());
    }
    if (members.empty()) {
      warn(
          Sprintf("the balancer %q selected no node that could be converted; it was dropped", tag));
      continue;
    }

    // When the configuration has no label, the name is the tag. With several balancers, it is the
    // label with the tag in parentheses. With a single balancer, it is the label alone. Example:
    // label "Home" with balancers "a" and "b" gives "Home (a)" and "Home (b)".
    std::string base = label.empty()          ? tag
                       : balancers.size() > 1 ? Sprintf("%s (%s)", label, tag)
                                              : label;
    Group g;
    g.Name = uniqueName(SanitizeName(opt_.NamePrefix + base));
    g.Type = type;
    std::string strategy = xray::StrategyName(b);
    if (type == "url-test" && (strategy == "random" || strategy == "roundrobin")) {
      warn(Sprintf(
          "the balancer uses the %s strategy, which spreads traffic; it became a url-test group "
          "that picks the fastest node (use -balancer-type load-balance to keep spreading it)",
          strategy));
    }
    if (type == "load-balance") {
      // "roundrobin" maps to round-robin. Any other strategy, including random and empty, maps to
      // consistent-hashing.
      g.Strategy = strategy == "roundrobin" ? "round-robin" : "consistent-hashing";
    }
    g.Note = Sprintf("Xray balancer %q, strategy %s", tag, xray::StrategyDisplay(b));
    if (rulesKnown && !ruled.contains(tag)) {
      warn(Sprintf("no routing rule uses the balancer %q; its nodes were grouped anyway", tag));
    }
    g.Members = std::move(members);
    // Marking the members as balanced keeps them out of Selectable's standalone list.
    res.balanced_.insert(g.Members.begin(), g.Members.end());
    res.Groups.push_back(g);

    std::string fallbackTag = Trim(b.fallbackTag);
    if (fallbackTag.empty()) continue;
    auto fb = tags.find(fallbackTag);
    // A fallbackTag that names no outbound, or an outbound that produced no proxy, drops only the
    // wrapper. The pool group above is kept.
    if (fb == tags.end() || fb->second.empty()) {
      warn(Sprintf("fallbackTag %q does not name a converted outbound; it was dropped",
                   fallbackTag));
      continue;
    }
    // The pool is renamed before the wrapper is pushed, since push_back may invalidate the
    // reference. The wrapper takes the original name, so the user-visible name stays the
    // balancer's. Example: "Home" becomes the pool "Home pool" inside a fallback "Home" listing
    // ["Home pool", the fallback nodes…].
    Group& pool = res.Groups.back();
    std::string outer = pool.Name;
    pool.Name = uniqueName(outer + " pool");
    Group wrapper;
    wrapper.Name = outer;
    wrapper.Type = "fallback";
    wrapper.Members.push_back(pool.Name);
    wrapper.Members.insert(wrapper.Members.end(), fb->second.begin(), fb->second.end());
    wrapper.Note = Sprintf("Xray balancer fallbackTag %q", fallbackTag);
    // The fallback nodes are marked balanced too, so they appear only inside the wrapper.
    res.balanced_.insert(fb->second.begin(), fb->second.end());
    res.Groups.push_back(std::move(wrapper));
  }
}

}  // namespace detail
}  // namespace tev::convert
