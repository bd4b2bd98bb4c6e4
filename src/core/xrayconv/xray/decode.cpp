// Record decoding: one schema (record name and key table) per record, and a
// small set of value kinds that the schemas combine.
#include <charconv>
#include <map>
#include <type_traits>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "core/xrayconv/xray/decode_internal.h"
#include "core/xrayconv/xray/flex_internal.h"
#include "core/xrayconv/xray/xray.h"

namespace tev::xray::detail {
namespace {

// Tracks where decoding is, for the texts of type errors
// ("json: cannot unmarshal string into field Outbound.streamSettings of type
// StreamSettings").
class Decoder {
 public:
  // The root name is the first path element. Errors at the top level therefore say "value of type
  // X", while nested ones join the whole path with dots.
  Decoder(const JDoc& doc, std::string_view root) : doc_(doc) { path_.push_back(root); }

  const JDoc& doc() const { return doc_; }
  void push(std::string_view key) { path_.push_back(key); }
  void pop() { path_.pop_back(); }

  // Names the node's JSON kind and adds the literal for numbers, as in "number 80". With root
  // Outbound and streamSettings pushed, a string there gives the message quoted above the class.
  Error typeError(NodeId id, std::string_view want) const {
    const JNode& n = doc_.Node(id);
    std::string got(KindName(n.kind));
    if (n.kind == JKind::Number) got += " " + std::string(doc_.Raw(id));
    if (path_.size() == 1) {
      return Errorf("json: cannot unmarshal %s into value of type %s", got, want);
    }
    std::string where;
    for (std::string_view p : path_) {
      if (!where.empty()) where += '.';
      where += p;
    }
    return Errorf("json: cannot unmarshal %s into field %s of type %s", got, where, want);
  }

 private:
  const JDoc& doc_;
  // The string_views stay valid because the root is a schema name and every pushed key is a
  // FieldDef key from a static schema.
  std::vector<std::string_view> path_;
};

// One entry of a schema: the JSON key, and a function that decodes a node into the matching member
// of R.
template <class R>
struct FieldDef {
  std::string_view key;
  Status (*decode)(Decoder&, NodeId, R&);
};

// A record's name, used in type errors, and its key table. Key order matters for the
// case-insensitive pass of findField.
template <class R>
struct Schema {
  std::string_view name;
  std::vector<FieldDef<R>> fields;
};

// Recovers the record type R from a pointer-to-member type V R::*, so F needs only the member
// pointer.
template <class M>
struct MemberTraits;
template <class R, class V>
struct MemberTraits<V R::*> {
  using Record = R;
};

// Adapts a value kind's static Decode to the common FieldDef signature by applying the member
// pointer to the record.
template <class Kind, auto Member>
Status thunk(Decoder& d, NodeId n, typename MemberTraits<decltype(Member)>::Record& r) {
  return Kind::Decode(d, n, r.*Member);
}

// Builds a FieldDef whose decode writes Member through Kind, as in F<I, &KCPConfig::mtu>("mtu").
template <class Kind, auto Member>
FieldDef<typename MemberTraits<decltype(Member)>::Record> F(std::string_view key) {
  return {key, &thunk<Kind, Member>};
}

// Every schema is declared here so that the templates below see them all.
// clang-format off
#define TEV_XRAY_RECORDS(X) \
  X(TLSCertConfig) \
  X(TLSConfig) \
  X(RealityConfig) \
  X(TCPRequestHeader) \
  X(TCPHeader) \
  X(TCPConfig) \
  X(TypedHeader) \
  X(KCPConfig) \
  X(WSConfig) \
  X(HTTPConfig) \
  X(QUICConfig) \
  X(GRPCConfig) \
  X(HTTPUpgradeConfig) \
  X(XmuxConfig) \
  X(XHTTPConfig) \
  X(UdpHopConfig) \
  X(HysteriaTransport) \
  X(Mask) \
  X(SalamanderSettings) \
  X(QuicParamsConfig) \
  X(FinalMaskConfig) \
  X(Sockopt) \
  X(StreamSettings) \
  X(StreamConfig) \
  X(MuxConfig) \
  X(ProxySettingsRef) \
  X(Outbound) \
  X(BalancerStrategy) \
  X(BalancingRule) \
  X(RoutingRule) \
  X(RoutingConfig) \
  X(Config) \
  X(VLESSUser) \
  X(VLESSServer) \
  X(VLESSSettings) \
  X(VMessUser) \
  X(VMessServer) \
  X(VMessSettings) \
  X(TrojanServer) \
  X(TrojanSettings) \
  X(ShadowsocksServer) \
  X(ShadowsocksSettings) \
  X(ProxyAccount) \
  X(ProxyServer) \
  X(ProxyServerSettings) \
  X(WireGuardPeer) \
  X(WireGuardSettings) \
  X(HysteriaServer) \
  X(HysteriaBandwidth) \
  X(HysteriaTLS) \
  X(HysteriaSettings) \
  X(TUICServer) \
  X(TUICSettings)
// clang-format on

#define TEV_XRAY_PRIVATE_RECORDS(X) X(ObfsObject) X(ObfsObject::Salamander)

// Declares one schemaOf overload per record so that decodeObject and List can reach any schema,
// including those defined further down. The pointer argument only selects the overload.
#define TEV_DECLARE_SCHEMA(T) const Schema<T>& schemaOf(const T*);
TEV_XRAY_RECORDS(TEV_DECLARE_SCHEMA)
TEV_XRAY_PRIVATE_RECORDS(TEV_DECLARE_SCHEMA)
#undef TEV_DECLARE_SCHEMA

template <class R>
const FieldDef<R>* findField(const Schema<R>& s, std::string_view key) {
  // Tries an exact match first, then a case-insensitive match in schema order. VMessUser lists
  // both alterId and alterid, and each spelling matches itself exactly. "ALTERID" falls through to
  // the second loop and lands on alterId, which is listed first.
  for (const auto& f : s.fields) {
    if (f.key == key) return &f;
  }
  for (const auto& f : s.fields) {
    if (EqualFoldASCII(f.key, key)) return &f;
  }
  return nullptr;
}

// Applies every member of the object in document order, so that the last of
// several occurrences of a key wins.
template <class R>
Status decodeFields(Decoder& d, NodeId n, R& out, const Schema<R>& schema) {
  // Unknown keys are skipped. Decoding stops at the first failing field, and members decoded
  // before it stay set in out.
  for (const JMember& m : d.doc().Node(n).members) {
    const FieldDef<R>* f = findField(schema, m.key);
    if (f == nullptr) continue;
    // The pushed name is the schema's spelling, not the document's. It is popped before the status
    // is checked, so the path stays balanced on failure too.
    d.push(f->key);
    Status st = f->decode(d, m.value, out);
    d.pop();
    if (!st) return st;
  }
  return {};
}

template <class R>
Status decodeObject(Decoder& d, NodeId n, R& out) {
  const Schema<R>& schema = schemaOf(static_cast<const R*>(nullptr));
  // Only an object is accepted here; Rec and DecodeNode handle null before calling.
  if (d.doc().Node(n).kind != JKind::Object) return Fail(d.typeError(n, schema.name));
  if (Status st = decodeFields(d, n, out, schema); !st) return st;
  // The reference binding shows that StreamConfig is also a StreamSettings. The same members are
  // decoded twice, once per schema, so keys from either table are found.
  if constexpr (std::is_same_v<R, StreamConfig>) {
    // The download settings read the same object a second time as stream settings.
    StreamSettings& base = out;
    return decodeFields(d, n, base, schemaOf(static_cast<const StreamSettings*>(nullptr)));
  }
  return {};
}

// ---- value kinds -------------------------------------------------------------

template <class T>
Status assign(Result<T> r, T& out) {
  // On failure out keeps its previous value.
  if (!r) return Fail(r.error());
  out = std::move(*r);
  return {};
}

struct S {  // flexible String
  // S leaves the conversion of any node to text to NodeString and never fails here.
  static Status Decode(Decoder& d, NodeId n, std::string& out) {
    out = NodeString(d.doc(), n);
    return {};
  }
};
struct I {
  static Status Decode(Decoder& d, NodeId n, std::int64_t& out) {
    return assign(NodeInt(d.doc(), n), out);
  }
};
struct B {
  static Status Decode(Decoder& d, NodeId n, bool& out) {
    return assign(NodeBool(d.doc(), n), out);
  }
};
struct BPresence {  // Bool whose presence is kept
  // Keeps null distinct from false: null resets to nullopt, and true or false stores a value.
  // Callers can therefore tell an absent key from an explicit false.
  static Status Decode(Decoder& d, NodeId n, std::optional<bool>& out) {
    if (d.doc().Node(n).kind == JKind::Null) {
      out.reset();
      return {};
    }
    Result<bool> r = NodeBool(d.doc(), n);
    if (!r) return Fail(r.error());
    out = *r;
    return {};
  }
};
struct L {
  static Status Decode(Decoder& d, NodeId n, StringList& out) {
    out = NodeStringList(d.doc(), n);
    return {};
  }
};
struct P {  // PortList
  static Status Decode(Decoder& d, NodeId n, std::string& out) {
    // Stores the port list text that NodePortList builds from the node.
    out = NodePortList(d.doc(), n);
    return {};
  }
};
struct Rng {
  static Status Decode(Decoder& d, NodeId n, Int32Range& out) {
    return assign(NodeRange(d.doc(), n), out);
  }
};
struct RawJSON {
  static Status Decode(Decoder& d, NodeId n, std::string& out) {
    // Keeps the node's JSON text as written, so it can be decoded later, as Resolved and
    // ParsedObfs do for extra and obfs.
    out = std::string(d.doc().Raw(n));
    return {};
  }
};
struct Str {  // a plain JSON string; null leaves the value as it was
  static Status Decode(Decoder& d, NodeId n, std::string& out) {
    const JNode& node = d.doc().Node(n);
    if (node.kind == JKind::Null) return {};
    // Unlike S, this accepts only a real JSON string; a number such as 5 fails with a "string"
    // type error.
    if (node.kind != JKind::String) return Fail(d.typeError(n, "string"));
    out = node.str;
    return {};
  }
};
struct U64 {  // a plain JSON unsigned number; null leaves the value as it was
  static Status Decode(Decoder& d, NodeId n, std::uint64_t& out) {
    const JNode& node = d.doc().Node(n);
    if (node.kind == JKind::Null) return {};
    std::string_view raw = d.doc().Raw(n);
    std::uint64_t v = 0;
    // The raw text must be all decimal digits. "1048576" passes, while "-1", "1.5", "1e6", a
    // quoted "5" and anything above 2^64-1 fail with a uint64 type error.
    auto [ptr, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v, 10);
    if (node.kind != JKind::Number || ec != std::errc() || ptr != raw.data() + raw.size()) {
      return Fail(d.typeError(n, "uint64"));
    }
    out = v;
    return {};
  }
};
template <class Inner>
struct MapOf {  // keys as written, the last of duplicates wins
  template <class V>
  static Status Decode(Decoder& d, NodeId n, std::map<std::string, V>& out) {
    const JNode& node = d.doc().Node(n);
    // Clearing first means a repeated occurrence of the whole key replaces the map instead of
    // merging into it. Null gives an empty map, and anything other than an object fails.
    out.clear();
    if (node.kind == JKind::Null) return {};
    if (node.kind != JKind::Object) return Fail(d.typeError(n, "object"));
    for (const JMember& m : node.members) {
      V value{};
      if (Status st = Inner::Decode(d, m.value, value); !st) return st;
      // Inside one object, a repeated key keeps its last value.
      out[m.key] = std::move(value);
    }
    return {};
  }
};
struct Rec {
  template <class T>
  static Status Decode(Decoder& d, NodeId n, Box<T>& out) {
    // Resetting first means null or a failed decode leaves the box empty. A successful decode
    // stores a freshly built record instead of merging into a previous one.
    out.reset();
    if (d.doc().Node(n).kind == JKind::Null) return {};
    T value{};
    if (Status st = decodeObject(d, n, value); !st) return st;
    out = Box<T>(std::move(value));
    return {};
  }
};
struct List {
  template <class T>
  static Status Decode(Decoder& d, NodeId n, std::vector<Box<T>>& out) {
    // Null gives an empty list. Each item goes through Rec, so a null item becomes an empty box in
    // the list rather than being skipped; Endpoints and Balancers skip such boxes.
    const JNode& node = d.doc().Node(n);
    out.clear();
    if (node.kind == JKind::Null) return {};
    if (node.kind != JKind::Array) {
      return Fail(
          d.typeError(n, "array of " + std::string(schemaOf(static_cast<const T*>(nullptr)).name)));
    }
    for (NodeId item : node.items) {
      Box<T> entry;
      if (Status st = Rec::Decode(d, item, entry); !st) return st;
      out.push_back(std::move(entry));
    }
    return {};
  }
};

// Most keys are spelled like their members.
#define FLD(Kind, m) F<Kind, &Rec_::m>(#m)

// ---- schemas ---------------------------------------------------------------------

const Schema<TLSCertConfig>& schemaOf(const TLSCertConfig*) {
  using Rec_ = TLSCertConfig;
  static const Schema<Rec_> s{
      "TLSCertConfig",
      {FLD(S, usage), FLD(S, certificateFile), FLD(L, certificate), FLD(S, keyFile), FLD(L, key)}};
  return s;
}

const Schema<TLSConfig>& schemaOf(const TLSConfig*) {
  using Rec_ = TLSConfig;
  static const Schema<Rec_> s{
      "TLSConfig",
      {FLD(S, serverName), FLD(B, allowInsecure), FLD(L, alpn), FLD(S, fingerprint),
       FLD(List, certificates), FLD(S, pinnedPeerCertSha256), FLD(S, verifyPeerCertByName),
       FLD(S, echConfigList), FLD(S, minVersion), FLD(S, maxVersion), FLD(B, disableSystemRoot),
       FLD(L, curvePreferences)}};
  return s;
}

const Schema<RealityConfig>& schemaOf(const RealityConfig*) {
  using Rec_ = RealityConfig;
  // Both serverName and serverNames, and both shortId and shortIds, are kept; SNI and ShortIDValue
  // choose between them.
  static const Schema<Rec_> s{"RealityConfig",
                              {FLD(S, serverName), FLD(L, serverNames), FLD(S, fingerprint),
                               FLD(S, publicKey), FLD(S, password), FLD(S, shortId),
                               FLD(L, shortIds), FLD(S, spiderX), FLD(S, mldsa65Verify)}};
  return s;
}

const Schema<TCPRequestHeader>& schemaOf(const TCPRequestHeader*) {
  using Rec_ = TCPRequestHeader;
  static const Schema<Rec_> s{
      "TCPRequestHeader", {FLD(S, version), FLD(S, method), FLD(L, path), FLD(MapOf<L>, headers)}};
  return s;
}

const Schema<TCPHeader>& schemaOf(const TCPHeader*) {
  using Rec_ = TCPHeader;
  // response is kept as raw JSON and never interpreted.
  static const Schema<Rec_> s{"TCPHeader",
                              {FLD(S, type), FLD(Rec, request), FLD(RawJSON, response)}};
  return s;
}

const Schema<TCPConfig>& schemaOf(const TCPConfig*) {
  using Rec_ = TCPConfig;
  static const Schema<Rec_> s{"TCPConfig", {FLD(Rec, header), FLD(B, acceptProxyProtocol)}};
  return s;
}

const Schema<TypedHeader>& schemaOf(const TypedHeader*) {
  using Rec_ = TypedHeader;
  static const Schema<Rec_> s{"TypedHeader", {FLD(S, type)}};
  return s;
}

const Schema<KCPConfig>& schemaOf(const KCPConfig*) {
  using Rec_ = KCPConfig;
  static const Schema<Rec_> s{"KCPConfig",
                              {FLD(I, mtu), FLD(I, tti), FLD(I, uplinkCapacity),
                               FLD(I, downlinkCapacity), FLD(B, congestion), FLD(I, readBufferSize),
                               FLD(I, writeBufferSize), FLD(Rec, header), FLD(S, seed)}};
  return s;
}

const Schema<WSConfig>& schemaOf(const WSConfig*) {
  using Rec_ = WSConfig;
  // headers is a map of flexible strings, with the last of duplicate names winning.
  static const Schema<Rec_> s{
      "WSConfig",
      {FLD(S, path), FLD(S, host), FLD(MapOf<S>, headers), FLD(B, acceptProxyProtocol),
       FLD(I, heartbeatPeriod), FLD(I, maxEarlyData), FLD(S, earlyDataHeaderName),
       FLD(B, useBrowserForwarding)}};
  return s;
}

const Schema<HTTPConfig>& schemaOf(const HTTPConfig*) {
  using Rec_ = HTTPConfig;
  static const Schema<Rec_> s{"HTTPConfig",
                              {FLD(L, host), FLD(S, path), FLD(S, method), FLD(MapOf<S>, headers),
                               FLD(I, read_idle_timeout), FLD(I, health_check_timeout)}};
  return s;
}

const Schema<QUICConfig>& schemaOf(const QUICConfig*) {
  using Rec_ = QUICConfig;
  static const Schema<Rec_> s{"QUICConfig", {FLD(S, security), FLD(S, key), FLD(Rec, header)}};
  return s;
}

const Schema<GRPCConfig>& schemaOf(const GRPCConfig*) {
  using Rec_ = GRPCConfig;
  static const Schema<Rec_> s{
      "GRPCConfig",
      {FLD(S, serviceName), FLD(S, authority), FLD(B, multiMode), FLD(S, user_agent),
       FLD(I, idle_timeout), FLD(I, health_check_timeout), FLD(B, permit_without_stream),
       FLD(I, initial_windows_size)}};
  return s;
}

const Schema<HTTPUpgradeConfig>& schemaOf(const HTTPUpgradeConfig*) {
  using Rec_ = HTTPUpgradeConfig;
  static const Schema<Rec_> s{
      "HTTPUpgradeConfig",
      {FLD(S, path), FLD(S, host), FLD(MapOf<S>, headers), FLD(B, acceptProxyProtocol)}};
  return s;
}

const Schema<XmuxConfig>& schemaOf(const XmuxConfig*) {
  using Rec_ = XmuxConfig;
  static const Schema<Rec_> s{
      "XmuxConfig",
      {FLD(Rng, maxConcurrency), FLD(Rng, maxConnections), FLD(Rng, cMaxReuseTimes),
       FLD(Rng, cMaxLifetimeMs), FLD(Rng, hMaxRequestTimes), FLD(Rng, hMaxReusableSecs),
       FLD(I, hKeepAlivePeriod)}};
  return s;
}

const Schema<XHTTPConfig>& schemaOf(const XHTTPConfig*) {
  using Rec_ = XHTTPConfig;
  // Fields decoded as ranges carry a set flag that tells configured values from absent ones.
  // noGRPCHeader and noSSEHeader keep their presence, and extra stays raw JSON until Resolved
  // reads it.
  static const Schema<Rec_> s{"XHTTPConfig",
                              {FLD(S, host),
                               FLD(S, path),
                               FLD(S, mode),
                               FLD(MapOf<S>, headers),
                               FLD(Rng, xPaddingBytes),
                               FLD(B, xPaddingObfsMode),
                               FLD(S, xPaddingKey),
                               FLD(S, xPaddingHeader),
                               FLD(S, xPaddingPlacement),
                               FLD(S, xPaddingMethod),
                               FLD(S, uplinkHTTPMethod),
                               FLD(S, sessionIDPlacement),
                               FLD(S, sessionIDKey),
                               FLD(S, sessionIDTable),
                               FLD(Rng, sessionIDLength),
                               FLD(S, seqPlacement),
                               FLD(S, seqKey),
                               FLD(S, uplinkDataPlacement),
                               FLD(S, uplinkDataKey),
                               FLD(Rng, uplinkChunkSize),
                               FLD(BPresence, noGRPCHeader),
                               FLD(BPresence, noSSEHeader),
                               FLD(Rng, scMaxEachPostBytes),
                               FLD(Rng, scMinPostsIntervalMs),
                               FLD(I, scMaxBufferedPosts),
                               FLD(Rng, scStreamUpServerSecs),
                               FLD(Rec, xmux),
                               FLD(Rec, downloadSettings),
                               FLD(RawJSON, extra)}};
  return s;
}

const Schema<UdpHopConfig>& schemaOf(const UdpHopConfig*) {
  using Rec_ = UdpHopConfig;
  static const Schema<Rec_> s{"UdpHopConfig", {FLD(P, ports), FLD(Rng, interval)}};
  return s;
}

const Schema<HysteriaTransport>& schemaOf(const HysteriaTransport*) {
  using Rec_ = HysteriaTransport;
  static const Schema<Rec_> s{"HysteriaTransport",
                              {FLD(I, version), FLD(S, auth), FLD(S, congestion), FLD(S, up),
                               FLD(S, down), FLD(Rec, udphop), FLD(I, udpIdleTimeout)}};
  return s;
}

const Schema<Mask>& schemaOf(const Mask*) {
  using Rec_ = Mask;
  static const Schema<Rec_> s{"Mask", {FLD(S, type), FLD(RawJSON, settings)}};
  return s;
}

const Schema<SalamanderSettings>& schemaOf(const SalamanderSettings*) {
  using Rec_ = SalamanderSettings;
  static const Schema<Rec_> s{"SalamanderSettings", {FLD(S, password), FLD(Rng, packetSize)}};
  return s;
}

const Schema<QuicParamsConfig>& schemaOf(const QuicParamsConfig*) {
  using Rec_ = QuicParamsConfig;
  // congestion uses Str, so a non-string value fails instead of being converted. The four receive
  // windows must be plain unsigned numbers.
  static const Schema<Rec_> s{
      "QuicParamsConfig",
      {FLD(Str, congestion), FLD(S, bbrProfile), FLD(S, brutalUp), FLD(S, brutalDown),
       FLD(Rec, udpHop), FLD(U64, initStreamReceiveWindow), FLD(U64, maxStreamReceiveWindow),
       FLD(U64, initConnectionReceiveWindow), FLD(U64, maxConnectionReceiveWindow)}};
  return s;
}

const Schema<FinalMaskConfig>& schemaOf(const FinalMaskConfig*) {
  using Rec_ = FinalMaskConfig;
  static const Schema<Rec_> s{"FinalMaskConfig",
                              {FLD(List, tcp), FLD(List, udp), FLD(Rec, quicParams)}};
  return s;
}

const Schema<Sockopt>& schemaOf(const Sockopt*) {
  using Rec_ = Sockopt;
  static const Schema<Rec_> s{
      "Sockopt",
      {FLD(I, mark), FLD(B, tcpFastOpen), FLD(B, tcpMptcp), FLD(S, tproxy), FLD(S, domainStrategy),
       FLD(S, dialerProxy), F<S, &Rec_::interfaceName>("interface"), FLD(I, tcpKeepAliveIdle),
       FLD(B, V6Only), FLD(RawJSON, happyEyeballs)}};
  return s;
}

const Schema<StreamSettings>& schemaOf(const StreamSettings*) {
  using Rec_ = StreamSettings;
  // Both spellings of each alias pair are listed; the accessors decide which one wins.
  static const Schema<Rec_> s{"StreamSettings",
                              {FLD(S, network),
                               FLD(S, type),
                               FLD(S, security),
                               FLD(Rec, tlsSettings),
                               FLD(Rec, xtlsSettings),
                               FLD(Rec, realitySettings),
                               FLD(Rec, tcpSettings),
                               FLD(Rec, rawSettings),
                               FLD(Rec, kcpSettings),
                               FLD(Rec, wsSettings),
                               FLD(Rec, websocketSettings),
                               FLD(Rec, httpSettings),
                               FLD(Rec, quicSettings),
                               FLD(Rec, grpcSettings),
                               FLD(Rec, gunSettings),
                               FLD(Rec, httpupgradeSettings),
                               FLD(Rec, xhttpSettings),
                               FLD(Rec, splithttpSettings),
                               FLD(Rec, hysteriaSettings),
                               FLD(Rec, finalmask),
                               FLD(Rec, sockopt)}};
  return s;
}

const Schema<StreamConfig>& schemaOf(const StreamConfig*) {
  using Rec_ = StreamConfig;
  // Only address and port are listed here; decodeObject also reads the same object through the
  // StreamSettings schema.
  static const Schema<Rec_> s{"StreamConfig", {FLD(S, address), FLD(I, port)}};
  return s;
}

const Schema<MuxConfig>& schemaOf(const MuxConfig*) {
  using Rec_ = MuxConfig;
  static const Schema<Rec_> s{
      "MuxConfig",
      {FLD(B, enabled), FLD(I, concurrency), FLD(I, xudpConcurrency), FLD(S, xudpProxyUDP443)}};
  return s;
}

const Schema<ProxySettingsRef>& schemaOf(const ProxySettingsRef*) {
  using Rec_ = ProxySettingsRef;
  // Type errors name this record "ProxySettings". tag must be a string or null.
  static const Schema<Rec_> s{"ProxySettings", {FLD(Str, tag)}};
  return s;
}

const Schema<Outbound>& schemaOf(const Outbound*) {
  using Rec_ = Outbound;
  // tag and protocol must be real strings. settings stays raw JSON until the protocol decides
  // which settings record to decode it as.
  static const Schema<Rec_> s{
      "Outbound",
      {FLD(Str, tag), FLD(Str, protocol), FLD(RawJSON, settings), FLD(Rec, streamSettings),
       FLD(Rec, mux), FLD(Rec, proxySettings), FLD(S, sendThrough)}};
  return s;
}

const Schema<BalancerStrategy>& schemaOf(const BalancerStrategy*) {
  using Rec_ = BalancerStrategy;
  static const Schema<Rec_> s{"BalancerStrategy", {FLD(S, type), FLD(RawJSON, settings)}};
  return s;
}

const Schema<BalancingRule>& schemaOf(const BalancingRule*) {
  using Rec_ = BalancingRule;
  static const Schema<Rec_> s{
      "BalancingRule", {FLD(S, tag), FLD(L, selector), FLD(Rec, strategy), FLD(S, fallbackTag)}};
  return s;
}

const Schema<RoutingRule>& schemaOf(const RoutingRule*) {
  using Rec_ = RoutingRule;
  static const Schema<Rec_> s{"RoutingRule",
                              {FLD(S, type), FLD(S, balancerTag), FLD(S, outboundTag)}};
  return s;
}

const Schema<RoutingConfig>& schemaOf(const RoutingConfig*) {
  using Rec_ = RoutingConfig;
  static const Schema<Rec_> s{"RoutingConfig",
                              {FLD(S, domainStrategy), FLD(List, balancers), FLD(List, rules)}};
  return s;
}

const Schema<Config>& schemaOf(const Config*) {
  using Rec_ = Config;
  static const Schema<Rec_> s{
      "Config",
      {FLD(S, remarks), FLD(S, remark), FLD(S, name), FLD(S, ps), FLD(S, tag), FLD(List, outbounds),
       FLD(Rec, outbound), FLD(Rec, routing)}};
  return s;
}

const Schema<VLESSUser>& schemaOf(const VLESSUser*) {
  using Rec_ = VLESSUser;
  static const Schema<Rec_> s{
      "VLESSUser", {FLD(S, id), FLD(S, flow), FLD(S, encryption), FLD(I, level), FLD(S, email)}};
  return s;
}

const Schema<VLESSServer>& schemaOf(const VLESSServer*) {
  using Rec_ = VLESSServer;
  static const Schema<Rec_> s{"VLESSServer", {FLD(S, address), FLD(I, port), FLD(List, users)}};
  return s;
}

const Schema<VLESSSettings>& schemaOf(const VLESSSettings*) {
  using Rec_ = VLESSSettings;
  static const Schema<Rec_> s{"VLESSSettings",
                              {FLD(List, vnext), FLD(S, address), FLD(I, port), FLD(S, id),
                               FLD(S, flow), FLD(S, encryption), FLD(S, seed), FLD(I, level)}};
  return s;
}

const Schema<VMessUser>& schemaOf(const VMessUser*) {
  using Rec_ = VMessUser;
  // alterId and alterid are separate members, and Endpoints prefers alterId unless it is 0.
  static const Schema<Rec_> s{"VMessUser",
                              {FLD(S, id), FLD(I, alterId), FLD(I, alterid), FLD(S, security),
                               FLD(I, level), FLD(S, email), FLD(S, experiments)}};
  return s;
}

const Schema<VMessServer>& schemaOf(const VMessServer*) {
  using Rec_ = VMessServer;
  static const Schema<Rec_> s{"VMessServer", {FLD(S, address), FLD(I, port), FLD(List, users)}};
  return s;
}

const Schema<VMessSettings>& schemaOf(const VMessSettings*) {
  using Rec_ = VMessSettings;
  static const Schema<Rec_> s{"VMessSettings",
                              {FLD(List, vnext), FLD(S, address), FLD(I, port), FLD(S, id),
                               FLD(S, security), FLD(I, alterId)}};
  return s;
}

const Schema<TrojanServer>& schemaOf(const TrojanServer*) {
  using Rec_ = TrojanServer;
  static const Schema<Rec_> s{
      "TrojanServer",
      {FLD(S, address), FLD(I, port), FLD(S, password), FLD(S, flow), FLD(S, email)}};
  return s;
}

const Schema<TrojanSettings>& schemaOf(const TrojanSettings*) {
  using Rec_ = TrojanSettings;
  static const Schema<Rec_> s{
      "TrojanSettings",
      {FLD(List, servers), FLD(S, address), FLD(I, port), FLD(S, password), FLD(S, flow)}};
  return s;
}

const Schema<ShadowsocksServer>& schemaOf(const ShadowsocksServer*) {
  using Rec_ = ShadowsocksServer;
  static const Schema<Rec_> s{"ShadowsocksServer",
                              {FLD(S, address), FLD(I, port), FLD(S, method), FLD(S, password),
                               FLD(S, email), FLD(B, uot), FLD(I, UoTVersion), FLD(I, level)}};
  return s;
}

const Schema<ShadowsocksSettings>& schemaOf(const ShadowsocksSettings*) {
  using Rec_ = ShadowsocksSettings;
  static const Schema<Rec_> s{"ShadowsocksSettings",
                              {FLD(List, servers), FLD(S, address), FLD(I, port), FLD(S, method),
                               FLD(S, password), FLD(B, uot), FLD(I, UoTVersion)}};
  return s;
}

const Schema<ProxyAccount>& schemaOf(const ProxyAccount*) {
  using Rec_ = ProxyAccount;
  static const Schema<Rec_> s{"ProxyAccount",
                              {FLD(S, user), FLD(S, pass), FLD(S, username), FLD(S, password)}};
  return s;
}

const Schema<ProxyServer>& schemaOf(const ProxyServer*) {
  using Rec_ = ProxyServer;
  static const Schema<Rec_> s{
      "ProxyServer", {FLD(S, address), FLD(I, port), FLD(List, users), FLD(MapOf<S>, headers)}};
  return s;
}

const Schema<ProxyServerSettings>& schemaOf(const ProxyServerSettings*) {
  using Rec_ = ProxyServerSettings;
  static const Schema<Rec_> s{
      "ProxyServerSettings",
      {FLD(List, servers), FLD(S, address), FLD(I, port), FLD(S, user), FLD(S, pass)}};
  return s;
}

const Schema<WireGuardPeer>& schemaOf(const WireGuardPeer*) {
  using Rec_ = WireGuardPeer;
  static const Schema<Rec_> s{"WireGuardPeer",
                              {FLD(S, publicKey), FLD(S, preSharedKey), FLD(S, endpoint),
                               FLD(I, keepAlive), FLD(L, allowedIPs)}};
  return s;
}

const Schema<WireGuardSettings>& schemaOf(const WireGuardSettings*) {
  using Rec_ = WireGuardSettings;
  static const Schema<Rec_> s{
      "WireGuardSettings",
      {FLD(S, secretKey), FLD(L, address), FLD(List, peers), FLD(I, mtu), FLD(RawJSON, reserved),
       FLD(I, workers), FLD(S, domainStrategy), FLD(B, noKernelTun), FLD(B, kernelMode)}};
  return s;
}

const Schema<HysteriaServer>& schemaOf(const HysteriaServer*) {
  using Rec_ = HysteriaServer;
  static const Schema<Rec_> s{"HysteriaServer",
                              {FLD(S, address), FLD(S, server), FLD(I, port), FLD(S, ports),
                               FLD(S, password), FLD(S, auth), FLD(S, auth_str), FLD(S, up),
                               FLD(S, down), FLD(I, upMbps), FLD(I, downMbps), FLD(S, email)}};
  return s;
}

const Schema<HysteriaBandwidth>& schemaOf(const HysteriaBandwidth*) {
  using Rec_ = HysteriaBandwidth;
  static const Schema<Rec_> s{"HysteriaBandwidth", {FLD(S, up), FLD(S, down)}};
  return s;
}

const Schema<HysteriaTLS>& schemaOf(const HysteriaTLS*) {
  using Rec_ = HysteriaTLS;
  static const Schema<Rec_> s{"HysteriaTLS",
                              {FLD(S, sni), FLD(S, serverName), FLD(B, insecure), FLD(L, alpn),
                               FLD(S, ca), FLD(S, pinSHA256)}};
  return s;
}

const Schema<HysteriaSettings>& schemaOf(const HysteriaSettings*) {
  using Rec_ = HysteriaSettings;
  static const Schema<Rec_> s{
      "HysteriaSettings",
      {FLD(List, servers),   FLD(S, address),      FLD(S, server),
       FLD(I, port),         FLD(S, ports),        FLD(S, password),
       FLD(S, auth),         FLD(S, auth_str),     FLD(S, authStr),
       FLD(RawJSON, obfs),   FLD(S, obfsPassword), F<S, &Rec_::obfs_password>("obfs-password"),
       FLD(S, up),           FLD(S, down),         FLD(I, upMbps),
       FLD(I, downMbps),     FLD(Rec, bandwidth),  FLD(S, hopInterval),
       FLD(I, hop_interval), FLD(I, cwnd),         FLD(I, udpMTU),
       FLD(I, version),      FLD(Rec, tls),        FLD(S, sni),
       FLD(B, insecure),     FLD(L, alpn)}};
  return s;
}

const Schema<TUICServer>& schemaOf(const TUICServer*) {
  using Rec_ = TUICServer;
  static const Schema<Rec_> s{"TUICServer",
                              {FLD(S, address), FLD(S, server), FLD(I, port), FLD(S, uuid),
                               FLD(S, password), FLD(S, token)}};
  return s;
}

const Schema<TUICSettings>& schemaOf(const TUICSettings*) {
  using Rec_ = TUICSettings;
  static const Schema<Rec_> s{
      "TUICSettings",
      {FLD(List, servers), FLD(S, address), FLD(S, server), FLD(I, port), FLD(S, uuid),
       FLD(S, password), FLD(S, token), FLD(L, alpn), FLD(S, sni), FLD(B, insecure),
       FLD(S, congestion_control), FLD(S, congestionController), FLD(S, udp_relay_mode),
       FLD(S, udpRelayMode), FLD(B, reduce_rtt), FLD(B, reduceRtt), FLD(I, heartbeat_interval),
       FLD(B, disable_sni)}};
  return s;
}

const Schema<ObfsObject::Salamander>& schemaOf(const ObfsObject::Salamander*) {
  using Rec_ = ObfsObject::Salamander;
  static const Schema<Rec_> s{"Salamander", {FLD(S, password)}};
  return s;
}

const Schema<ObfsObject>& schemaOf(const ObfsObject*) {
  using Rec_ = ObfsObject;
  // salamander is a nested record whose password ParsedObfs prefers over the top-level one.
  static const Schema<Rec_> s{"Obfs", {FLD(S, type), FLD(S, password), FLD(Rec, salamander)}};
  return s;
}

#undef FLD

}  // namespace

template <class T>
Result<T> DecodeNode(const JDoc& doc, NodeId id) {
  T out{};
  if (doc.Node(id).kind == JKind::Null) return out;
  Decoder d(doc, schemaOf(static_cast<const T*>(nullptr)).name);
  if (Status st = decodeObject(d, id, out); !st) return Fail(st.error());
  return out;
}

bool HasKey(const JDoc& doc, NodeId object, std::string_view key) {
  // Case-insensitive like findField's fallback, so callers can ask whether a key was present in
  // any spelling.
  for (const JMember& m : doc.Node(object).members) {
    if (EqualFoldASCII(m.key, key)) return true;
  }
  return false;
}

// Instantiates DecodeNode for every record, the private obfs records included, since the templates
// are defined only in this file.
#define TEV_INSTANTIATE(T) template Result<T> DecodeNode<T>(const JDoc&, NodeId);
TEV_XRAY_RECORDS(TEV_INSTANTIATE)
TEV_XRAY_PRIVATE_RECORDS(TEV_INSTANTIATE)
#undef TEV_INSTANTIATE

}  // namespace tev::xray::detail

namespace tev::xray {

template <class T>
Result<T> Decode(std::string_view json) {
  std::string_view t = TrimSpace(json);
  // Input that is empty or only whitespace fails with "unexpected end of JSON input" before any
  // parsing.
  if (t.empty()) return Fail(Error("unexpected end of JSON input"));
  auto doc = detail::JDoc::Parse(t);
  if (!doc) return Fail(doc.error());
  return detail::DecodeNode<T>(*doc, doc->Root());
}

// Decode is instantiated only for the public records; the obfs records are reached through
// DecodeNode.
#define TEV_INSTANTIATE(T) template Result<T> Decode<T>(std::string_view);
TEV_XRAY_RECORDS(TEV_INSTANTIATE)
#undef TEV_INSTANTIATE

}  // namespace tev::xray
