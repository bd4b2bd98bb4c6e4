// xray: the lenient reader of Xray client configurations.
//
// Users paste or subscribe to Xray JSON: with comments and trailing commas,
// often base64-wrapped, sometimes a list of whole configurations, sometimes a
// single outbound. ParseConfigs turns any of these into Config records that
// the converter walks; StripJSONC is also usable on its own.
//
//   flex.h     the lenient scalar kinds (String, Int, Bool, lists, ranges)
//   records.h  the records and their keys
//   this file  the entry points, record decoding and the accessors that pick
//              between alternative keys, aliases and fallbacks
//
// Accessors never fail and treat a null pointer as an absent record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/xrayconv/xray/flex.h"
#include "core/xrayconv/xray/records.h"

namespace tev::xray {

// Reads configurations from the raw content of a file or subscription.
// Errors: "input is empty", "parsing the top-level JSON array: %w",
// "entry %d: %w", "expected a JSON object, got %s", the scalar kinds' errors
// and the JSON decoder's own messages.
Result<std::vector<Config>> ParseConfigs(std::string_view input);

// Removes // and /* */ comments outside strings (line feeds are kept so that
// line numbers stay), then commas that only white space separates from a
// closing } or ].
std::string StripJSONC(std::string_view input);

// Decodes one record from JSON text, with the same key matching as
// ParseConfigs; `null` gives an empty record. Instantiated for every record of
// records.h (the protocol settings, SalamanderSettings, XHTTPConfig, ...).
template <class T>
Result<T> Decode(std::string_view json);

// ---- Config and routing -----------------------------------------------------

// The first non-blank of remarks, remark, name, ps, tag (trimmed); else "".
std::string Label(const Config& c);
// Present balancers with a non-blank tag and a non-empty selector, in order.
std::vector<const BalancingRule*> Balancers(const Config& c);
// strategy.type trimmed and lower-cased; "random" when blank.
std::string StrategyName(const BalancingRule& b);
// strategy.type trimmed, case kept; "random" when blank.
std::string StrategyDisplay(const BalancingRule& b);
// True when `tag` starts with one of the selectors (case-sensitive).
bool Selects(const BalancingRule& b, std::string_view tag);

// ---- stream settings ----------------------------------------------------------

// tcp, h2, grpc, kcp, xhttp, ws, or the name as written (ws, httpupgrade,
// quic, hysteria, ...); "tcp" without stream settings.
std::string NetworkName(const StreamSettings* s);
// none, tls, reality, or the name as written; "none" without stream settings.
std::string SecurityName(const StreamSettings* s);
const TLSConfig* TLS(const StreamSettings* s);    // tlsSettings, else xtlsSettings
const TCPConfig* TCP(const StreamSettings* s);    // rawSettings, else tcpSettings
const WSConfig* WS(const StreamSettings* s);      // wsSettings, else websocketSettings
const GRPCConfig* GRPC(const StreamSettings* s);  // grpcSettings, else gunSettings
// xhttpSettings, else splithttpSettings, with `extra` applied (Resolved).
std::optional<XHTTPConfig> XHTTP(const StreamSettings* s);
// The first finalmask.udp entry whose trimmed type equals `type` ignoring case.
const Mask* UDPMask(const StreamSettings* s, std::string_view type);
const QuicParamsConfig* QuicParams(const StreamSettings* s);

// A copy of `x`; when `extra` holds an XHTTP object, the copy is that object
// with host, path and mode kept from `x` and `extra` cleared.
XHTTPConfig Resolved(const XHTTPConfig& x);
// True when absent, or no range is set and hKeepAlivePeriod is 0.
bool IsZero(const XmuxConfig* x);

std::string PEM(const TLSCertConfig& c);     // certificate lines joined with "\n"
std::string KeyPEM(const TLSCertConfig& c);  // key lines joined with "\n"
std::string SNI(const RealityConfig& r);
std::string ShortIDValue(const RealityConfig& r);
std::string PublicKeyValue(const RealityConfig& r);

// ---- protocol settings ----------------------------------------------------------

// (user, password): user, else username; pass, else password; trimmed.
std::pair<std::string, std::string> Credentials(const ProxyAccount& a);
// The first trimmed non-blank text of `list`; "" when none.
std::string FirstNonEmpty(const std::vector<std::string>& list);

// One endpoint per server and user; each later becomes one proxy.
std::vector<VLESSEndpoint> Endpoints(const VLESSSettings& s);
std::vector<VMessEndpoint> Endpoints(const VMessSettings& s);
std::vector<TrojanServer> Endpoints(const TrojanSettings& s);
std::vector<ShadowsocksServer> Endpoints(const ShadowsocksSettings& s);
std::vector<ProxyEndpoint> Endpoints(const ProxyServerSettings& s);

// The obfuscation type and password of a hysteria outbound.
HysteriaObfs ParsedObfs(const HysteriaSettings& h);

}  // namespace tev::xray
