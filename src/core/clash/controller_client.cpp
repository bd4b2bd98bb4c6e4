#include "core/clash/controller_client.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "base/format.h"
#include "base/text.h"
#include "core/clash/controller_access.h"
#include "core/clash/runtime_settings.h"
#include "core/net/http_client.h"
#include "core/net/json_stream.h"

namespace tev::clash {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kGeneralTimeout = 2s;
constexpr std::size_t kMaxErrorBody = 4096;
constexpr int kMaxDelay = 65535;

// Controller traffic never goes through a proxy; one pool for all of it.
// Never destroyed: the core process, itself a static, resets it while it
// stops at exit, after statics made later than it are gone.
net::ConnectionPool& pool() {
  static net::ConnectionPool* p = new net::ConnectionPool();
  return *p;
}

// "scheme://host:port" -> "host:port", lower-cased; empty without a host.
std::string hostOf(std::string_view url) {
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string_view rest = url.substr(sep + 3);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  return ToLowerASCII(host);
}

net::HttpRequest controllerRequest(std::string_view method, std::string_view path) {
  net::HttpRequest req;
  req.method = std::string(method);
  req.url = APIURL(path);
  req.headers = AuthorizedHeaders(req.url, {});
  req.pool = &pool();
  req.noProxy = true;
  return req;
}

bool accepted(long status, std::initializer_list<long> ok) {
  return std::find(ok.begin(), ok.end(), status) != ok.end();
}

Result<json> decodeObject(const std::string& body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return Fail("cannot decode the core's answer: invalid JSON");
  if (!j.is_object()) return Fail("cannot decode the core's answer: not a JSON object");
  return j;
}

// The status line's reason when the core sent no text of its own.
std::string delayFailureText(const net::HttpResponse& resp) {
  std::string_view body = TrimSpace(resp.body);
  if (!body.empty()) return std::string(body);
  if (!resp.statusLine.empty()) return resp.statusLine;
  return Sprintf("%d", resp.status);
}

// The core reports whole milliseconds, never beyond 65535: anything else
// (0.5, 1e10, 2^32-1) is no delay, and would turn into a wrong or
// overflowing int.
std::optional<int> delayValue(const json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  std::int64_t ms = v.is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                 v.get<std::uint64_t>(), kMaxDelay + 1))
                                           : v.get<std::int64_t>();
  if (ms < 1 || ms > kMaxDelay) return std::nullopt;
  return static_cast<int>(ms);
}

}  // namespace

std::string PathEscape(std::string_view s) {
  // What Go's url.PathEscape leaves alone, as the core's own clients do.
  static constexpr std::string_view kKeep = "-._~$&+:=@";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += Sprintf("%%%02X", c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += Sprintf("%%%02X", c);
    }
  }
  return out;
}

std::vector<std::string> AuthorizedHeaders(std::string_view url, std::vector<std::string> headers) {
  for (const std::string& h : headers) {
    if (EqualFoldASCII(std::string_view(h).substr(0, 14), "authorization:")) return headers;
  }
  std::string controller = hostOf(APIBaseURL());
  if (!controller.empty() && hostOf(url) == controller) {
    headers.push_back("Authorization: Bearer " + APISecret());
  }
  return headers;
}

void ResetAPIConnections() { pool().Reset(); }

Status doKernelRequest(const Context& ctx, std::string_view method, std::string_view path,
                       const json& body, std::initializer_list<long> ok) {
  net::HttpRequest req = controllerRequest(method, path);
  req.timeout = kGeneralTimeout;
  if (!body.is_null()) {
    // A node or group name read from a profile need not be UTF-8; it is
    // sent with U+FFFD in place of its bad bytes rather than thrown over.
    req.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    req.headers.emplace_back("Content-Type: application/json");
  }
  Result<net::HttpResponse> resp = net::HttpDo(ctx, req);
  if (!resp) return Fail(resp.error());
  if (!accepted(resp->status, ok)) {
    return Fail(
        Errorf("не удалось вызвать API ядра: %s %s -> HTTP %d", method, path, resp->status));
  }
  return {};
}

Status ReloadConfigs(const Context& ctx) {
  return doKernelRequest(ctx, "PUT", "/configs?force=true", json{{"path", ""}, {"payload", ""}},
                         {200, 204});
}

Result<json> doKernelGetWithContext(const Context& ctx, std::string_view path) {
  net::HttpRequest req = controllerRequest("GET", path);
  req.timeout = kGeneralTimeout;
  Result<net::HttpResponse> resp = net::HttpDo(ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    return Fail(Errorf("%s failed: HTTP %d", path, resp->status));
  }
  return decodeObject(resp->body);
}

Result<json> GetProxiesWithContext(const Context& ctx) {
  Result<json> proxies = doKernelGetWithContext(ctx, "/proxies");
  if (!proxies) return Fail(proxies.error());
  return proxies->value("proxies", json::object());
}

Result<json> GetInitialDataWithContext(const Context& ctx) {
  Result<json> configs = doKernelGetWithContext(ctx, "/configs");
  if (!configs) return Fail(configs.error());
  Result<json> groups = GetProxiesWithContext(ctx);
  if (!groups) return Fail(groups.error());
  return json{{"mode", configs->value("mode", json())}, {"groups", std::move(*groups)}};
}

Status SelectProxyWithContext(const Context& ctx, std::string_view group, std::string_view node) {
  return doKernelRequest(ctx, "PUT", "/proxies/" + PathEscape(group), json{{"name", node}},
                         {200, 204});
}

Result<int> GetProxyDelay(const Context& ctx, std::string_view name, std::string_view url,
                          int timeoutMs) {
  if (timeoutMs <= 0) timeoutMs = 7000;
  if (url.empty()) url = kDefaultDelayTestURL;
  net::HttpRequest req =
      controllerRequest("GET", Sprintf("/proxies/%s/delay?timeout=%d&url=%s", PathEscape(name),
                                       timeoutMs, QueryEscape(url)));
  // An error text is all that is read of an error page, however long it is.
  req.maxBody = kMaxErrorBody;
  req.truncateBody = true;
  Result<net::HttpResponse> resp = net::HttpDo(ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) {
    return Fail(Errorf("mihomo delay failed: HTTP %d: %s", resp->status, delayFailureText(*resp)));
  }
  Result<json> j = decodeObject(resp->body);
  if (!j) return Fail(j.error());
  std::optional<int> delay = delayValue((*j)["delay"]);
  if (!delay) return Fail("invalid delay format");
  return *delay;
}

Result<std::string> GetConnectionsRaw(const Context& ctx) {
  net::HttpRequest req = controllerRequest("GET", "/connections");
  req.timeout = kGeneralTimeout;
  Result<net::HttpResponse> resp = net::HttpDo(ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    return Fail(Errorf("/connections failed: HTTP %d", resp->status));
  }
  return std::move(resp->body);
}

Status CloseConnection(std::string_view id) {
  return doKernelRequest(Context::Background(), "DELETE", "/connections/" + PathEscape(id), json(),
                         {200, 204});
}

Status CloseAllConnections() {
  return doKernelRequest(Context::Background(), "DELETE", "/connections", json(), {200, 204});
}

Status FlushFakeIP() {
  Result<DNSConfig> dns = GetDNSConfig();
  if (!dns) {
    return Fail(
        "сбой связи: не удалось получить текущее состояние DNS, проверьте, запущено ли ядро");
  }
  if (dns->enhancedMode != "fake-ip") {
    return Fail(Errorf("текущий режим: %s; сброс кэша поддерживается только в режиме Fake-IP",
                       dns->enhancedMode));
  }
  return doKernelRequest(Context::Background(), "POST", "/cache/fakeip/flush", json(), {200, 204});
}

Status StreamJSON(const Context& ctx, std::string_view path, std::chrono::milliseconds idleLimit,
                  const std::function<void(const json&)>& onEntry) {
  net::HttpRequest req = controllerRequest("GET", path);
  req.idleLimit = idleLimit;
  net::JSONObjectSplitter splitter;
  Status decoded;
  req.onData = [&](long status, std::string_view chunk) {
    if (status != 200) return true;  // an error page: only its status counts
    decoded = splitter.Feed(chunk, [&](std::string_view text) {
      json j = json::parse(text, nullptr, false);
      if (!j.is_discarded()) onEntry(j);
    });
    return decoded.has_value();
  };
  Result<net::HttpResponse> resp = net::HttpDo(ctx, req);
  if (!decoded) return Fail(Errorf("%s: %w", path, decoded.error()));
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(Errorf("%s failed: HTTP %d", path, resp->status));
  return Fail(Errorf("%s: stream ended", path));
}

void FetchLogs(const Context& ctx, std::string_view level,
               const std::function<void(const json&)>& onEntry, const LogStreamPacing& pacing) {
  std::string path = "/logs?level=" + QueryEscape(level.empty() ? "info" : level);
  while (!ctx.Done()) {
    // A core that answers 200 and nothing usable (an empty or non-JSON
    // body) must not be asked again at once, or this loop spins.
    std::size_t delivered = 0;
    Status st = StreamJSON(ctx, path, pacing.stallLimit, [&](const json& entry) {
      ++delivered;
      onEntry(entry);
    });
    // The core sends no headers before its first item, so a quiet but
    // healthy stream stalls: that is no reason to wait before the next.
    bool stalled = !st && IsError(st.error(), net::ErrStreamStalled);
    if (delivered == 0 && !stalled && ctx.Wait(pacing.retryPause)) return;
  }
}

}  // namespace tev::clash
