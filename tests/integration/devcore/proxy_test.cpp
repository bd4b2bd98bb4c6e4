// devcore's proxy ports: HTTP (absolute URI and CONNECT) and SOCKS5 clients
// fetch a page directly and through a second devcore used as an http or a
// socks5 node; rules and modes pick the route; connections show up with their
// chains and byte counts and can be closed from the controller.
#include <gtest/gtest.h>

#include <regex>

#include "harness.h"

namespace tev::test {
namespace {

// Builds a proxies section with two nodes that both point at the same upstream devcore's mixed
// port, one spoken to as http and one as socks5, so a single upstream checks both outbound
// protocols.
std::string nodes(const Devcore& up) {
  std::string port = std::to_string(up.MixedPort());
  return "proxies:\n"
         "  - {name: via-http, type: http, server: 127.0.0.1, port: " +
         port +
         "}\n"
         "  - {name: via-socks, type: socks5, server: 127.0.0.1, port: " +
         port + "}\n";
}

// One way a client enters devcore's mixed port: socks picks the socks5h proxy URL, tunnel asks
// libcurl for CONNECT through the HTTP proxy, and with both false the request goes as an
// absolute-URI HTTP proxy request.
struct Inbound {
  std::string name;
  bool socks, tunnel;
};
// The tests multiply their routes by these three inbounds; for example, three routes times three
// inbounds gives nine fetches.
const std::vector<Inbound> kInbounds = {
    {"http absolute URI", false, false}, {"http CONNECT", false, true}, {"socks5", true, false}};

// Points the request at the given devcore's mixed port in the inbound's protocol; every other
// option keeps its default (GET, 15 s timeout).
RequestOptions through(const Devcore& dc, const Inbound& in) {
  RequestOptions o;
  o.proxy = in.socks ? dc.SocksProxy() : dc.HttpProxy();
  o.tunnel = in.tunnel;
  return o;
}

// A SOCKS5 CONNECT by hand, for a connection that stays open.
bool socksConnect(RawConn& c, const std::string& host, std::uint16_t port) {
  // SOCKS5 greeting offering only the no-authentication method; the server must pick that method,
  // or the handshake is abandoned.
  if (!c.Send(std::string("\x05\x01\x00", 3))) return false;
  if (c.ReadAtLeast(2, 5s) != std::string("\x05\x00", 2)) return false;
  // ReadAtLeast returns the whole buffer, so without this clear the greeting reply would sit in
  // front of the connect reply and break its size check.
  c.Buffer().clear();
  // CONNECT by domain name: one length byte, the name, then the port; the host must be at most 255
  // bytes because its length takes a single byte.
  std::string req("\x05\x01\x00\x03", 4);
  req += static_cast<char>(host.size());
  req += host;
  // Port in network byte order; for example 8080 (0x1F90) gives the bytes 0x1F then 0x90.
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xFF);
  if (!c.Send(req)) return false;
  // A success reply carrying an IPv4 bound address is exactly 10 bytes, and status 0 means the
  // tunnel is open; the clear leaves only tunnelled data for later reads.
  std::string reply = c.ReadAtLeast(10, 5s);
  c.Buffer().clear();
  return reply.size() == 10 && reply[0] == 5 && reply[1] == 0;
}

TEST(DevcoreProxy, FetchesAPageThroughEveryInboundDirectlyAndThroughAnUpstreamDevcore) {
  OriginServer origin;
  auto up = Devcore::Start();
  ASSERT_TRUE(up);
  auto front =
      Devcore::Start(nodes(*up) +
                     "proxy-groups:\n"
                     "  - {name: PROXY, type: select, proxies: [DIRECT, via-http, via-socks]}\n"
                     "rules:\n  - MATCH,PROXY\n");
  ASSERT_TRUE(front);
  // The select group is switched once per route, so all three inbounds of that round share the
  // route.
  for (std::string route : {"DIRECT", "via-http", "via-socks"}) {
    ASSERT_EQ(front->Api("PUT", "/proxies/PROXY", Json{{"name", route}}.dump()).status, 204);
    for (const Inbound& in : kInbounds) {
      SCOPED_TRACE(route + " / " + in.name);
      // A snapshot of the upstream before each fetch: DIRECT must leave the upstream's
      // downloadTotal unchanged, while either node must raise it.
      Json upBefore = up->ApiJson("/connections");
      HttpReply r = Fetch(origin.Url("/page"), through(*front, in));
      EXPECT_EQ(r.status, 200) << r.error;
      EXPECT_EQ(r.body, OriginServer::kPage);
      // The debug log names the group with its chosen member in brackets, for example
      // "PROXY[via-socks]"; Start sets log-level debug, which makes this line appear.
      std::string chain = route == "DIRECT" ? "PROXY[DIRECT]" : "PROXY[" + route + "]";
      EXPECT_TRUE(front->Process().WaitForOutput("match Match using " + chain, 5s));
      Json upAfter = up->ApiJson("/connections");
      if (route == "DIRECT") {
        EXPECT_EQ(upAfter["downloadTotal"], upBefore["downloadTotal"]);
      } else {
        EXPECT_GT(upAfter["downloadTotal"].get<long>(), upBefore["downloadTotal"].get<long>());
      }
    }
  }
  // Nine fetches each carried the whole page back, so the front's downloadTotal must reach at
  // least nine page sizes; upload only has to be positive.
  Json totals = front->ApiJson("/connections");
  EXPECT_GE(totals["downloadTotal"].get<long>(), 9 * static_cast<long>(OriginServer::kPage.size()));
  EXPECT_GT(totals["uploadTotal"].get<long>(), 0);
}

TEST(DevcoreProxy, LiveConnectionsShowMetadataChainsAndBytesAndCanBeClosed) {
  OriginServer origin;
  auto up = Devcore::Start();
  ASSERT_TRUE(up);
  auto front = Devcore::Start(nodes(*up) +
                              "proxy-groups:\n"
                              "  - {name: PROXY, type: select, proxies: [via-http, via-socks]}\n"
                              "rules:\n"
                              "  - IP-CIDR,127.0.0.0/8,PROXY,no-resolve\n"
                              "  - DOMAIN-SUFFIX,localhost,DIRECT\n");
  ASSERT_TRUE(front);
  std::string originPort = std::to_string(origin.Port());

  // A CONNECT tunnel by hand keeps the connection open while the snapshot is taken, which a
  // finished libcurl transfer would not.
  RawConn tunnel(front->MixedPort());
  ASSERT_TRUE(tunnel.Send("CONNECT 127.0.0.1:" + originPort +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + originPort + "\r\n\r\n"));
  // Waits for the end of the CONNECT reply; the clear makes the next read start with the origin's
  // response.
  ASSERT_NE(tunnel.ReadUntil("\r\n\r\n", 5s).find("HTTP/1.1 200"), std::string::npos);
  tunnel.Buffer().clear();
  const std::string get = "GET /bytes?n=5000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_TRUE(tunnel.Send(get));
  // head is the offset of the blank line that ends the origin's headers, so the full response is
  // head + 4 + 5000 bytes; for example, head 120 gives 5124. Reading it all makes the byte
  // counters include the body before the snapshot.
  std::size_t head = tunnel.ReadUntil("\r\n\r\n", 5s).find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_EQ(tunnel.ReadAtLeast(head + 4 + 5000, 5s).size(), head + 4 + 5000);

  RawConn socks(front->MixedPort());
  // A second open connection, by domain name, so that it is routed by the DOMAIN-SUFFIX rule.
  ASSERT_TRUE(socksConnect(socks, "localhost", origin.Port()));

  Json snap = front->ApiJson("/connections");
  ASSERT_TRUE(snap["connections"].is_array()) << snap.dump();
  // Exactly two entries, and the checks below rely on their order: the CONNECT tunnel first, the
  // SOCKS5 connection second.
  ASSERT_EQ(snap["connections"].size(), 2u) << snap.dump();
  const Json& t = snap["connections"][0];
  // The chain lists the node before the group that picked it.
  EXPECT_EQ(t["chains"], Json({"via-http", "PROXY"}));
  EXPECT_EQ(t["rule"], "IPCIDR");
  EXPECT_EQ(t["rulePayload"], "127.0.0.0/8");
  EXPECT_EQ(t["metadata"]["network"], "tcp");
  EXPECT_EQ(t["metadata"]["type"], "HTTPS");
  EXPECT_EQ(t["metadata"]["sourceIP"], "127.0.0.1");
  EXPECT_EQ(t["metadata"]["destinationIP"], "127.0.0.1");
  EXPECT_EQ(t["metadata"]["destinationPort"], originPort);  // ports are texts
  EXPECT_TRUE(t["metadata"]["sourcePort"].is_string());
  // A CONNECT to an IP literal has an empty host, while the SOCKS5 connection by name has the host
  // and an empty destinationIP.
  EXPECT_EQ(t["metadata"]["host"], "");
  // Upload covers at least the GET sent through the tunnel, and download covers at least the 5000
  // body bytes.
  EXPECT_GE(t["upload"].get<long>(), static_cast<long>(get.size()));
  EXPECT_GE(t["download"].get<long>(), 5000);
  // The start time must be an RFC 3339 timestamp, with optional fractional seconds and either Z or
  // a numeric offset.
  EXPECT_TRUE(
      std::regex_match(t["start"].get<std::string>(),
                       std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))")));
  const Json& s = snap["connections"][1];
  EXPECT_EQ(s["metadata"]["type"], "Socks5");
  EXPECT_EQ(s["metadata"]["host"], "localhost");
  EXPECT_EQ(s["metadata"]["destinationIP"], "");
  EXPECT_EQ(s["chains"], Json({"DIRECT"}));
  EXPECT_EQ(s["rule"], "DomainSuffix");
  EXPECT_EQ(s["rulePayload"], "localhost");

  // Closing one connection by id must close that client's socket and leave exactly the other one
  // listed.
  EXPECT_EQ(front->Api("DELETE", "/connections/" + t["id"].get<std::string>()).status, 204);
  EXPECT_TRUE(tunnel.WaitClosed(5s));
  EXPECT_TRUE(
      Eventually([&] { return front->ApiJson("/connections")["connections"].size() == 1; }));
  // DELETE without an id closes every connection; with none left, the connections field becomes
  // null rather than an empty array.
  EXPECT_EQ(front->Api("DELETE", "/connections").status, 204);
  EXPECT_TRUE(socks.WaitClosed(5s));
  EXPECT_TRUE(Eventually([&] { return front->ApiJson("/connections")["connections"].is_null(); }));
}

TEST(DevcoreProxy, RulesAndModesPickTheRoute) {
  OriginServer origin;
  auto up = Devcore::Start();
  ASSERT_TRUE(up);
  // vl is a vless node, which devcore cannot speak, so a route to it fails and is logged; GEOIP is
  // unsupported, and startup must log it and go on.
  auto front = Devcore::Start(
      "proxies:\n"
      "  - {name: up, type: http, server: 127.0.0.1, port: " +
      std::to_string(up->MixedPort()) +
      "}\n"
      "  - {name: vl, type: vless, server: 127.0.0.1, port: 1}\n"
      "proxy-groups:\n"
      "  - {name: PROXY, type: select, proxies: [up]}\n"
      "rules:\n"
      "  - DOMAIN,blocked.test,REJECT\n"
      "  - DOMAIN-KEYWORD,nowhere,vl\n"
      "  - DOMAIN-SUFFIX,localhost,PROXY\n"
      "  - GEOIP,private,DIRECT\n"
      "  - IP-CIDR,127.0.0.0/8,DIRECT,no-resolve\n"
      "  - MATCH,REJECT\n");
  ASSERT_TRUE(front);
  EXPECT_TRUE(front->Process().WaitForOutput("GEOIP,private,DIRECT]: rule type not supported", 5s));
  std::string port = ":" + std::to_string(origin.Port());
  struct Case {
    std::string mode, global, host;
    bool ok;
    std::string log;
  };
  // Order matters: GLOBAL is only set when global is non-empty, so its selection of up carries on
  // into the later cases.
  const std::vector<Case> cases = {
      {"rule", "", "localhost", true, "match DomainSuffix(localhost) using PROXY[up]"},
      {"rule", "", "127.0.0.1", true, "match IPCIDR(127.0.0.0/8) using DIRECT"},
      {"rule", "", "blocked.test", false, "match Domain(blocked.test) using REJECT"},
      {"rule", "", "a.nowhere.test", false, "devcore cannot speak vless"},
      {"rule", "", "other.test", false, "match Match using REJECT"},
      {"global", "REJECT", "127.0.0.1", false, "using GLOBAL"},
      {"global", "up", "127.0.0.1", true, "using GLOBAL"},
      {"direct", "", "localhost", true, "using DIRECT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.host);
    // The mode is switched before every case, so no case inherits the previous mode.
    ASSERT_EQ(front->Api("PATCH", "/configs", Json{{"mode", c.mode}}.dump()).status, 204);
    if (!c.global.empty()) {
      ASSERT_EQ(front->Api("PUT", "/proxies/GLOBAL", Json{{"name", c.global}}.dump()).status, 204);
    }
    for (const Inbound& in : kInbounds) {
      SCOPED_TRACE(in.name);
      // With a proxy, libcurl hands the host name to devcore on all three inbounds, so names such
      // as blocked.test are judged by devcore's rules without the client resolving them.
      HttpReply r = Fetch("http://" + c.host + port + "/page", through(*front, in));
      if (c.ok) {
        EXPECT_EQ(r.body, OriginServer::kPage) << r.error;
      } else {
        EXPECT_NE(r.body, OriginServer::kPage);
        // A refused route shows either as a 502 from the HTTP inbound or as a libcurl error, for
        // example a SOCKS5 failure or a closed tunnel.
        EXPECT_TRUE(r.status == 502 || !r.error.empty()) << r.status;
      }
    }
    // The expected log line is checked once per case, after all three inbounds have been tried.
    EXPECT_TRUE(front->Process().WaitForOutput(c.log, 5s)) << front->Process().Stdout();
  }
  // IP rules resolve a domain unless told not to.
  auto resolving = Devcore::Start("rules:\n  - IP-CIDR,127.0.0.0/8,DIRECT\n  - MATCH,REJECT\n");
  auto literal =
      Devcore::Start("rules:\n  - IP-CIDR,127.0.0.0/8,DIRECT,no-resolve\n  - MATCH,REJECT\n");
  ASSERT_TRUE(resolving && literal);
  RequestOptions via;
  via.proxy = resolving->HttpProxy();
  EXPECT_EQ(Fetch("http://localhost" + port + "/page", via).body, OriginServer::kPage);
  via.proxy = literal->HttpProxy();
  EXPECT_EQ(Fetch("http://localhost" + port + "/page", via).status, 502);
}

TEST(DevcoreProxy, EachListenerSpeaksItsOwnProtocols) {
  OriginServer origin;
  std::uint16_t httpPort = FreePort(), socksPort = FreePort();
  auto dc = Devcore::Start("port: " + std::to_string(httpPort) +
                           "\nsocks-port: " + std::to_string(socksPort) + "\n");
  ASSERT_TRUE(dc);
  // The controller must report back the ports of both separate listeners.
  Json cfg = dc->ApiJson("/configs");
  EXPECT_EQ(cfg["port"], httpPort);
  EXPECT_EQ(cfg["socks-port"], socksPort);
  struct Case {
    std::string proxy;
    bool ok;
  };
  // Each listener is tried in its own protocol and in the other's; only the matching protocol may
  // deliver the page, and the 5 s timeout keeps the mismatched cases from running for the default
  // 15 s.
  for (const Case& c : std::vector<Case>{
           {"http://127.0.0.1:" + std::to_string(httpPort), true},
           {"socks5h://127.0.0.1:" + std::to_string(httpPort), false},
           {"socks5h://127.0.0.1:" + std::to_string(socksPort), true},
           {"http://127.0.0.1:" + std::to_string(socksPort), false},
       }) {
    SCOPED_TRACE(c.proxy);
    RequestOptions o;
    o.proxy = c.proxy;
    o.timeoutMs = 5000;
    HttpReply r = Fetch(origin.Url("/page"), o);
    EXPECT_EQ(r.body == OriginServer::kPage, c.ok) << r.status << " " << r.error;
  }
}

TEST(DevcoreProxy, BadProxyRequestsAreRefusedAndTheProcessGoesOn) {
  OriginServer origin;
  auto dc = Devcore::Start();
  ASSERT_TRUE(dc);
  struct Case {
    std::string name, send, expect;  // expect "" means the connection just closes
  };
  // HTTP-shaped input gets a 400, the TLS hello and the SOCKS4 request get a silent close, and the
  // SOCKS5 cases get a two-byte SOCKS5 reply before the close.
  const std::vector<Case> cases = {
      {"origin-form request", "GET /page HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"https absolute URI", "GET https://x/ HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"CONNECT without port", "CONNECT nohost HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
      {"not HTTP", "HELLO there\r\n\r\n", "HTTP/1.1 400"},
      {"TLS hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc", 9), ""},
      {"SOCKS4", std::string("\x04\x01\x00\x50\x7f\x00\x00\x01\x00", 9), ""},
      {"SOCKS5 without no-auth", std::string("\x05\x01\x02", 3), std::string("\x05\xff", 2)},
      {"SOCKS5 UDP associate",
       std::string("\x05\x01\x00\x05\x03\x00\x01\x7f\x00\x00\x01\x00\x50", 13),
       std::string("\x05\x07", 2)},
      {"SOCKS5 bad address type",
       std::string("\x05\x01\x00\x05\x01\x00\x09\x7f\x00\x00\x01\x00\x50", 13),
       std::string("\x05\x08", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connection per case; WaitClosed reads until the peer closes, so the buffer holds
    // everything devcore sent.
    RawConn conn(dc->MixedPort());
    ASSERT_TRUE(conn.Send(c.send));
    EXPECT_TRUE(conn.WaitClosed(5s));
    if (c.expect.empty()) {
      EXPECT_EQ(conn.Buffer(), "");
    } else {
      EXPECT_NE(conn.Buffer().find(c.expect), std::string::npos) << conn.Buffer();
    }
  }
  // After all the refusals, an ordinary proxied fetch must still work and the process must still
  // be running.
  RequestOptions via;
  via.proxy = dc->HttpProxy();
  EXPECT_EQ(Fetch(origin.Url("/page"), via).body, OriginServer::kPage);
  EXPECT_TRUE(dc->Process().Running());
}

}  // namespace
}  // namespace tev::test

namespace tev::test {
namespace {

TEST(DevcoreProxy, DelayTestsMeasureRealRequestsThroughNodes) {
  OriginServer origin;
  BlackHole hole;
  auto up = Devcore::Start();
  ASSERT_TRUE(up);
  std::string upPort = std::to_string(up->MixedPort());
  // closed points at a port that was free a moment ago, so dials to it are refused; silent points
  // at the BlackHole, so its connect succeeds and then hangs; chained dials the upstream's http
  // port through via-socks.
  auto dc = Devcore::Start(
      "proxies:\n"
      "  - {name: via-http, type: http, server: 127.0.0.1, port: " +
      upPort +
      "}\n"
      "  - {name: via-socks, type: socks5, server: 127.0.0.1, port: " +
      upPort +
      "}\n"
      "  - {name: closed, type: http, server: 127.0.0.1, port: " +
      std::to_string(FreePort()) +
      "}\n"
      "  - {name: silent, type: socks5, server: 127.0.0.1, port: " +
      std::to_string(hole.Port()) +
      "}\n"
      "  - {name: chained, type: http, server: 127.0.0.1, port: " +
      upPort +
      ", dialer-proxy: via-socks}\n"
      "proxy-groups:\n"
      "  - {name: PROXY, type: select, proxies: [via-socks, closed]}\n");
  ASSERT_TRUE(dc);
  // The test URL is escaped so that its own colon and slashes stay inside the url query parameter.
  std::string url204 = "&url=" + PathEscape(origin.Url("/generate_204"));
  struct Case {
    std::string name, query;
    long status;
    std::string message;
  };
  // 200 means a positive delay. expected=200-203/205 leaves out 204, so the 204 answer counts as
  // an error (503). A 1500 ms origin against a 400 ms timeout gives 504, as does silent against
  // 300 ms. An ftp URL gives 503.
  const std::vector<Case> cases = {
      {"DIRECT", "?timeout=3000" + url204, 200, ""},
      {"via-http", "?timeout=3000" + url204, 200, ""},
      {"via-socks", "?timeout=3000" + url204, 200, ""},
      {"chained", "?timeout=3000" + url204, 200, ""},
      {"PROXY", "?timeout=3000" + url204, 200, ""},
      {"via-http", "?timeout=3000&expected=204" + url204, 200, ""},
      {"via-http", "?timeout=3000&expected=200-203/205" + url204, 503,
       "An error occurred in the delay test"},
      {"via-http", "?timeout=400&url=" + PathEscape(origin.Url("/slow?ms=1500")), 504, "Timeout"},
      {"closed", "?timeout=3000" + url204, 503, "An error occurred in the delay test"},
      {"silent", "?timeout=300" + url204, 504, "Timeout"},
      {"DIRECT", "?timeout=3000&url=" + PathEscape("ftp://127.0.0.1/"), 503,
       "An error occurred in the delay test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + c.query);
    HttpReply r = dc->Api("GET", "/proxies/" + c.name + "/delay" + c.query);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_GT(r.json()["delay"].get<int>(), 0) << r.body;
    } else {
      // Error bodies must be exactly one JSON object with message, followed by a newline.
      EXPECT_EQ(r.body, (Json{{"message", c.message}}.dump() + "\n"));
    }
  }
  // Only the tunnelled tests reached the upstream devcore.
  EXPECT_TRUE(up->Process().WaitForOutput("--> 127.0.0.1:" + std::to_string(origin.Port()), 5s));
  // The proxies listing keeps the results: closed is not alive after its failed test, and
  // via-socks has a positive last delay and an extra entry keyed by the test URL.
  Json p = dc->ApiJson("/proxies")["proxies"];
  EXPECT_EQ(p["closed"]["alive"], false);
  EXPECT_EQ(p["via-socks"]["alive"], true);
  EXPECT_GT(p["via-socks"]["history"].back()["delay"].get<int>(), 0);
  EXPECT_TRUE(p["via-socks"]["extra"].contains(origin.Url("/generate_204")));
}

}  // namespace
}  // namespace tev::test
