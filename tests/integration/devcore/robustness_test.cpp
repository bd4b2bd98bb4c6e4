// devcore under load and abuse: hundreds of concurrent delay tests and
// proxied connections finish without errors or leftover threads, a client that
// vanishes mid-stream disturbs no other stream, and malformed requests get a
// 400 without taking the process down.
#include <gtest/gtest.h>

#include "harness.h"
#include "support/process.h"

namespace tev::test {
namespace {

// Wine's socket layer drops some connections of a burst this large (the
// client sees them closed with no reply, on devcore's own listener and on
// the controller alike); there the bursts are smaller, so that the rest of
// what these tests check still runs on the Windows build.
int burst(int onLinux) { return UnderWine() ? onLinux / 5 : onLinux; }

// Waits until the process is back to at most `baseline` threads.
void expectThreadsReturnTo(const Devcore& dc, int baseline) {
  // ThreadCount gives -1 where the count cannot be read; the thread check is then skipped.
  if (baseline < 0) return;  // not measurable on this system
  // Polls for up to 15 s, since threads may end some time after their connections close.
  EXPECT_TRUE(Eventually([&] { return dc.ThreadCount() <= baseline; }, 15s))
      << "threads: " << dc.ThreadCount() << ", before: " << baseline;
}

TEST(DevcoreRobustness, FiveHundredConcurrentDelayTestsAllAnswer) {
  OriginServer origin;
  std::string yaml = "proxies:\n";
  // Each node carries x-devcore-delay of 5 + i; the test later expects n7's last delay to be 12,
  // the configured value, even though these vless nodes name a host the test never serves.
  for (int i = 0; i < 40; ++i) {
    yaml += "  - {name: n" + std::to_string(i) + ", type: vless, server: n.example, port: 443, " +
            "x-devcore-delay: " + std::to_string(5 + i) + "}\n";
  }
  auto dc = Devcore::Start(yaml);
  ASSERT_TRUE(dc);
  std::string url = "&url=" + PathEscape(origin.Url("/generate_204"));
  // One delay test before the baseline is taken, so threads that devcore keeps after its first
  // delay test do not count as leftovers.
  ASSERT_EQ(dc->Api("GET", "/proxies/DIRECT/delay?timeout=5000" + url).status, 200);
  int baseline = dc->ThreadCount();

  std::vector<std::pair<std::string, RequestOptions>> reqs;
  RequestOptions auth;
  auth.headers = {"Authorization: Bearer " + dc->Secret()};
  auth.timeoutMs = 30000;
  // Every fifth request goes to DIRECT, and the rest go to n(i % 40); for example, i = 47 goes to
  // n7.
  const int requests = burst(500);
  for (int i = 0; i < requests; ++i) {
    std::string name = i % 5 == 0 ? "DIRECT" : "n" + std::to_string(i % 40);
    // FetchAll bypasses Api, so the bearer header is set by hand. Each request is allowed 30 s,
    // against a 10 s delay timeout.
    reqs.emplace_back(dc->ApiBase() + "/proxies/" + name + "/delay?timeout=10000" + url, auth);
  }
  std::vector<HttpReply> replies = FetchAll(reqs);
  int ok = 0;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    Json j = replies[i].json();
    if (replies[i].status == 200 && j.is_object() && j["delay"].get<int>() > 0) {
      ++ok;
    } else {
      ADD_FAILURE() << reqs[i].first << ": " << replies[i].status << " " << replies[i].body << " "
                    << replies[i].error;
    }
  }
  EXPECT_EQ(ok, requests);
  // n7 was configured with 5 + 7.
  EXPECT_EQ(dc->ApiJson("/proxies")["proxies"]["n7"]["history"].back()["delay"], 12);
  expectThreadsReturnTo(*dc, baseline);
}

TEST(DevcoreRobustness, TwoHundredConcurrentProxiedConnectionsThroughAChain) {
  OriginServer origin;
  auto up = Devcore::Start();
  ASSERT_TRUE(up);
  // The front sends every connection to the upstream devcore over socks5.
  auto front = Devcore::Start("proxies:\n  - {name: up, type: socks5, server: 127.0.0.1, port: " +
                              std::to_string(up->MixedPort()) + "}\nrules:\n  - MATCH,up\n");
  ASSERT_TRUE(front);
  RequestOptions warm;
  warm.proxy = front->HttpProxy();
  // A warm-up fetch through the chain before either thread baseline is taken.
  ASSERT_EQ(Fetch(origin.Url("/page"), warm).body, OriginServer::kPage);
  int frontBase = front->ThreadCount(), upBase = up->ThreadCount();

  const std::size_t size = 20000;
  std::vector<std::pair<std::string, RequestOptions>> reqs;
  const int connections = burst(200);
  for (int i = 0; i < connections; ++i) {
    RequestOptions o;
    // Odd i uses SOCKS5, i % 4 == 2 uses HTTP CONNECT, and i % 4 == 0 uses an absolute URI, giving
    // a split of half, a quarter and a quarter.
    o.proxy = i % 2 ? front->SocksProxy() : front->HttpProxy();
    o.tunnel = i % 4 == 2;
    o.timeoutMs = 60000;
    reqs.emplace_back(origin.Url("/bytes?n=" + std::to_string(size)), o);
  }
  std::vector<HttpReply> replies = FetchAll(reqs);
  // The expected body repeats the alphabet; for example, byte 27 is 'b'.
  std::string expected(size, 'x');
  for (std::size_t i = 0; i < size; ++i) expected[i] = static_cast<char>('a' + i % 26);
  int ok = 0;
  for (const HttpReply& r : replies) {
    if (r.status == 200 && r.body == expected) {
      ++ok;
    } else {
      ADD_FAILURE() << r.status << " " << r.error << " (" << r.body.size() << " bytes)";
    }
  }
  EXPECT_EQ(ok, connections);
  Json snap = front->ApiJson("/connections");
  // Both devcores must have carried at least every body, for example 200 × 20000 = 4,000,000
  // bytes.
  EXPECT_GE(snap["downloadTotal"].get<long>(), static_cast<long>(connections * size));
  EXPECT_GE(up->ApiJson("/connections")["downloadTotal"].get<long>(),
            static_cast<long>(connections * size));
  // Once every transfer has finished, the front's connections list must become null.
  EXPECT_TRUE(Eventually([&] { return front->ApiJson("/connections")["connections"].is_null(); }));
  expectThreadsReturnTo(*front, frontBase);
  expectThreadsReturnTo(*up, upBase);
}

TEST(DevcoreRobustness, AClientVanishingMidStreamLeavesTheOtherStreamsRunning) {
  OriginServer origin;
  auto dc = Devcore::Start();
  ASSERT_TRUE(dc);
  int baseline = dc->ThreadCount();
  // Three traffic streams at 100 ms intervals and two log streams at info level, all held open on
  // raw sockets.
  std::vector<std::unique_ptr<RawConn>> traffic, logs;
  for (int i = 0; i < 3; ++i) {
    traffic.push_back(std::make_unique<RawConn>(dc->ApiPort()));
    ASSERT_TRUE(traffic.back()->Send(StreamRequest(*dc, "/traffic?interval=100")));
  }
  for (int i = 0; i < 2; ++i) {
    logs.push_back(std::make_unique<RawConn>(dc->ApiPort()));
    ASSERT_TRUE(logs.back()->Send(StreamRequest(*dc, "/logs?level=info")));
  }
  // Each traffic stream must have sent a first item, which ends with "}\n", before one client of
  // each kind goes away.
  for (auto& t : traffic) ASSERT_NE(t->ReadUntil("}\n", 5s).find("\"up\""), std::string::npos);

  // These closes are abrupt, in the middle of open streams.
  traffic[0]->Close();
  logs[0]->Close();
  RequestOptions via;
  via.proxy = dc->HttpProxy();
  ASSERT_EQ(Fetch(origin.Url("/page"), via).body, OriginServer::kPage);
  // The proxied fetch logs its route at info level, and the remaining log stream must still
  // receive that line.
  EXPECT_NE(logs[1]->ReadUntil("using DIRECT", 5s).find("using DIRECT"), std::string::npos);
  for (int i = 1; i < 3; ++i) {
    // The remaining streams must have buffered data already; the clear makes the next reads count
    // only items sent after the close.
    std::size_t before = traffic[static_cast<std::size_t>(i)]->Buffer().size();
    traffic[static_cast<std::size_t>(i)]->Buffer().clear();
    EXPECT_GT(before, 0u);
    // Three more items each, after the other client went away.
    std::string more = traffic[static_cast<std::size_t>(i)]->ReadUntil("}\n", 5s);
    // Reads one item and then at least 100 bytes more, which must contain at least three closing
    // braces.
    more = traffic[static_cast<std::size_t>(i)]->ReadAtLeast(more.size() + 100, 5s);
    EXPECT_GE(std::count(more.begin(), more.end(), '}'), 3) << more;
  }

  // Everyone leaves; the next log event lets the quiet log stream notice.
  traffic.clear();
  logs.clear();
  ASSERT_EQ(Fetch(origin.Url("/page"), via).body, OriginServer::kPage);
  expectThreadsReturnTo(*dc, baseline);
  // Once all streams are gone, the controller must still answer.
  EXPECT_EQ(dc->Api("GET", "/version").status, 200);
}

TEST(DevcoreRobustness, MalformedRequestsGetA400AndNeverCrashTheProcess) {
  auto dc = Devcore::Start();
  ASSERT_TRUE(dc);
  const std::string auth = "Authorization: Bearer " + dc->Secret() + "\r\n";
  // A body of 50000 opening brackets, which nests far deeper than any real request.
  std::string nested(50000, '[');
  struct Case {
    std::string name, send;
  };
  const std::vector<Case> raw = {
      {"garbage line", "GARBAGE\r\n\r\n"},
      {"binary", std::string("\x00\x01\x02\xff\r\n\r\n", 8)},
      {"header without colon", "GET /version HTTP/1.1\r\nnonsense\r\n\r\n"},
      {"huge content length",
       "PUT /configs HTTP/1.1\r\n" + auth + "Content-Length: 99999999999999\r\n\r\n"},
      {"negative content length",
       "PATCH /configs HTTP/1.1\r\n" + auth + "Content-Length: -5\r\n\r\n"},
      {"very long path", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n"},
  };
  for (const Case& c : raw) {
    SCOPED_TRACE(c.name);
    RawConn conn(dc->ApiPort());
    ASSERT_TRUE(conn.Send(c.send));
    std::string got = conn.ReadUntil("\r\n\r\n", 5s);
    // rfind at position 0 checks that the reply starts with a 4xx status line.
    EXPECT_TRUE(got.rfind("HTTP/1.1 4", 0) == 0) << got.substr(0, 200);
  }
  struct Api {
    std::string method, path, body;
  };
  // Each call must get a 400 with a JSON message: deep nesting, 1 MiB of non-JSON bytes, a huge
  // brace-filled string, an unknown tun stack, and a port above 65535.
  const std::vector<Api> calls = {
      {"PATCH", "/configs", nested},
      {"PUT", "/configs", std::string(1 << 20, '\x7f')},
      {"PUT", "/configs", "{\"payload\":\"" + std::string(100000, '{') + "\"}"},
      {"PUT", "/proxies/GLOBAL", "{\"name\":" + nested},
      {"PATCH", "/configs", "{\"tun\":{\"stack\":\"mips\"}}"},
      {"PATCH", "/configs", "{\"mixed-port\":70000}"},
  };
  for (const Api& c : calls) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.substr(0, 40));
    HttpReply r = dc->Api(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 200);
    EXPECT_TRUE(r.json().contains("message")) << r.body.substr(0, 200);
  }
  // A malformed percent escape in the proxy name must get a 404.
  EXPECT_EQ(dc->Api("GET", "/proxies/%ZZ/delay?timeout=10").status, 404);
  // A client that stops halfway through its request.
  {
    RawConn half(dc->ApiPort());
    // The connection closes at the end of this block, after only 4 of the 100 announced body bytes
    // were sent.
    ASSERT_TRUE(half.Send("PUT /configs HTTP/1.1\r\n" + auth + "Content-Length: 100\r\n\r\n{\"pa"));
  }
  // After the half-sent request, the controller must still answer and the process must still be
  // running.
  EXPECT_EQ(dc->Api("GET", "/version").status, 200);
  EXPECT_TRUE(dc->Process().Running());
}

}  // namespace
}  // namespace tev::test
