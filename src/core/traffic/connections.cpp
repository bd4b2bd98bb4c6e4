#include "core/traffic/connections.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>

#include "base/json_fields.h"
#include "base/text.h"
#include "core/clash/controller_client.h"
#include "core/traffic/format.h"

namespace tev::traffic {

namespace {

using nlohmann::json;

// Text, or an integer taken as its text (ports, from cores that send numbers).
std::string text(const json& o, const char* key) {
  auto it = o.find(key);
  if (it != o.end() && it->is_number_integer()) return it->dump();
  return JsonText(o, key);
}

std::int64_t count(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return 0;
  if (it->is_number_float()) {
    double d = it->get<double>();
    return std::isfinite(d) && d > 0 ? static_cast<std::int64_t>(d) : 0;
  }
  if (it->is_number_unsigned()) {
    std::uint64_t u = it->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
  }
  return std::max<std::int64_t>(0, it->get<std::int64_t>());
}

std::vector<std::string> texts(const json& o, const char* key) {
  std::vector<std::string> out;
  auto it = o.find(key);
  if (it == o.end() || !it->is_array()) return out;
  for (const json& e : *it) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

RawConnection readConnection(const json& c) {
  RawConnection r;
  r.id = text(c, "id");
  auto meta = c.find("metadata");
  if (meta != c.end() && meta->is_object()) {
    const json& m = *meta;
    r.metadata = {text(m, "network"),         text(m, "type"),
                  text(m, "sourceIP"),        text(m, "destinationIP"),
                  text(m, "sourcePort"),      text(m, "destinationPort"),
                  text(m, "host")};
  }
  r.upload = count(c, "upload");
  r.download = count(c, "download");
  r.start = text(c, "start");
  r.chains = texts(c, "chains");
  r.rule = text(c, "rule");
  r.rulePayload = text(c, "rulePayload");
  return r;
}

bool isBuiltInOutbound(std::string_view name) {
  constexpr std::array<std::string_view, 3> kNames = {"DIRECT", "REJECT", "REJECT-DROP"};
  std::string_view trimmed = TrimSpace(name);
  return std::ranges::any_of(kNames, [&](std::string_view n) { return EqualFoldASCII(trimmed, n); });
}

}  // namespace

void to_json(json& j, const ConnectionMetadata& m) {
  j = json{{"network", m.network},
           {"type", m.type},
           {"sourceIP", m.sourceIP},
           {"destinationIP", m.destinationIP},
           {"sourcePort", m.sourcePort},
           {"destinationPort", m.destinationPort},
           {"host", m.host}};
}

void to_json(json& j, const RawConnection& c) {
  j = json{{"id", c.id},         {"metadata", c.metadata}, {"upload", c.upload},
           {"download", c.download}, {"start", c.start},  {"chains", c.chains},
           {"rule", c.rule},     {"rulePayload", c.rulePayload}};
}

void to_json(json& j, const ConnectionVO& c) {
  to_json(j, static_cast<const RawConnection&>(c));
  j["uploadStr"] = c.uploadStr;
  j["downloadStr"] = c.downloadStr;
  j["durationStr"] = c.durationStr;
}

Result<std::vector<RawConnection>> ParseConnections(std::string_view body) {
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Fail(Error("connections: the answer is not a JSON object"));
  }
  std::vector<RawConnection> list;
  auto it = doc.find("connections");
  if (it == doc.end() || it->is_null()) return list;
  if (!it->is_array()) return Fail(Error("connections: \"connections\" is not a list"));
  list.reserve(it->size());
  for (const json& c : *it) {
    if (c.is_object()) list.push_back(readConnection(c));
  }
  return list;
}

Result<std::vector<RawConnection>> FetchConnections(const Context& ctx) {
  Result<std::string> body = clash::GetConnectionsRaw(ctx);
  if (!body) return Fail(body.error());
  return ParseConnections(*body);
}

std::vector<ConnectionVO> ProcessConnections(const std::vector<RawConnection>& list,
                                             WallTime now) {
  std::vector<ConnectionVO> out;
  out.reserve(list.size());
  for (const RawConnection& c : list) {
    ConnectionVO vo{c, FormatBytes(c.upload), FormatBytes(c.download),
                    FormatDuration(c.start, now)};
    out.push_back(std::move(vo));
  }
  return out;
}

bool IsProxyConnection(const RawConnection& c) {
  if (c.chains.empty()) return false;
  return !isBuiltInOutbound(c.chains.front()) && !isBuiltInOutbound(c.rule);
}

}  // namespace tev::traffic
