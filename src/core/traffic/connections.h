// The core's open connections as the program reads them from the
// controller's "/connections" answer, and as the page receives them (with
// the sizes and the age formatted).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace tev::traffic {

struct ConnectionMetadata {
  std::string network;  // "tcp" or "udp"
  std::string type;     // the inbound: "HTTP", "Socks5", "Tun", …
  std::string sourceIP;
  std::string destinationIP;  // empty while unresolved
  std::string sourcePort;     // the core sends ports as text
  std::string destinationPort;
  std::string host;
};

struct RawConnection {
  std::string id;
  ConnectionMetadata metadata;
  std::int64_t upload = 0;  // bytes so far
  std::int64_t download = 0;
  std::string start;                // RFC 3339, as the core wrote it
  std::vector<std::string> chains;  // the final outbound first
  std::string rule;
  std::string rulePayload;
};

// A connection for the page: the raw record plus its formatted figures.
struct ConnectionVO : RawConnection {
  std::string uploadStr;
  std::string downloadStr;
  std::string durationStr;
};

void to_json(nlohmann::json& j, const ConnectionMetadata& m);
void to_json(nlohmann::json& j, const RawConnection& c);
void to_json(nlohmann::json& j, const ConnectionVO& c);

// Appends `list` to `out` as the JSON array of what to_json gives, written
// directly: the same text as a compact dump of that document, without
// building it. Its text must be UTF-8 (ParseConnections' always is).
void AppendJSON(std::string& out, const std::vector<ConnectionVO>& list);

// The "connections" list of a "/connections" body, in the core's order. A
// null or missing list is an empty one; fields of an unexpected kind read as
// empty (ports sent as numbers are taken as their text), a repeated member
// counts with its last value, and a byte count beyond int64 is INT64_MAX.
// Fails when the body is no valid JSON, not a JSON object, or "connections"
// is neither a list nor null. Read without building a document: it runs
// every second on lists of thousands of connections.
Result<std::vector<RawConnection>> ParseConnections(std::string_view body);

// The running core's connections (GET /connections, 2 s at most).
Result<std::vector<RawConnection>> FetchConnections(const Context& ctx);

// Each connection with its sizes and its age at `now` formatted.
std::vector<ConnectionVO> ProcessConnections(std::vector<RawConnection> list, WallTime now);

// The connection carries proxied traffic: it has a chain, and neither its
// final outbound nor its rule is DIRECT, REJECT or REJECT-DROP.
bool IsProxyConnection(const RawConnection& c);

}  // namespace tev::traffic
