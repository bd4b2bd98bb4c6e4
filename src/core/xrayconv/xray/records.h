// The records of an Xray client configuration as the reader decodes them.
//
// Member names are the JSON keys. Object keys match a member exactly first,
// then ignoring ASCII letter case; unknown keys are ignored; a key given twice
// takes its last value. A nested record that may be missing is a Box (empty
// when absent or null); lists of records keep null entries as empty boxes.
// `raw` members hold the value's JSON text undecoded ("null" included).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/xrayconv/xray/flex.h"

namespace tev::xray {

// A present-or-absent record with value semantics (copies are deep). Unlike
// std::optional it allows a record to hold itself indirectly.
template <class T>
class Box {
 public:
  // A default box is empty. `operator*` and `operator->` need a filled box, while `get()` returns
  // nullptr when it is empty, so code that reads an optional record should test the box or use
  // `get()`.
  Box() = default;
  // Not explicit, so a record converts to a filled box where one is expected. For example,
  // `single.outbounds.emplace_back(std::move(o))` builds the box from an Outbound by moving it
  // into a fresh heap object.
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
  // The copy is deep: the held record is copied through T's own copy constructor, and an empty box
  // copies as empty. Chains such as StreamSettings → XHTTPConfig → StreamConfig are therefore
  // copied all the way down.
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  // Moving hands over the pointer and leaves the source empty. Being noexcept lets
  // `std::vector<Box<T>>` move its elements when it grows instead of deep-copying them.
  Box(Box&&) noexcept = default;
  // The new T is fully built before the old one is released, so if T's copy throws, this box keeps
  // its old value. The self-check only skips a pointless deep copy.
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  // Explicit, so `if (box)` works but a box never turns into a number or compares as a bool by
  // accident.
  explicit operator bool() const { return p_ != nullptr; }
  const T* get() const { return p_.get(); }
  T* get() { return p_.get(); }
  const T& operator*() const { return *p_; }
  T& operator*() { return *p_; }
  const T* operator->() const { return p_.get(); }
  T* operator->() { return p_.get(); }
  // Discards any record already held and puts a default-constructed T in its place. The reference
  // it returns lets a decoder fill the fields directly.
  T& emplace() {
    p_ = std::make_unique<T>();
    return *p_;
  }
  // Frees the held record and leaves the box empty, as ParseConfigs does with `outbound` after
  // moving it.
  void reset() { p_.reset(); }

 private:
  // The box is the sole owner; an empty box is a null pointer here.
  std::unique_ptr<T> p_;
};

using StringList = std::vector<std::string>;
using StringMap = std::map<std::string, std::string>;

// ---- stream settings -------------------------------------------------------

struct TLSCertConfig {
  std::string usage;
  std::string certificateFile;
  StringList certificate;  // PEM lines
  std::string keyFile;
  StringList key;  // PEM lines
};

struct TLSConfig {
  std::string serverName;
  bool allowInsecure = false;
  StringList alpn;
  std::string fingerprint;
  // Each entry is its own box, so a null entry in the JSON list stays in place as an empty box
  // rather than shifting later certificates.
  std::vector<Box<TLSCertConfig>> certificates;
  std::string pinnedPeerCertSha256;
  std::string verifyPeerCertByName;
  std::string echConfigList;
  std::string minVersion;
  std::string maxVersion;
  bool disableSystemRoot = false;
  StringList curvePreferences;
};

struct RealityConfig {
  std::string serverName;
  StringList serverNames;
  std::string fingerprint;
  std::string publicKey;
  std::string password;
  std::string shortId;
  StringList shortIds;
  std::string spiderX;
  std::string mldsa65Verify;
};

struct TCPRequestHeader {
  std::string version;
  std::string method;
  StringList path;
  // std::map keeps header names sorted by key rather than in document order, and each name maps to
  // a list of values.
  std::map<std::string, StringList> headers;
};

struct TCPHeader {
  std::string type;
  Box<TCPRequestHeader> request;
  std::string response;  // raw
};

struct TCPConfig {
  Box<TCPHeader> header;
  bool acceptProxyProtocol = false;
};

// The `header` of mKCP and QUIC: only its type.
struct TypedHeader {
  std::string type;
};

struct KCPConfig {
  // A zero here is indistinguishable from an absent key; only the `set` flag of Int32Range and the
  // std::optional members below record presence.
  std::int64_t mtu = 0;
  std::int64_t tti = 0;
  std::int64_t uplinkCapacity = 0;
  std::int64_t downlinkCapacity = 0;
  bool congestion = false;
  std::int64_t readBufferSize = 0;
  std::int64_t writeBufferSize = 0;
  Box<TypedHeader> header;
  std::string seed;
};

struct WSConfig {
  std::string path;
  std::string host;
  StringMap headers;
  bool acceptProxyProtocol = false;
  std::int64_t heartbeatPeriod = 0;
  std::int64_t maxEarlyData = 0;
  std::string earlyDataHeaderName;
  bool useBrowserForwarding = false;
};

struct HTTPConfig {
  StringList host;
  std::string path;
  std::string method;
  StringMap headers;
  std::int64_t read_idle_timeout = 0;
  std::int64_t health_check_timeout = 0;
};

struct QUICConfig {
  std::string security;
  std::string key;
  Box<TypedHeader> header;
};

struct GRPCConfig {
  std::string serviceName;
  std::string authority;
  bool multiMode = false;
  std::string user_agent;
  std::int64_t idle_timeout = 0;
  std::int64_t health_check_timeout = 0;
  bool permit_without_stream = false;
  std::int64_t initial_windows_size = 0;
};

struct HTTPUpgradeConfig {
  std::string path;
  std::string host;
  StringMap headers;
  bool acceptProxyProtocol = false;
};

struct XmuxConfig {
  // Each range keeps `set` false when its key is absent, so a given "0" (from 0, to 0, set true)
  // differs from a missing value.
  Int32Range maxConcurrency;
  Int32Range maxConnections;
  Int32Range cMaxReuseTimes;
  Int32Range cMaxLifetimeMs;
  Int32Range hMaxRequestTimes;
  Int32Range hMaxReusableSecs;
  std::int64_t hKeepAlivePeriod = 0;
};

// Declared ahead because XHTTPConfig holds a StreamConfig, and StreamConfig derives from
// StreamSettings, which in turn holds XHTTPConfig. Box's heap indirection lets this cycle compile
// where std::optional could not.
struct StreamConfig;

struct XHTTPConfig {
  std::string host;
  std::string path;
  std::string mode;
  StringMap headers;
  Int32Range xPaddingBytes;
  bool xPaddingObfsMode = false;
  std::string xPaddingKey;
  std::string xPaddingHeader;
  std::string xPaddingPlacement;
  std::string xPaddingMethod;
  std::string uplinkHTTPMethod;
  std::string sessionIDPlacement;
  std::string sessionIDKey;
  std::string sessionIDTable;
  Int32Range sessionIDLength;
  std::string seqPlacement;
  std::string seqKey;
  std::string uplinkDataPlacement;
  std::string uplinkDataKey;
  Int32Range uplinkChunkSize;
  // Unlike the plain bools, these keep three states, so an explicit false can be told apart from a
  // key that was never written.
  std::optional<bool> noGRPCHeader;  // empty when the key is absent or null
  std::optional<bool> noSSEHeader;
  Int32Range scMaxEachPostBytes;
  Int32Range scMinPostsIntervalMs;
  std::int64_t scMaxBufferedPosts = 0;
  Int32Range scStreamUpServerSecs;
  Box<XmuxConfig> xmux;
  Box<StreamConfig> downloadSettings;
  std::string extra;  // raw
};

struct UdpHopConfig {
  // Kept as one text: an array in the JSON is joined with commas, so ["443", "1000-2000"] becomes
  // "443,1000-2000".
  std::string ports;  // PortList text such as "443,8443,1000-2000"
  // A range, so a hop interval can be a fixed "30" or a span such as "20-40".
  Int32Range interval;
};

struct HysteriaTransport {
  std::int64_t version = 0;
  std::string auth;
  std::string congestion;
  std::string up;
  std::string down;
  Box<UdpHopConfig> udphop;
  std::int64_t udpIdleTimeout = 0;
};

struct Mask {
  std::string type;
  std::string settings;  // raw; see SalamanderSettings
};

// The `settings` of a salamander mask.
struct SalamanderSettings {
  std::string password;
  Int32Range packetSize;
};

struct QuicParamsConfig {
  std::string congestion;  // a plain JSON string
  std::string bbrProfile;
  std::string brutalUp;
  std::string brutalDown;
  Box<UdpHopConfig> udpHop;
  // The window sizes are unsigned 64-bit, unlike the signed std::int64_t of the other integer
  // members.
  std::uint64_t initStreamReceiveWindow = 0;
  std::uint64_t maxStreamReceiveWindow = 0;
  std::uint64_t initConnectionReceiveWindow = 0;
  std::uint64_t maxConnectionReceiveWindow = 0;
};

struct FinalMaskConfig {
  std::vector<Box<Mask>> tcp;
  std::vector<Box<Mask>> udp;
  Box<QuicParamsConfig> quicParams;
};

struct Sockopt {
  std::int64_t mark = 0;
  bool tcpFastOpen = false;
  bool tcpMptcp = false;
  std::string tproxy;
  std::string domainStrategy;
  std::string dialerProxy;
  std::string interfaceName;  // JSON key "interface" (a macro in some Windows headers)
  std::int64_t tcpKeepAliveIdle = 0;
  // Keys also match ignoring ASCII letter case, so "v6only" in a file fills this member too.
  bool V6Only = false;
  std::string happyEyeballs;  // raw
};

// Several keys name the same record type, such as tls/xtls, tcp/raw, ws/websocket, grpc/gun and
// xhttp/splithttp. Each is decoded into its own box, and nothing in these records chooses between
// them.
struct StreamSettings {
  std::string network;
  std::string type;
  std::string security;
  Box<TLSConfig> tlsSettings;
  Box<TLSConfig> xtlsSettings;
  Box<RealityConfig> realitySettings;
  Box<TCPConfig> tcpSettings;
  Box<TCPConfig> rawSettings;
  Box<KCPConfig> kcpSettings;
  Box<WSConfig> wsSettings;
  Box<WSConfig> websocketSettings;
  Box<HTTPConfig> httpSettings;
  Box<QUICConfig> quicSettings;
  Box<GRPCConfig> grpcSettings;
  Box<GRPCConfig> gunSettings;
  Box<HTTPUpgradeConfig> httpupgradeSettings;
  Box<XHTTPConfig> xhttpSettings;
  Box<XHTTPConfig> splithttpSettings;
  Box<HysteriaTransport> hysteriaSettings;
  Box<FinalMaskConfig> finalmask;
  Box<Sockopt> sockopt;
};

// The `downloadSettings` of XHTTP: an address and port next to every key of
// StreamSettings at the same level.
struct StreamConfig : StreamSettings {
  // Derived so that a StreamConfig can be passed wherever a StreamSettings is read; the two extra
  // members sit beside the inherited ones at the same JSON level.
  std::string address;
  std::int64_t port = 0;
};

// ---- outbounds, routing, configurations --------------------------------------

struct MuxConfig {
  bool enabled = false;
  std::int64_t concurrency = 0;
  std::int64_t xudpConcurrency = 0;
  std::string xudpProxyUDP443;
};

struct ProxySettingsRef {
  std::string tag;  // a plain JSON string
};

struct Outbound {
  std::string tag;       // a plain JSON string
  std::string protocol;  // a plain JSON string
  std::string settings;  // raw; decoded by the converter per protocol
  Box<StreamSettings> streamSettings;
  Box<MuxConfig> mux;
  Box<ProxySettingsRef> proxySettings;
  std::string sendThrough;
};

struct BalancerStrategy {
  std::string type;
  std::string settings;  // raw
};

struct BalancingRule {
  std::string tag;
  StringList selector;
  Box<BalancerStrategy> strategy;
  std::string fallbackTag;
};

struct RoutingRule {
  std::string type;
  std::string balancerTag;
  std::string outboundTag;
};

struct RoutingConfig {
  std::string domainStrategy;
  std::vector<Box<BalancingRule>> balancers;
  std::vector<Box<RoutingRule>> rules;
};

// All five name-like keys are kept separately; which one titles the configuration is left to
// whoever reads the record.
struct Config {
  std::string remarks;
  std::string remark;
  std::string name;
  std::string ps;
  std::string tag;
  // Each entry is its own Box, so a null outbound in the list is kept as an empty box, and code
  // walking the list has to skip empty ones.
  std::vector<Box<Outbound>> outbounds;
  Box<Outbound> outbound;  // moved into `outbounds` by ParseConfigs
  Box<RoutingConfig> routing;
};

// ---- protocol settings (decoded from Outbound::settings) --------------------

struct VLESSUser {
  std::string id;
  std::string flow;
  std::string encryption;
  std::int64_t level = 0;
  std::string email;
};

struct VLESSServer {
  std::string address;
  std::int64_t port = 0;
  std::vector<Box<VLESSUser>> users;
};

struct VLESSSettings {
  std::vector<Box<VLESSServer>> vnext;
  std::string address;
  std::int64_t port = 0;
  std::string id;
  std::string flow;
  std::string encryption;
  std::string seed;
  std::int64_t level = 0;
};

struct VMessUser {
  std::string id;
  std::int64_t alterId = 0;
  // Exact matching comes before case-insensitive matching, so "alterId" and "alterid" in a file
  // each land in their own member instead of overwriting one another.
  std::int64_t alterid = 0;
  std::string security;
  std::int64_t level = 0;
  std::string email;
  std::string experiments;
};

struct VMessServer {
  std::string address;
  std::int64_t port = 0;
  std::vector<Box<VMessUser>> users;
};

// The flat address/port/id members sit next to `vnext`, so a settings object may carry a server
// directly or as a list of servers; both are kept.
struct VMessSettings {
  std::vector<Box<VMessServer>> vnext;
  std::string address;
  std::int64_t port = 0;
  std::string id;
  std::string security;
  std::int64_t alterId = 0;
};

struct TrojanServer {
  std::string address;
  std::int64_t port = 0;
  std::string password;
  std::string flow;
  std::string email;
};

struct TrojanSettings {
  std::vector<Box<TrojanServer>> servers;
  std::string address;
  std::int64_t port = 0;
  std::string password;
  std::string flow;
};

struct ShadowsocksServer {
  std::string address;
  std::int64_t port = 0;
  std::string method;
  std::string password;
  std::string email;
  bool uot = false;
  std::int64_t UoTVersion = 0;
  std::int64_t level = 0;
};

struct ShadowsocksSettings {
  std::vector<Box<ShadowsocksServer>> servers;
  std::string address;
  std::int64_t port = 0;
  std::string method;
  std::string password;
  bool uot = false;
  std::int64_t UoTVersion = 0;
};

struct ProxyAccount {
  std::string user;
  std::string pass;
  // Both spellings of the credentials are decoded; which pair applies is not decided by the
  // record.
  std::string username;
  std::string password;
};

struct ProxyServer {
  std::string address;
  std::int64_t port = 0;
  std::vector<Box<ProxyAccount>> users;
  StringMap headers;
};

// The settings of socks and http outbounds.
struct ProxyServerSettings {
  std::vector<Box<ProxyServer>> servers;
  std::string address;
  std::int64_t port = 0;
  std::string user;
  std::string pass;
};

struct WireGuardPeer {
  std::string publicKey;
  std::string preSharedKey;
  std::string endpoint;
  std::int64_t keepAlive = 0;
  StringList allowedIPs;
};

struct WireGuardSettings {
  std::string secretKey;
  StringList address;
  std::vector<Box<WireGuardPeer>> peers;
  std::int64_t mtu = 0;
  // Kept as raw JSON text because its shape is not fixed here; the literal text "null" is stored
  // when the value is null.
  std::string reserved;  // raw
  std::int64_t workers = 0;
  std::string domainStrategy;
  bool noKernelTun = false;
  bool kernelMode = false;
};

struct HysteriaServer {
  std::string address;
  std::string server;
  std::int64_t port = 0;
  std::string ports;
  std::string password;
  std::string auth;
  std::string auth_str;
  std::string up;
  std::string down;
  std::int64_t upMbps = 0;
  std::int64_t downMbps = 0;
  std::string email;
};

struct HysteriaBandwidth {
  std::string up;
  std::string down;
};

struct HysteriaTLS {
  std::string sni;
  std::string serverName;
  bool insecure = false;
  StringList alpn;
  std::string ca;
  std::string pinSHA256;
};

struct HysteriaSettings {
  std::vector<Box<HysteriaServer>> servers;
  std::string address;
  std::string server;
  std::int64_t port = 0;
  std::string ports;
  std::string password;
  std::string auth;
  std::string auth_str;
  // `auth_str` and `authStr` are distinct members. Since an exact match wins first, each key fills
  // its own field, while a key in another letter case falls back to case-insensitive matching.
  std::string authStr;
  std::string obfs;  // raw; see ParsedObfs
  std::string obfsPassword;
  std::string obfs_password;  // JSON key "obfs-password"
  std::string up;
  std::string down;
  std::int64_t upMbps = 0;
  std::int64_t downMbps = 0;
  Box<HysteriaBandwidth> bandwidth;
  std::string hopInterval;
  // The same setting appears in two types: `hopInterval` keeps text and `hop_interval` a number,
  // so "30s" and 30 can both be held.
  std::int64_t hop_interval = 0;
  std::int64_t cwnd = 0;
  std::int64_t udpMTU = 0;
  std::int64_t version = 0;
  Box<HysteriaTLS> tls;
  std::string sni;
  bool insecure = false;
  StringList alpn;
};

struct TUICServer {
  std::string address;
  std::string server;
  std::int64_t port = 0;
  std::string uuid;
  std::string password;
  std::string token;
};

struct TUICSettings {
  std::vector<Box<TUICServer>> servers;
  std::string address;
  std::string server;
  std::int64_t port = 0;
  std::string uuid;
  std::string password;
  std::string token;
  StringList alpn;
  std::string sni;
  bool insecure = false;
  std::string congestion_control;
  std::string congestionController;
  std::string udp_relay_mode;
  std::string udpRelayMode;
  bool reduce_rtt = false;
  // Snake-case and camel-case spellings are separate members, each decoded from its own key.
  bool reduceRtt = false;
  std::int64_t heartbeat_interval = 0;
  bool disable_sni = false;
};

// ---- endpoints -------------------------------------------------------------

struct VLESSEndpoint {
  std::string address;
  std::int64_t port = 0;
  std::string id;
  std::string flow;
  std::string encryption;
  std::string email;
};

struct VMessEndpoint {
  std::string address;
  std::int64_t port = 0;
  std::string id;
  std::int64_t alterId = 0;
  std::string security;
  std::string email;
  std::string experiments;
};

struct ProxyEndpoint {
  std::string address;
  std::int64_t port = 0;
  std::string user;
  std::string pass;
  StringMap headers;
};

// Two plain text fields, a type and its password.
struct HysteriaObfs {
  std::string type;
  std::string password;
};

}  // namespace tev::xray
