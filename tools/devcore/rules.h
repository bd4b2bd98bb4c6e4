// Routing rules and the routing decision for one connection.
//
// devcore understands DOMAIN, DOMAIN-SUFFIX, DOMAIN-KEYWORD, IP-CIDR (and
// IP-CIDR6) and MATCH; other rule types parse as "unsupported" and are
// skipped. The decision follows the mode: rule mode walks the rules (no match
// means DIRECT), global mode sends everything to GLOBAL, direct mode to DIRECT.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config.h"

namespace devcore {

struct Cidr {
  bool v6 = false;
  std::array<std::uint8_t, 16> addr{};
  int bits = 0;
  bool Contains(std::string_view ip) const;
};
std::optional<Cidr> ParseCidr(std::string_view text);

enum class RuleType { Domain, DomainSuffix, DomainKeyword, IpCidr, Match };

struct Rule {
  RuleType type = RuleType::Match;
  std::string payload;  // lower case for the domain types
  std::string target;
  bool noResolve = false;
  Cidr cidr;
  // The rule's name as connections and logs show it: "DomainSuffix", "IPCIDR", ...
  std::string_view Name() const;
};

// A rule line: an error for a malformed line, nothing for a rule type devcore
// does not handle.
tev::Result<std::optional<Rule>> ParseRule(std::string_view line);

// Where a connection goes by the rules (or the mode), before groups are resolved.
struct Decision {
  std::string target;
  std::string rule;         // "" when no rule decided
  std::string rulePayload;  // ""
};

struct Destination {
  std::string host;  // a domain name, or empty when the destination is an address
  std::string ip;    // the address when given as one
  std::uint16_t port = 0;
};

// Resolves a domain for IP rules; empty when it cannot be resolved.
using Resolver = std::function<std::vector<std::string>(const std::string& host)>;

Decision Decide(Mode mode, const std::vector<Rule>& rules, const Destination& dest,
                const Resolver& resolve);

}  // namespace devcore
