/*
 * Opens a TCP stream to a destination through the leaf a route resolved to. DialRoute starts dial
 * at depth zero. dial connects straight for direct leaves; otherwise it checks that the node is a
 * plain http or socks5 proxy, reaches that proxy's server through dialServer, and runs the
 * matching handshake on the new socket. dialServer calls back into dial when the node names a
 * dialer-proxy, so each hop tunnels through the previous one, and the depth counter caps the
 * nesting. Each handshake ends by moving any bytes read past its reply into Stream::pending, so
 * bytes already taken off the socket stay with the stream.
 */
#include "outbound.h"

#include <sodium.h>

#include <cstring>

#include "base/format.h"

namespace devcore {
namespace {

using tev::Errorf;
using tev::Fail;

// Bounds dialer-proxy nesting: dial fails once depth exceeds 8, so depths 0 through 8 are allowed,
// which is nine nested dial calls.
constexpr int kMaxChainDepth = 8;

std::string base64(std::string_view in) {
  // sodium_base64_encoded_len also counts the terminating NUL, so 5 input bytes give a 9-byte
  // buffer for 8 characters.
  std::string out(sodium_base64_encoded_len(in.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(in.data()),
                    in.size(), sodium_base64_VARIANT_ORIGINAL);
  // Trims the buffer back to the encoded text so the NUL written by sodium_bin2base64 does not end
  // up in the header.
  out.resize(std::strlen(out.c_str()));
  return out;
}

tev::Status httpConnect(Stream& s, const NodeSpec& node, const std::string& host,
                        std::uint16_t port, net::Deadline deadline) {
  std::string authority = net::JoinHostPort(host, port);
  std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  // Credentials are sent only when username or password is set, as Basic auth over
  // "username:password".
  if (!node.username.empty() || !node.password.empty()) {
    req += "Proxy-Authorization: Basic " + base64(node.username + ":" + node.password) + "\r\n";
  }
  req += "\r\n";
  if (auto st = s.sock.WriteAll(req, deadline); !st) return st;
  net::BufferedReader r(s.sock);
  // Reads up to the blank line that ends the response head, at most 16 KiB. The reader may pull in
  // bytes beyond it, and TakeRest below hands those over.
  auto head = r.ReadUntil("\r\n\r\n", std::size_t{16} * 1024, deadline);
  if (!head) return Fail(Errorf("%s: %w", node.name, head.error()));
  // "HTTP/1.1 200 Connection established"
  std::size_t sp = head->find(' ');
  // Accepts only status 200. For "HTTP/1.1 200 Connection established" the first space is at 8,
  // and the three characters after it must be "200". Any other status, other 2xx codes included,
  // is refused with the response's first line as the message.
  if (head->rfind("HTTP/", 0) != 0 || sp == std::string::npos ||
      head->compare(sp + 1, 3, "200") != 0) {
    std::string line = head->substr(0, head->find("\r\n"));
    return Fail(Errorf("%s: upstream refused CONNECT: %s", node.name, line));
  }
  // Bytes the proxy sent after the head already belong to the tunnel, so they move to pending
  // instead of being lost with the reader.
  s.pending = r.TakeRest();
  return {};
}

std::string socksReplyText(unsigned char code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return tev::Sprintf("unknown code %d", code);
  }
}

// Runs SOCKS5 method negotiation and, when the server picks it, the username/password
// sub-negotiation. It uses the caller's reader so that bytes it buffers stay available to
// socksConnect.
tev::Status socksAuth(Stream& s, net::BufferedReader& r, const NodeSpec& node,
                      net::Deadline deadline) {
  bool withAuth = !node.username.empty() || !node.password.empty();
  // The version 5 greeting offers methods 0 (no auth) and 2 (username/password) when credentials
  // exist, and only method 0 when they don't.
  std::string hello =
      withAuth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (auto st = s.sock.WriteAll(hello, deadline); !st) return st;
  auto choice = r.ReadExact(2, deadline);
  if (!choice) return Fail(choice.error());
  if ((*choice)[0] != 5) return Fail("socks5: bad version in reply");
  auto method = static_cast<unsigned char>((*choice)[1]);
  if (method == 0) return {};
  // Method 2 is only usable when we have credentials; any other method the server picks fails
  // here.
  if (method != 2 || !withAuth) return Fail("socks5: no acceptable authentication method");
  // Each credential goes out with a one-byte length, so 255 bytes is the limit.
  if (node.username.size() > 255 || node.password.size() > 255)
    return Fail("socks5: credentials too long");
  std::string auth = "\x01";
  auth += static_cast<char>(node.username.size());
  auth += node.username;
  auth += static_cast<char>(node.password.size());
  auth += node.password;
  if (auto st = s.sock.WriteAll(auth, deadline); !st) return st;
  auto status = r.ReadExact(2, deadline);
  if (!status) return Fail(status.error());
  if ((*status)[1] != 0) return Fail("socks5: authentication failed");
  return {};
}

tev::Status socksConnect(Stream& s, const NodeSpec& node, const std::string& host,
                         std::uint16_t port, net::Deadline deadline) {
  net::BufferedReader r(s.sock);
  if (auto st = socksAuth(s, r, node, deadline); !st)
    return Fail(Errorf("%s: %w", node.name, st.error()));
  // The CONNECT request header is version 5, command 1 (CONNECT) and reserved 0, followed by the
  // address type, the address and the port.
  std::string req("\x05\x01\x00", 3);
  std::array<std::uint8_t, 16> ip{};
  bool v6 = false;
  // IP literals go out as 4 or 16 raw bytes with type 1 or 4. Anything else goes out as a domain
  // name with type 3 and a one-byte length, hence the 255 limit.
  if (net::ParseIp(host, ip, v6)) {
    req += v6 ? '\x04' : '\x01';
    req.append(reinterpret_cast<const char*>(ip.data()), v6 ? 16 : 4);
  } else {
    if (host.size() > 255) return Fail("socks5: host name too long");
    req += '\x03';
    req += static_cast<char>(host.size());
    req += host;
  }
  // The port is sent in network byte order: 8080 is 0x1F90, sent as 0x1F then 0x90.
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xFF);
  if (auto st = s.sock.WriteAll(req, deadline); !st) return st;
  // The reply head holds version, reply code, reserved byte and address type; a nonzero reply code
  // is turned into text by socksReplyText.
  auto head = r.ReadExact(4, deadline);
  if (!head) return Fail(Errorf("%s: %w", node.name, head.error()));
  auto rep = static_cast<unsigned char>((*head)[1]);
  if (rep != 0) return Fail(Errorf("%s: socks5 connect: %s", node.name, socksReplyText(rep)));
  std::size_t addrLen = 0;
  // The bound address is read only to consume it: 4 or 16 bytes, or a length byte and then that
  // many bytes for a domain, plus 2 port bytes. Consuming it makes the tunnel start at the next
  // byte.
  switch ((*head)[3]) {
    case 1: addrLen = 4; break;
    case 4: addrLen = 16; break;
    case 3: {
      auto len = r.ReadExact(1, deadline);
      if (!len) return Fail(len.error());
      addrLen = static_cast<unsigned char>((*len)[0]);
      break;
    }
    default: return Fail(Errorf("%s: socks5: bad address type in reply", node.name));
  }
  if (auto bound = r.ReadExact(addrLen + 2, deadline); !bound) return Fail(bound.error());
  s.pending = r.TakeRest();
  return {};
}

tev::Result<Stream> dial(const ProxyTable& table, const RouteChain& route, const std::string& host,
                         std::uint16_t port, net::Deadline deadline, int depth);

// The connection to the node's own server, through its dialer-proxy if it has one.
tev::Result<Stream> dialServer(const ProxyTable& table, const NodeSpec& node,
                               net::Deadline deadline, int depth) {
  if (node.dialerProxy.empty()) {
    auto sock = net::Dial(node.server, node.port, deadline);
    if (!sock) return Fail(sock.error());
    return Stream{std::move(*sock), {}};
  }
  // The node's own server is the hash key, so a load-balance dialer-proxy spreads its traffic by
  // proxy server.
  auto via = table.Resolve(node.dialerProxy, node.server);
  if (!via) return Fail(Errorf("%s: dialer-proxy %s not found", node.name, node.dialerProxy));
  // This recursion with depth + 1 is what kMaxChainDepth limits.
  return dial(table, *via, node.server, node.port, deadline, depth + 1);
}

tev::Result<Stream> dial(const ProxyTable& table, const RouteChain& route, const std::string& host,
                         std::uint16_t port, net::Deadline deadline, int depth) {
  if (depth > kMaxChainDepth) return Fail("proxy chain too deep");
  // A node of type direct is treated like DIRECT and connects to the destination itself.
  bool direct = route.kind == EntryKind::Direct ||
                (route.kind == EntryKind::Node && route.node->type == "direct");
  if (direct) {
    auto sock = net::Dial(host, port, deadline);
    if (!sock) return Fail(sock.error());
    return Stream{std::move(*sock), {}};
  }
  // REJECT, REJECT-DROP, COMPATIBLE and PASS leaves all end here without opening a socket.
  if (route.kind != EntryKind::Node) return Fail(Errorf("%s: connection rejected", route.leaf));
  const NodeSpec& node = *route.node;
  // Type and TLS are checked before dialServer, so an unsupported node never opens a connection.
  if (node.type != "http" && node.type != "socks5") {
    return Fail(Errorf("%s: devcore cannot speak %s", node.name, node.type));
  }
  if (node.tls) return Fail(Errorf("%s: devcore cannot speak TLS to a proxy", node.name));
  auto s = dialServer(table, node, deadline, depth);
  if (!s) return s;
  auto st = node.type == "http" ? httpConnect(*s, node, host, port, deadline)
                                : socksConnect(*s, node, host, port, deadline);
  if (!st) return Fail(st.error());
  return s;
}

}  // namespace

// Applies to the leaf the same acceptance tests that dial applies before connecting; it does not
// follow the node's dialer-proxy.
bool CanDial(const RouteChain& route) {
  if (route.kind == EntryKind::Direct) return true;
  if (route.kind != EntryKind::Node) return false;
  const std::string& t = route.node->type;
  return t == "direct" || ((t == "http" || t == "socks5") && !route.node->tls);
}

tev::Result<Stream> DialRoute(const ProxyTable& table, const RouteChain& route,
                              const std::string& host, std::uint16_t port, net::Deadline deadline) {
  return dial(table, route, host, port, deadline, 0);
}

}  // namespace devcore
