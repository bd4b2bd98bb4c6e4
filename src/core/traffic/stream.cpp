/*
 * Reads the controller's traffic stream. Each attempt sends one authorized GET that bypasses any
 * proxy and feeds a 200 body through a JSON object splitter. Each object with numeric up and down
 * becomes a TrafficSample. StreamTraffic repeats attempts with a pause and reports failures the
 * context did not cause.
 */
#include "core/traffic/stream.h"

#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/format.h"

#include "core/clash/controller_client.h"
#include "core/net/http_client.h"
#include "core/net/json_stream.h"
#include "core/traffic/format.h"

namespace tev::traffic {

namespace {

using nlohmann::json;

// A missing or non-numeric member gives nullopt, so the object is skipped; an infinite, NaN or
// negative number still counts, read as 0.
std::optional<double> rate(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return std::nullopt;
  double v = it->get<double>();
  return std::isfinite(v) && v >= 0 ? v : 0.0;
}

// One connection: reads samples until the stream ends; the error says why.
Status readOnce(const Context& ctx, std::string_view url, const StreamPacing& pacing,
                const std::function<void(const TrafficSample&)>& onData) {
  net::HttpRequest req;
  req.url = std::string(url);
  req.headers = clash::AuthorizedHeaders(url, {});
  req.idleLimit = pacing.stallLimit;
  req.noProxy = true;
  net::JSONObjectSplitter splitter;
  Status decoded;
  req.onData = [&](long status, std::string_view chunk) {
    if (status != 200) return true;  // an error page: only its status counts
    decoded = splitter.Feed(chunk, [&](std::string_view text) {
      json j = json::parse(text, nullptr, false);
      if (!j.is_object()) return;
      std::optional<double> up = rate(j, "up");
      std::optional<double> down = rate(j, "down");
      if (up && down) {
        onData({FormatBytes(WholeBytes(*up)), FormatBytes(WholeBytes(*down)), *up, *down});
      }
    });
    // Returning false after a splitter error ends the transfer; decoded keeps that error and is
    // checked before the HTTP result.
    return decoded.has_value();
  };
  Result<net::HttpResponse> resp = net::HttpDo(ctx, req);
  if (!decoded) return Fail(Errorf("traffic stream decode failed: %w", decoded.error()));
  if (!resp) {
    // A stall past pacing.stallLimit is worded as a decode failure, other transport errors as
    // request failures.
    if (IsError(resp.error(), net::ErrStreamStalled)) {
      return Fail(Errorf("traffic stream decode failed: %w", resp.error()));
    }
    return Fail(Errorf("traffic stream request failed: %w", resp.error()));
  }
  if (resp->status != 200) {
    std::string line = resp->statusLine.empty() ? std::to_string(resp->status) : resp->statusLine;
    return Fail(Errorf("traffic stream unexpected status: %s", line));
  }
  return {};  // the core ended the stream: no fault of its own
}

}  // namespace

void StreamTraffic(const Context& ctx, std::string_view url,
                   const std::function<void(const TrafficSample&)>& onData,
                   const std::function<void(const Error&)>& onError, const StreamPacing& pacing) {
  while (!ctx.Done()) {
    Status st = readOnce(ctx, url, pacing, onData);
    if (!st && !ctx.Done()) onError(st.error());
    // Every attempt, failed or cleanly ended, is followed by this pause; a true result from Wait
    // ends the reader without another attempt.
    if (ctx.Wait(pacing.retryPause)) return;
  }
}

}  // namespace tev::traffic
