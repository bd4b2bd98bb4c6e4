/*
 * Builds the HttpClient sets the downloader uses and sends requests through them. Apply copies a
 * client's proxy, time limits, CA file and the redirect cap onto a request, and Do sends the
 * result with net::HttpDo. BuildOrderedClients and NewProxyClient make short-limit clients for API
 * calls, while DownloadClients makes long-limit ones for file transfers. Both orderings put the
 * proxy client first only when PreferProxy is set and ProxyURL is non-empty; otherwise the direct
 * client comes first and the proxy follows only if a URL was given.
 */
#include <algorithm>
#include <cctype>

#include "base/text.h"
#include "core/downloader/downloader.h"
#include "core/downloader/internal.h"
#include "core/net/url.h"

namespace tev::downloader {

using namespace std::chrono_literals;

namespace {

// Redirects followed by every client (release downloads go through one or
// two to their storage host).
constexpr long kMaxRedirects = 10;

// Limits sized for whole release files: 600 s for the request, 20 s to connect, 30 s to the
// response headers; an empty proxy means a direct client.
HttpClient downloadClient(std::string proxy) {
  HttpClient c;
  c.proxy = std::move(proxy);
  c.timeout = 600s;
  c.connectTimeout = 20s;
  c.responseHeaderTimeout = 30s;
  return c;
}

// The proxy when it reads as a URL; else none, and the environment's applies.
std::string usableProxy(std::string_view proxyURL) {
  // A URL that net::ParseURL rejects does not produce an error: the "proxy" client becomes a
  // direct one, so a bad ProxyURL yields a second direct client.
  return net::ParseURL(proxyURL) ? std::string(proxyURL) : std::string();
}

}  // namespace

net::HttpRequest HttpClient::Apply(net::HttpRequest req) const {
  req.proxy = proxy;
  req.timeout = timeout;
  req.connectTimeout = connectTimeout;
  req.responseHeaderTimeout = responseHeaderTimeout;
  req.caFile = caFile;
  req.maxRedirects = kMaxRedirects;
  req.pool = nullptr;  // no connection outlives its request
  return req;
}

Result<net::HttpResponse> HttpClient::Do(const Context& ctx, net::HttpRequest req) const {
  return net::HttpDo(ctx, Apply(std::move(req)));
}

std::vector<HttpClient> BuildOrderedClients(const std::optional<DownloadStrategy>& strategy,
                                            std::chrono::milliseconds timeout) {
  // Only the total timeout is set, so this client keeps the struct defaults: a 30 s connect limit
  // and no header limit.
  HttpClient direct;
  direct.timeout = timeout;
  std::vector<HttpClient> out;
  if (strategy && strategy->PreferProxy && !strategy->ProxyURL.empty()) {
    out.push_back(NewProxyClient(strategy->ProxyURL));
    out.push_back(direct);
    return out;
  }
  out.push_back(direct);
  if (strategy && !strategy->ProxyURL.empty()) out.push_back(NewProxyClient(strategy->ProxyURL));
  return out;
}

// The limits are fixed at 30 s total, 10 s connect and 15 s to headers, whatever timeout
// BuildOrderedClients was given for the direct client.
HttpClient NewProxyClient(std::string_view proxyURL) {
  HttpClient c;
  c.proxy = usableProxy(proxyURL);
  c.timeout = 30s;
  c.connectTimeout = 10s;
  c.responseHeaderTimeout = 15s;
  return c;
}

namespace detail {

std::vector<HttpClient> DownloadClients(const Options& o,
                                        const std::optional<DownloadStrategy>& strategy) {
  // A caller-supplied client replaces the whole list, so strategy and proxy settings are ignored
  // for this download.
  if (o.Client) return {*o.Client};
  std::string proxyURL = strategy ? strategy->ProxyURL : std::string();
  if (strategy && strategy->PreferProxy && !proxyURL.empty()) {
    return {downloadClient(usableProxy(proxyURL)), downloadClient("")};
  }
  std::vector<HttpClient> out{downloadClient("")};
  if (!proxyURL.empty()) out.push_back(downloadClient(usableProxy(proxyURL)));
  return out;
}

// Empty UserAgent falls back to kDefaultUserAgent; any other value is sent unchanged.
std::string UserAgentOf(const Options& o) {
  return o.UserAgent.empty() ? std::string(kDefaultUserAgent) : o.UserAgent;
}

}  // namespace detail
}  // namespace tev::downloader
