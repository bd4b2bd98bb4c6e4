/*
 * Accepts proxy clients on one listening socket and relays their traffic through the core's
 * Dialer. acceptLoop starts a serve task for each accepted connection. serve peeks the first byte
 * and picks SOCKS5 (0x05) or HTTP (a letter), as the listener kind allows. The chosen handler
 * reads the handshake, fills ConnMetadata, asks the Dialer for an Outbound and passes both sockets
 * to relay, which copies bytes both ways while the Tracker counts them. clients_, under
 * clientsMu_, holds every socket being served so Stop can shut them down, and stopping_ keeps late
 * tasks from registering.
 */
#include "inbound.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "base/format.h"
#include "base/text.h"

namespace devcore {
namespace {

using Clock = std::chrono::steady_clock;
// One deadline covers the whole handshake, while each write gets a fresh deadline of its own.
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
constexpr auto kWriteTimeout = std::chrono::seconds(30);
// Blocking waits are sliced so that loops notice cancellation and closed connections within about
// 200 ms.
constexpr int kPollSliceMs = 200;
// Limits how much serveHttp reads while looking for the blank line that ends the request head.
constexpr std::size_t kMaxHead = std::size_t{64} * 1024;

net::Deadline handshakeDeadline() { return Clock::now() + kHandshakeTimeout; }
net::Deadline writeDeadline() { return Clock::now() + kWriteTimeout; }

// An IP literal goes to destinationIP and a name to host, so only one of the two is filled.
void setDestination(ConnMetadata& meta, const std::string& host, std::uint16_t port) {
  if (net::IsIpLiteral(host)) {
    meta.destinationIP = host;
  } else {
    meta.host = host;
  }
  meta.destinationPort = port;
}

std::string destinationText(const ConnMetadata& m) {
  return net::JoinHostPort(m.host.empty() ? m.destinationIP : m.host, m.destinationPort);
}

struct HttpHead {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The request line needs three tokens and an "HTTP/1." version. Headers end at the first empty
// line, and a header with no colon, or an empty name, fails the whole parse. Leading blanks of
// values are trimmed and trailing ones kept.
std::optional<HttpHead> parseHead(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  HttpHead h;
  if (!std::getline(in, line)) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::istringstream first(line);
  if (!(first >> h.method >> h.target >> h.version) || !h.version.starts_with("HTTP/1.")) {
    return std::nullopt;
  }
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    h.headers.emplace_back(line.substr(0, colon), value);
  }
  return h;
}

// "http://host[:port]/path" into host, port and the origin-form target.
bool splitAbsoluteUri(const std::string& uri, std::string& host, std::uint16_t& port,
                      std::string& path) {
  // The scheme is compared case-insensitively. Only plain http is accepted in absolute form; https
  // goes through CONNECT.
  if (tev::ToLowerASCII(uri.substr(0, 7)) != "http://") return false;
  std::string rest = uri.substr(7);
  std::size_t slash = rest.find_first_of("/?");
  std::string authority = rest.substr(0, slash);
  path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (path.front() == '?') path = "/" + path;
  if (std::size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  // With an explicit port the host is used as SplitHostPort returns it; otherwise the port
  // defaults to 80 and brackets are stripped here.
  if (net::SplitHostPort(authority, host, port)) return !host.empty();
  port = 80;
  host = authority;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return !host.empty() && host.find_first_of(" []") == std::string::npos;
}

// Rewrites the request line to the origin-form path and drops the connection-scoped and proxy-auth
// headers, matched case-insensitively. Any other header passes unchanged and in order.
std::string forwardedHead(const HttpHead& h, const std::string& path) {
  static const std::set<std::string> hopByHop = {"connection", "proxy-connection", "keep-alive",
                                                 "proxy-authorization", "proxy-authenticate"};
  std::string out = h.method + " " + path + " " + h.version + "\r\n";
  for (const auto& [k, v] : h.headers) {
    if (hopByHop.contains(tev::ToLowerASCII(k))) continue;
    out.append(k).append(": ").append(v).append("\r\n");
  }
  // One request per connection: the reply then ends where the upstream closes.
  return out + "Connection: close\r\n\r\n";
}

// Lies outside the SOCKS reply codes this file sends, so it can mean "send no reply".
constexpr unsigned char kSocksReadFailed = 0xFF;

// Reads the address and port of a SOCKS5 request. 0 on success, a SOCKS
// reply code for an address it cannot take, kSocksReadFailed when the
// client went quiet or away.
unsigned char readSocksAddress(net::BufferedReader& in, char type, std::string& host,
                               std::uint16_t& port, net::Deadline dl) {
  // Address type 1 is IPv4 (4 bytes), 4 is IPv6 (16 bytes), and 3 is a name with a one-byte length
  // prefix.
  if (type == 1 || type == 4) {
    auto raw = in.ReadExact(type == 4 ? 16 : 4, dl);
    if (!raw) return kSocksReadFailed;
    host = net::IpToText(*raw);
  } else if (type == 3) {
    auto len = in.ReadExact(1, dl);
    if (!len) return kSocksReadFailed;
    auto name = in.ReadExact(static_cast<unsigned char>((*len)[0]), dl);
    if (!name) return kSocksReadFailed;
    host = *name;
  } else {
    return 8;  // address type not supported
  }
  auto bytes = in.ReadExact(2, dl);
  // A zero-length name is treated like a read failure, so the client gets no reply.
  if (!bytes || host.empty()) return kSocksReadFailed;
  // The port arrives in network byte order (big-endian).
  port = static_cast<std::uint16_t>((static_cast<unsigned char>((*bytes)[0]) << 8) |
                                    static_cast<unsigned char>((*bytes)[1]));
  return 0;
}

const char* kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
const char* kBadGateway =
    "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

}  // namespace

std::string_view InboundServer::Label(InboundKind kind) {
  switch (kind) {
    case InboundKind::Http: return "HTTP";
    case InboundKind::Socks: return "SOCKS";
    case InboundKind::Mixed: break;
  }
  return "Mixed(http+socks)";
}

InboundServer::InboundServer(InboundKind kind, Dialer& dialer, Tracker& tracker, LogHub& log)
    : kind_(kind), dialer_(dialer), tracker_(tracker), log_(log) {}

InboundServer::~InboundServer() { Stop(); }

// port_ is taken from the bound socket, so asking for port 0 records the port actually assigned.
tev::Status InboundServer::Start(const std::string& host, std::uint16_t port) {
  auto l = net::Listen(host, port);
  if (!l) return tev::Fail(l.error());
  listener_ = std::move(*l);
  host_ = host;
  port_ = listener_.Local().port;
  tasks_.Go([this](const tev::Context& ctx) { acceptLoop(ctx); });
  return {};
}

// Clients are shut down under the lock together with setting stopping_, so that blocked reads
// return and no new client can register in between. The task group is stopped next and the
// listener closed last.
void InboundServer::Stop() {
  {
    std::lock_guard lock(clientsMu_);
    stopping_ = true;
    for (net::Socket* s : clients_) s->ShutdownBoth();
  }
  tasks_.Stop();
  listener_.Close();
}

void InboundServer::acceptLoop(const tev::Context& ctx) {
  while (!ctx.Done()) {
    // At the connection limit the loop stops accepting and polls every 10 ms until a task
    // finishes.
    if (active_.load() >= kMaxConnections) {
      ctx.Wait(std::chrono::milliseconds(10));  // let a connection finish first
      continue;
    }
    // Accept waits at most one poll slice. A result that is neither an error nor a valid socket
    // just loops, so ctx is rechecked.
    auto c = net::Accept(listener_, kPollSliceMs);
    if (!c) {
      log_.Errorf("[%s] accept: %s", Label(kind_), c.error().Text());
      // Backs off after an accept error so a persistent failure does not spin.
      ctx.Wait(std::chrono::milliseconds(100));
      continue;
    }
    if (!c->Valid()) continue;
    active_.fetch_add(1);
    // The socket is moved into a shared_ptr so the task's closure can carry it by copy.
    auto sock = std::make_shared<net::Socket>(std::move(*c));
    bool started = tasks_.Go([this, sock](const tev::Context& taskCtx) {
      serve(std::move(*sock), taskCtx);
      active_.fetch_sub(1);
    });
    // When the task group refuses the task, the count taken above is given back.
    if (!started) active_.fetch_sub(1);
  }
}

// &client stays valid for the whole call, and it is removed from clients_ before return, so Stop
// only touches live sockets.
void InboundServer::serve(net::Socket client, const tev::Context& ctx) {
  {
    std::lock_guard lock(clientsMu_);
    if (stopping_) return;
    clients_.insert(&client);
  }
  ConnMetadata meta;
  net::Endpoint peer = client.Peer(), local = client.Local();
  meta.sourceIP = peer.ip;
  meta.sourcePort = peer.port;
  meta.inboundIP = local.ip;
  meta.inboundPort = local.port;
  meta.inboundName = kind_ == InboundKind::Mixed  ? "DEFAULT-MIXED"
                     : kind_ == InboundKind::Http ? "DEFAULT-HTTP"
                                                  : "DEFAULT-SOCKS";
  net::BufferedReader in(client);
  // The byte is peeked, not consumed, so the chosen handler reads the full handshake itself. No
  // byte within the deadline closes silently.
  auto first = in.PeekByte(handshakeDeadline());
  if (first) {
    if (*first == 0x05 && kind_ != InboundKind::Http) {
      serveSocks(client, in, std::move(meta), ctx);
    } else if (std::isalpha(*first) && kind_ != InboundKind::Socks) {
      serveHttp(client, in, std::move(meta), ctx);
    } else {
      log_.Debugf("[%s] %s: unknown protocol, closed", Label(kind_),
                  net::JoinHostPort(peer.ip, peer.port));
    }
  }
  std::lock_guard lock(clientsMu_);
  clients_.erase(&client);
}

// serve has already seen the version byte. Only the no-authentication method (0x00) is offered;
// without it the client gets 0xFF and the connection closes.
void InboundServer::serveSocks(net::Socket& client, net::BufferedReader& in, ConnMetadata meta,
                               const tev::Context& ctx) {
  auto dl = handshakeDeadline();
  auto greeting = in.ReadExact(2, dl);
  if (!greeting) return;
  auto methods = in.ReadExact(static_cast<unsigned char>((*greeting)[1]), dl);
  if (!methods) return;
  if (methods->find('\x00') == std::string::npos) {
    (void)client.WriteAll(std::string("\x05\xFF", 2), writeDeadline());  // no acceptable method
    return;
  }
  if (!client.WriteAll(std::string("\x05\x00", 2), writeDeadline())) return;
  auto reply = [&](unsigned char code) {
    std::string r("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    r[1] = static_cast<char>(code);
    return client.WriteAll(r, writeDeadline()).has_value();
  };
  // The whole request, address included, is read before the command is checked, so a non-CONNECT
  // request receives reply 7 and not a read failure.
  auto req = in.ReadExact(4, dl);
  if (!req) return;
  std::string host;
  std::uint16_t port = 0;
  if (auto code = readSocksAddress(in, (*req)[3], host, port, dl); code != 0) {
    if (code != kSocksReadFailed) (void)reply(code);
    return;
  }
  if ((*req)[1] != 1) {
    log_.Warnf("[SOCKS] %s: only CONNECT is supported",
               net::JoinHostPort(meta.sourceIP, meta.sourcePort));
    (void)reply(7);  // command not supported
    return;
  }
  meta.type = "Socks5";
  setDestination(meta, host, port);
  auto out = dialer_.Connect(meta);
  if (!out) {
    // 2: connection not allowed by ruleset; 1: general failure.
    (void)reply(out.error() == ConnectError::Rejected ? 2 : 1);
    return;
  }
  if (!reply(0)) return;
  // Bytes the client sent after the request are forwarded to the remote before relaying starts.
  relay(client, *out, meta, in.TakeRest(), ctx);
}

// CONNECT takes a host:port target; any other method needs an absolute http URI. An origin-form
// "GET /" therefore receives 400.
void InboundServer::serveHttp(net::Socket& client, net::BufferedReader& in, ConnMetadata meta,
                              const tev::Context& ctx) {
  auto raw = in.ReadUntil("\r\n\r\n", kMaxHead, handshakeDeadline());
  if (!raw) return;
  auto head = parseHead(*raw);
  std::string host, path;
  std::uint16_t port = 0;
  bool connect = head && head->method == "CONNECT";
  bool ok = head && (connect ? net::SplitHostPort(head->target, host, port) && !host.empty()
                             : splitAbsoluteUri(head->target, host, port, path));
  if (!ok) {
    (void)client.WriteAll(kBadRequest, writeDeadline());
    return;
  }
  meta.type = connect ? "HTTPS" : "HTTP";
  setDestination(meta, host, port);
  auto out = dialer_.Connect(meta);
  if (!out) {
    (void)client.WriteAll(kBadGateway, writeDeadline());
    return;
  }
  if (connect) {
    // After the 200 the connection becomes a raw tunnel, and no HTTP is parsed any more.
    if (!client.WriteAll("HTTP/1.1 200 Connection established\r\n\r\n", writeDeadline())) return;
    relay(client, *out, meta, in.TakeRest(), ctx);
    return;
  }
  // The rewritten head goes first, followed by any body bytes already buffered behind it.
  relay(client, *out, meta, forwardedHead(*head, path) + in.TakeRest(), ctx);
}

// Registers the connection with the tracker and flushes bytes already buffered on either side,
// then copies in both directions. It ends when both sides have closed, the tracker closes the
// connection, ctx ends or the process is interrupted. Finish runs on every path.
void InboundServer::relay(net::Socket& client, Outbound& out, const ConnMetadata& meta,
                          const std::string& toRemote, const tev::Context& ctx) {
  net::Socket& remote = out.stream.sock;
  std::string dest = destinationText(meta);
  auto conn = tracker_.Open(meta, out.chains, out.rule, out.rulePayload, client, remote);
  bool ok = true;
  if (!toRemote.empty()) {
    ok = remote.WriteAll(toRemote, writeDeadline()).has_value();
    if (ok) conn->CountUp(static_cast<std::int64_t>(toRemote.size()));
  }
  // pending holds upstream bytes the dial read beyond its own handshake.
  if (ok && !out.stream.pending.empty()) {
    ok = client.WriteAll(out.stream.pending, writeDeadline()).has_value();
    if (ok) conn->CountDown(static_cast<std::int64_t>(out.stream.pending.size()));
  }
  std::vector<char> buf(std::size_t{32} * 1024);
  // If a first write failed, both sides count as closed, so the loop is skipped but Finish still
  // runs.
  bool clientOpen = ok, remoteOpen = ok;
  while ((clientOpen || remoteOpen) && !conn->Closed() && !ctx.Done() && !net::Interrupted()) {
    bool fromClient = false, fromRemote = false;
    int r;
    if (clientOpen && remoteOpen) {
      r = net::WaitEither(client, remote, kPollSliceMs, fromClient, fromRemote);
    } else {
      // Once one side has half-closed, only the other side is waited on.
      r = (clientOpen ? client : remote).WaitReadable(kPollSliceMs);
      (clientOpen ? fromClient : fromRemote) = r > 0;
    }
    if (r < 0) break;
    auto pump = [&](net::Socket& src, net::Socket& dst, bool& open, bool upload) {
      auto got = src.ReadNow(buf.data(), buf.size());
      if (!got) return false;
      // End of input from one side is passed on as a write shutdown, and the other direction keeps
      // flowing until it ends too.
      if (*got == 0) {
        open = false;
        dst.ShutdownWrite();  // pass the half-close on
        return true;
      }
      // A failed write, like a failed read, ends the relay in both directions.
      if (!dst.WriteAll(std::string_view(buf.data(), *got), writeDeadline())) return false;
      auto n = static_cast<std::int64_t>(*got);
      upload ? conn->CountUp(n) : conn->CountDown(n);
      return true;
    };
    if (fromClient && clientOpen && !pump(client, remote, clientOpen, true)) break;
    if (fromRemote && remoteOpen && !pump(remote, client, remoteOpen, false)) break;
  }
  tracker_.Finish(conn);
  log_.Debugf("[TCP] %s --> %s closed", net::JoinHostPort(meta.sourceIP, meta.sourcePort), dest);
}

}  // namespace devcore
