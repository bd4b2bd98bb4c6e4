/*
 * Parses rule lines into Rule values and picks a connection's target by walking them in order.
 * ParseRule splits a line on commas and checks the field count. It stores domain payloads in lower
 * case and IP-CIDR payloads as a parsed Cidr. Decide returns the target of the first rule that
 * matches, or DIRECT when none does or when the mode bypasses the rules. Host resolution for IP
 * rules happens at most once per decision and is shared across the rules.
 */
#include "rules.h"

#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "base/text.h"
#include "net.h"

namespace devcore {
namespace {

// Splits on every comma and trims each field. An empty line yields one empty field, so f[0] always
// exists in ParseRule. "DOMAIN, a.com ,Proxy" gives DOMAIN, a.com and Proxy.
std::vector<std::string> splitFields(std::string_view line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = line.find(',', start);
    out.emplace_back(tev::TrimSpace(
        line.substr(start, comma == std::string_view::npos ? line.size() - start : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

bool matches(const Rule& r, const Destination& d, const Resolver& resolve,
             std::optional<std::vector<std::string>>& resolved) {
  // Lower-cased so it compares equal to the lower-case payloads ParseRule stores.
  std::string host = tev::ToLowerASCII(d.host);
  switch (r.type) {
    case RuleType::Domain: return !host.empty() && host == r.payload;
    case RuleType::DomainSuffix:
      // Requiring a dot before the suffix makes payload example.com match a.example.com and
      // example.com itself, but not badexample.com.
      return !host.empty() && (host == r.payload ||
                               (host.size() > r.payload.size() && host.ends_with("." + r.payload)));
    case RuleType::DomainKeyword: return !host.empty() && host.find(r.payload) != std::string::npos;
    case RuleType::IpCidr: {
      // A destination given as an address is tested directly; a domain is resolved only when the
      // rule allows resolution.
      if (!d.ip.empty()) return r.cidr.Contains(d.ip);
      if (r.noResolve || host.empty()) return false;
      // resolved is shared by every rule in one Decide call, so the lookup runs at most once; a
      // missing resolver counts as no addresses.
      if (!resolved) resolved = resolve ? resolve(d.host) : std::vector<std::string>{};
      return std::any_of(resolved->begin(), resolved->end(),
                         [&](const std::string& ip) { return r.cidr.Contains(ip); });
    }
    case RuleType::Match: return true;
  }
  return false;
}

}  // namespace

bool Cidr::Contains(std::string_view ip) const {
  std::array<std::uint8_t, 16> a{};
  bool isV6 = false;
  // Families must agree: an IPv4 address never falls inside an IPv6 range, and the reverse holds
  // too.
  if (!net::ParseIp(ip, a, isV6) || isV6 != v6) return false;
  // For /20, full is 2 and rest is 4, so the first two bytes must be equal and the third is
  // compared under mask 0xF0.
  int full = bits / 8, rest = bits % 8;
  for (int i = 0; i < full; ++i) {
    if (a[static_cast<std::size_t>(i)] != addr[static_cast<std::size_t>(i)]) return false;
  }
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (a[static_cast<std::size_t>(full)] & mask) ==
         (addr[static_cast<std::size_t>(full)] & mask);
}

std::optional<Cidr> ParseCidr(std::string_view text) {
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  Cidr c;
  if (!net::ParseIp(text.substr(0, slash), c.addr, c.v6)) return std::nullopt;
  std::string_view bits = text.substr(slash + 1);
  // At most three digits keeps b from overflowing; "010" still reads as 10.
  if (bits.empty() || bits.size() > 3) return std::nullopt;
  int b = 0;
  for (char ch : bits) {
    if (ch < '0' || ch > '9') return std::nullopt;
    b = b * 10 + (ch - '0');
  }
  if (b > (c.v6 ? 128 : 32)) return std::nullopt;
  c.bits = b;
  return c;
}

std::string_view Rule::Name() const {
  switch (type) {
    case RuleType::Domain: return "Domain";
    case RuleType::DomainSuffix: return "DomainSuffix";
    case RuleType::DomainKeyword: return "DomainKeyword";
    case RuleType::IpCidr: return "IPCIDR";
    case RuleType::Match: break;
  }
  return "Match";
}

tev::Result<std::optional<Rule>> ParseRule(std::string_view line) {
  std::vector<std::string> f = splitFields(line);
  std::string type = tev::ToLowerASCII(f[0]);
  Rule r;
  if (type == "match") {
    if (f.size() < 2 || f[1].empty()) return tev::Fail("format invalid");
    r.type = RuleType::Match;
    r.target = f[1];
    return std::optional<Rule>(std::move(r));
  }
  // Empty and unknown types also need three fields here, so a short line of an unknown type is an
  // error rather than an unsupported rule.
  if (f.size() < 3 || f[1].empty() || f[2].empty()) return tev::Fail("format invalid");
  r.payload = f[1];
  r.target = f[2];
  // Fields after the target are options; only no-resolve is recognised, and the others are
  // ignored.
  for (std::size_t i = 3; i < f.size(); ++i) {
    if (tev::ToLowerASCII(f[i]) == "no-resolve") r.noResolve = true;
  }
  if (type == "domain") {
    r.type = RuleType::Domain;
  } else if (type == "domain-suffix") {
    r.type = RuleType::DomainSuffix;
  } else if (type == "domain-keyword") {
    r.type = RuleType::DomainKeyword;
  } else if (type == "ip-cidr" || type == "ip-cidr6") {
    r.type = RuleType::IpCidr;
    auto c = ParseCidr(r.payload);
    if (!c) return tev::Fail(tev::Errorf("invalid cidr %s", r.payload));
    r.cidr = *c;
    // Returns before the lower-casing below, since this payload is address text.
    return std::optional<Rule>(std::move(r));
  } else {
    // Unsupported types give an empty optional, not an error.
    return std::optional<Rule>();
  }
  r.payload = tev::ToLowerASCII(r.payload);
  return std::optional<Rule>(std::move(r));
}

Decision Decide(Mode mode, const std::vector<Rule>& rules, const Destination& dest,
                const Resolver& resolve) {
  if (mode == Mode::Direct) return {"DIRECT", "", ""};
  if (mode == Mode::Global) return {"GLOBAL", "", ""};
  std::optional<std::vector<std::string>> resolved;
  // Rules are tried in their given order, so an earlier MATCH shadows every rule after it.
  for (const Rule& r : rules) {
    if (matches(r, dest, resolve, resolved)) {
      return {r.target, std::string(r.Name()), r.payload};
    }
  }
  return {"DIRECT", "", ""};
}

}  // namespace devcore
