// A profile published in a DNS TXT record: the record is asked of public
// DNS-over-HTTPS resolvers with a JSON interface, one after the other, and
// the first that knows it answers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tev::clash {

class TxtResolver {
 public:
  // The public resolvers, in the order they are asked.
  static const std::vector<std::string>& PublicResolvers();
  // `resolvers`: JSON endpoints ("https://dns.example/resolve").
  explicit TxtResolver(std::vector<std::string> resolvers = PublicResolvers());

  // The longest TXT text of `domainOrURL` (a URL stands for its host):
  // each resolver in turn, 8 s each; the last resolver's error when none
  // has one.
  Result<std::string> Resolve(const Context& ctx, std::string_view domainOrURL) const;

 private:
  std::vector<std::string> resolvers_;
};

// TxtResolver with the public resolvers.
Result<std::string> ResolveConfigViaDNS(const Context& ctx, std::string_view domainOrURL);

// What a TXT text publishes: a subscription's URL (an http or https
// address), or the profile itself, as Base64 (a leading "base64:" allowed)
// or as it is. An empty text is "TXT-запись пуста".
struct TXTProfile {
  std::string url;     // set for a subscription
  std::string config;  // set for a profile text
  bool operator==(const TXTProfile&) const = default;
};
Result<TXTProfile> ReadTXTProfile(std::string_view txt);

}  // namespace tev::clash
