// Subscriptions: a provider's URL serving a Clash profile (or an Xray
// document to convert), fetched into the profile store with its mirrors and
// the provider's header fields, and a look at a URL before it is added.
//
// A download lands in three steps, each only after the one before worked:
// the origin copy (fetched atomically, checked, the old one kept as ".bak"
// until the end), the working copy and its rule overlay (inside the
// rule-storage lock), then the index entry. A failure at any step puts the
// old origin copy back and leaves the working copy and the index as they
// were. Two downloads of one subscription never run at once.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "core/downloader/downloader.h"

namespace tev::clash {

// The largest profile a subscription may serve.
inline constexpr std::int64_t kMaxSubscriptionBytes = std::int64_t{50} * 1024 * 1024;

struct SubFetchOptions {
  std::vector<std::string> FallbackURLs;
  std::map<std::string, std::string> Headers;  // the user's extra request headers
  bool Convert = false;                        // an Xray document may be converted
};

// What a URL serves: "clash", "xray" or "unknown", with its node count.
struct SubProbe {
  std::string kind;
  int nodeCount = 0;
  std::string error;  // left out of the JSON when empty
  bool operator==(const SubProbe&) const = default;
};
void to_json(nlohmann::json& j, const SubProbe& p);

// The request headers of every subscription request: the device's, then
// the user's, whose names are trimmed (empty ones skipped) and whose
// values replace a device header of the same name (letter case ignored).
std::map<std::string, std::string> SubRequestHeaders(
    const std::map<std::string, std::string>& extra);

// The primary URL and then each mirror resolved against it
// (ResolveFallbackURL), trimmed, without empty entries and duplicates.
std::vector<std::string> SubscriptionURLs(std::string_view primary,
                                          const std::vector<std::string>& fallbacks);

// Adds (`id` empty) or refreshes the subscription `id` from `url`; returns
// its ID. `userAgent` is sent as it is (empty: the downloader's). `route`
// says how to reach the provider: while the user's core runs, its caller
// prefers the core's local proxy port (RouteThroughCore).
Result<std::string> DownloadSub(const Context& ctx, std::string_view name, std::string_view url,
                                std::string id, const SubFetchOptions& options,
                                std::string_view userAgent,
                                const downloader::DownloadStrategy& route = {});

// The local proxy at the core's proxy port, preferred.
downloader::DownloadStrategy RouteThroughCore();

// Fetches `url` directly into a temporary file and tells what it is; every
// failure is reported in the result, never thrown.
SubProbe ProbeSubURL(const Context& ctx, std::string_view url, std::string_view userAgent,
                     const std::map<std::string, std::string>& headers);

}  // namespace tev::clash
