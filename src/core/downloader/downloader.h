// downloader: files fetched over HTTP(S) and put in place atomically.
//
//   DownloadLargeAssetAtomic  release assets: retries over passes, clients and
//                             mirrors, resume of the partial ".tmp" file,
//                             progress, a direct-or-proxy switch while it runs,
//                             the GitHub release digest check
//   FetchSmallFileAtomic      small files from every mirror at once, the first
//                             good answer wins
//   BuildOrderedClients, NewProxyClient   clients for plain API calls
//   ResolveGitHubAssetSHA256, VerifySHA256, ReplaceFile, SanitizeDownloadError,
//   CompareReleaseVersions
//
// Downloads of the same destination never overlap (a process-wide lock per
// destination); at most 4 attempts at once go to GitHub hosts; the digests of
// a release are looked up once and cached. Errors of the two download
// functions went through SanitizeDownloadError; a cancelled context ends
// every wait at once and comes back unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/net/http_client.h"

namespace tev::downloader {

inline constexpr std::string_view kDefaultUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Tevrolan/1.0";

// Where a download goes: an HTTP proxy (the core's mixed port, say; empty
// when there is none) and whether to try it before the direct way.
struct DownloadStrategy {
  std::string ProxyURL;
  bool PreferProxy = false;
  bool operator==(const DownloadStrategy&) const = default;
};

// How requests go out: directly (a proxy of the environment still applies)
// or through a fixed HTTP proxy, with the time limits of every request.
// Connections are never kept for later requests.
struct HttpClient {
  std::string proxy;                                   // empty: direct
  std::chrono::milliseconds timeout{0};                // the whole request; 0: none
  std::chrono::milliseconds connectTimeout{30000};     // TCP connect and TLS handshake
  std::chrono::milliseconds responseHeaderTimeout{0};  // 0: none
  std::string caFile;  // empty: the system's certificate authorities (net::HttpRequest::caFile)

  // `req` with this client's proxy and time limits, sent.
  Result<net::HttpResponse> Do(const Context& ctx, net::HttpRequest req) const;
  // `req` with this client's proxy and time limits.
  net::HttpRequest Apply(net::HttpRequest req) const;
};

struct Options {
  std::vector<std::string> URLs;               // the same file, best first
  std::string DestPath;                        // UTF-8
  std::string UserAgent;                       // empty: kDefaultUserAgent
  std::map<std::string, std::string> Headers;  // small files only
  std::int64_t MaxBytes = 0;                   // 0 or less: no limit
  std::optional<HttpClient> Client;            // when set, the only client, whatever Strategy says
  std::function<DownloadStrategy()> Strategy;
  bool VerifyGitHubSHA = false;
  bool RequireGitHubSHA = false;
  int AttemptsPerEndpoint = 0;  // 0 or less: 3
  // Small files only: the winning answer (status and header fields).
  std::function<void(const net::HttpResponse&)> OnResponse;
  // Small files only: may rewrite the temporary file before validation.
  std::function<Status(const std::string& tempPath)> Transform;
  std::function<Status(const std::string& tempPath)> Validator;
  // Large files only, every 500 ms: bytes done (resumed ones included), the
  // total (-1 when unknown), bytes per second, seconds left (-1: no estimate).
  std::function<void(std::int64_t done, std::int64_t total, std::int64_t bytesPerSecond,
                     std::int64_t secondsLeft)>
      OnProgress;
};

Status DownloadLargeAssetAtomic(const Context& ctx, const Options& options);
Status FetchSmallFileAtomic(const Context& ctx, const Options& options);

// Clients for API calls: direct with `timeout` (and the proxy of the
// environment), and a proxy client when the strategy names a proxy, first
// when it prefers it.
std::vector<HttpClient> BuildOrderedClients(const std::optional<DownloadStrategy>& strategy,
                                            std::chrono::milliseconds timeout);
HttpClient NewProxyClient(std::string_view proxyURL);

// The SHA-256 the GitHub release lists for the asset that `url` downloads
// (a mirror-prefixed address included), lower-case hex.
Result<std::string> ResolveGitHubAssetSHA256(const Context& ctx, const HttpClient& client,
                                             std::string_view url, std::string_view userAgent);
// Nil when `expected` is blank; else the file's SHA-256 must be it (any case).
Status VerifySHA256(const std::string& path, std::string_view expected);
// The lower-case hex SHA-256 of the file; open and read errors as they are.
Result<std::string> FileSHA256(const std::filesystem::path& path);
// Puts `source` in place of `destination`, the old file kept as
// destination + ".bak" for the moment of the swap and restored on failure.
Status ReplaceFile(const std::string& source, const std::string& destination);
// The error with signed download addresses and their signatures taken out
// of its text, cut to 360 bytes; a cancellation comes back as it is.
Error SanitizeDownloadError(const Error& err);
// -1, 0 or 1 as semantic version `a` is below, equal to or above `b` (a
// leading "v" allowed, build metadata ignored).
Result<int> CompareReleaseVersions(std::string_view a, std::string_view b);

// The GitHub site and REST API the digest lookup and the host limit use:
// "https://github.com" and "https://api.github.com" unless set (tests point
// them at local servers). Affects requests that start afterwards.
void SetGitHubBaseURLs(std::string site, std::string api);

}  // namespace tev::downloader
