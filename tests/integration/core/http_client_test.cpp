// The HTTP client against real HTTP servers on 127.0.0.1: connection reuse
// (a server answers each request with the client port it came from), body
// limits, address families, headers, redirects, ranges and time limits.
#include "core/net/http_client.h"
#include "core/net/json_stream.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <set>
#include <thread>

#include "echo_server.h"
#include "harness.h"

namespace tev::net {
namespace {

using namespace std::chrono_literals;

// The client port of one GET of `path` through `pool` (nullptr: no pool);
// empty on failure.
std::string clientPort(const test::OriginServer& server, ConnectionPool* pool,
                       const std::string& path = "/port") {
  HttpRequest req;
  req.url = server.Url(path);
  req.timeout = 10s;
  req.noProxy = true;
  req.pool = pool;
  Result<HttpResponse> resp = HttpDo(Context::Background(), req);
  if (!resp) {
    ADD_FAILURE() << resp.error().Text();
    return "";
  }
  EXPECT_EQ(resp->status, 200);
  return resp->body;
}

// A body is held up to the request's limit: beyond it the request fails,
// or with truncateBody ends with the body cut there and the rest unread. A
// body that never ends is no exception.
TEST(HttpClient, BodiesAreHeldUpToTheRequestsLimit) {
  test::OriginServer server;
  struct Case {
    std::string path;
    std::size_t limit;
    bool truncate;
    std::size_t want;  // the body's size; 0: the request fails
    bool truncated;
  };
  const Case cases[] = {
      {"/bytes?n=1000", 1000, false, 1000, false}, {"/bytes?n=1001", 1000, false, 0, false},
      {"/bytes?n=1000", 1000, true, 1000, false},  {"/bytes?n=300000", 1000, true, 1000, true},
      {"/endless", 4096, true, 4096, true},        {"/endless?status=503", 4096, true, 4096, true},
      {"/endless", 100000, false, 0, false},       {"/endless", kDefaultMaxBody, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " limit " + std::to_string(c.limit));
    HttpRequest req;
    req.url = server.Url(c.path);
    req.noProxy = true;
    req.maxBody = c.limit;
    req.truncateBody = c.truncate;
    // Only bounds the test should the limit not hold.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    Result<HttpResponse> resp = HttpDo(ctx, req);
    if (c.want == 0) {
      ASSERT_FALSE(resp);
      EXPECT_TRUE(resp.error().Text().ends_with(": response body larger than " +
                                                std::to_string(c.limit) + " bytes"))
          << resp.error().Text();
      continue;
    }
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->body.size(), c.want);
    EXPECT_EQ(resp->truncated, c.truncated);
    EXPECT_EQ(resp->status, c.path.ends_with("503") ? 503 : 200);
  }
}

TEST(ConnectionPool, PooledRequestsShareAConnectionUntilReset) {
  test::OriginServer server;
  ConnectionPool pool;
  std::string first = clientPort(server, &pool);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(clientPort(server, &pool), first);

  pool.Reset();
  std::string afterReset = clientPort(server, &pool);
  EXPECT_NE(afterReset, first);
  EXPECT_EQ(clientPort(server, &pool), afterReset);

  // Without a pool every request has a connection of its own.
  EXPECT_NE(clientPort(server, nullptr), clientPort(server, nullptr));
}

// Threads running at once each borrow a connection of their own and give it
// back: every request succeeds, and no more connections are opened than
// requests ever ran at the same time.
TEST(ConnectionPool, ThreadsAtOnceEachBorrowTheirOwnConnection) {
  test::OriginServer server;
  ConnectionPool pool;
  constexpr int kThreads = 6, kRequests = 25;
  std::mutex mu;
  std::set<std::string> ports;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRequests; ++r) {
        std::string port = clientPort(server, &pool);
        std::lock_guard lock(mu);
        ports.insert(port);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(ports.contains(""));
  EXPECT_LE(ports.size(), static_cast<std::size_t>(kThreads));
}

// A request that runs while the pool is reset finishes on its connection,
// which is then closed rather than pooled.
TEST(ConnectionPool, AConnectionInUseDuringAResetIsNotPooledAgain) {
  test::OriginServer server;
  ConnectionPool pool;
  std::string running;
  std::thread request([&] { running = clientPort(server, &pool, "/slow-port"); });
  std::this_thread::sleep_for(200ms);  // the request is under way (or the test proves nothing)
  pool.Reset();
  request.join();
  ASSERT_FALSE(running.empty());
  EXPECT_NE(clientPort(server, &pool), running);
}

// The request's own proxy carries it (devcore's mixed port, whose counters
// show the bytes), even with noProxy set; a proxy that is not there fails
// the request although the origin is up.
TEST(HttpClient, ARequestsOwnProxyCarriesIt) {
  test::OriginServer origin;
  auto core = test::Devcore::Start();
  ASSERT_TRUE(core);
  auto downloaded = [&] {
    return core->ApiJson("/connections").value("downloadTotal", std::int64_t{0});
  };
  const std::string closed = "http://127.0.0.1:" + std::to_string(test::FreePort());
  for (const std::string& proxy : {core->HttpProxy(), closed}) {
    SCOPED_TRACE(proxy);
    std::int64_t before = downloaded();
    HttpRequest req;
    req.url = origin.Url("/page");
    req.timeout = 15s;
    req.noProxy = true;
    req.proxy = proxy;
    Result<HttpResponse> resp = HttpDo(Context::Background(), req);
    if (proxy == closed) {
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().Text(),
                "Get \"" + origin.Url("/page") + "\": connect: connection refused");
      continue;
    }
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, test::OriginServer::kPage);
    EXPECT_TRUE(test::Eventually([&] { return downloaded() > before; }));
  }
}

// A direct request with an address family connects only to that family:
// a literal of the other one fails it (curl's own resolve option would let
// a literal through). Servers on 127.0.0.1 and ::1 answer
// with the address the request came from.
TEST(HttpClient, TheAddressFamilyHoldsTheConnection) {
  test::EchoServer v4("127.0.0.1");
  test::EchoServer v6("::1");
  v4.EchoAddress("/ip");
  v6.EchoAddress("/ip");
  struct Case {
    const test::EchoServer* server;
    AddressFamily family;
    std::string want;  // the echoed address; empty: the request fails
  };
  const Case cases[] = {
      {&v4, AddressFamily::Any, "127.0.0.1\n"}, {&v4, AddressFamily::IPv4, "127.0.0.1\n"},
      {&v4, AddressFamily::IPv6, ""},           {&v6, AddressFamily::Any, "::1\n"},
      {&v6, AddressFamily::IPv6, "::1\n"},      {&v6, AddressFamily::IPv4, ""},
  };
  for (const Case& c : cases) {
    if (!c.server->Up()) continue;  // no IPv6 loopback here
    SCOPED_TRACE(c.server->Url("/ip") + " family " + std::to_string(static_cast<int>(c.family)));
    HttpRequest req;
    req.url = c.server->Url("/ip");
    req.timeout = 15s;
    req.noProxy = true;
    req.family = c.family;
    Result<HttpResponse> resp = HttpDo(Context::Background(), req);
    if (c.want.empty()) {
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().Text(), "Get \"" + req.url + "\": connect: no " +
                                         (c.family == AddressFamily::IPv4 ? "IPv4" : "IPv6") +
                                         " address to connect to");
      continue;
    }
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->body, c.want);
  }
  EXPECT_EQ(v4.Hits("/ip"), 2);
  if (v6.Up()) {
    EXPECT_EQ(v6.Hits("/ip"), 2);
  }
}

// Requests sent all at once from one thread: each is reported as it ends,
// with what HttpDo gives (a body, a refusal, a limit), in the order they
// end; stopping after one leaves the slow ones unreported and unwaited for,
// and a cancelled context ends every one still running at once.
TEST(HttpClient, ManyRequestsAtOnce) {
  test::OriginServer server;
  test::BlackHole silent;
  std::string never = "http://127.0.0.1:" + std::to_string(silent.Port()) + "/";
  int closed = test::FreePort();
  auto request = [](std::string url, std::size_t maxBody = kDefaultMaxBody) {
    HttpRequest req;
    req.url = std::move(url);
    req.noProxy = true;
    req.timeout = 60s;
    req.maxBody = maxBody;
    return req;
  };
  std::vector<HttpRequest> reqs = {
      request(never),
      request("http://127.0.0.1:" + std::to_string(closed) + "/"),
      request(server.Url("/bytes?n=5000"), 1000),
      request(server.Url("/slow?ms=300")),
  };
  std::vector<std::string> seen;
  auto start = std::chrono::steady_clock::now();
  HttpDoAll(Context::Background(), reqs, [&](std::size_t i, Result<HttpResponse> r) {
    seen.push_back(std::to_string(i) + " " + (r ? std::to_string(r->status) : r.error().Text()));
    return i != 3;
  });
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  ASSERT_EQ(seen.size(), 3u);
  std::sort(seen.begin(), seen.end() - 1);  // the first two end in either order
  EXPECT_EQ(seen[0], "1 Get \"http://127.0.0.1:" + std::to_string(closed) +
                         "/\": connect: connection refused");
  EXPECT_EQ(seen[1],
            "2 Get \"" + server.Url("/bytes?n=5000") + "\": response body larger than 1000 bytes");
  EXPECT_EQ(seen[2], "3 200");

  auto [ctx, cancel] = WithCancel(Context::Background());
  reqs = {request(never), request(never)};
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  seen.clear();
  start = std::chrono::steady_clock::now();
  HttpDoAll(ctx, reqs, [&](std::size_t i, Result<HttpResponse> r) {
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_TRUE(IsError(r.error(), ErrCanceled)) << r.error().Text();
    }
    seen.push_back(std::to_string(i));
    return true;
  });
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "1"}));
}

// A dial connects where something listens and says why where nothing does;
// an ended context stops it before it starts.
TEST(DialTCP, ConnectsOnlyWhereSomethingListens) {
  test::OriginServer origin;
  EXPECT_TRUE(DialTCP(Context::Background(), "127.0.0.1", origin.Port(), 5s));
  int closed = test::FreePort();
  Status refused = DialTCP(Context::Background(), "127.0.0.1", closed, 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: connection refused");
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Status cancelled = DialTCP(ctx, "127.0.0.1", origin.Port(), 5s);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().Text(), "context canceled");
}

// The final answer's header fields are kept: a redirect is handed back as
// it is unless the request follows redirects, and then the fields are the
// last answer's alone. onHeaders sees them before the first body byte.
TEST(HttpClient, HeadersOfTheFinalAnswerAndRedirects) {
  test::OriginServer server({
      {"/hop",
       [](const httplib::Request& req, httplib::Response& res) {
         int n = std::stoi(req.get_param_value("n"));
         res.set_header("X-Hop", std::to_string(n));
         if (n > 0) {
           res.set_redirect("/hop?n=" + std::to_string(n - 1));
           return;
         }
         res.set_content("landed", "text/plain");
       }},
  });
  struct Case {
    int hops;
    long maxRedirects;
    long status;      // 0: the request fails
    std::string hop;  // the X-Hop field of the answer
  };
  const Case cases[] = {
      {0, 0, 200, "0"},
      {2, 0, 302, "2"},
      {2, 5, 200, "0"},
      {3, 2, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.hops) + " hops, " + std::to_string(c.maxRedirects) + " followed");
    HttpRequest req;
    req.url = server.Url("/hop?n=" + std::to_string(c.hops));
    req.noProxy = true;
    req.timeout = 15s;
    req.maxRedirects = c.maxRedirects;
    std::vector<std::string> seen;  // X-Hop of each onHeaders call
    req.onHeaders = [&](const HttpResponse& head) {
      seen.push_back(head.Header("x-hop") + " " + std::to_string(head.status));
      return true;
    };
    Result<HttpResponse> resp = HttpDo(Context::Background(), req);
    if (c.status == 0) {
      ASSERT_FALSE(resp);
      continue;
    }
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->Header("X-HOP"), c.hop);
    EXPECT_EQ(resp->Header("Content-Type"), c.status == 200 ? "text/plain" : "");
    int hopFields = 0;
    for (const auto& [name, value] : resp->headers) hopFields += name == "X-Hop" ? 1 : 0;
    EXPECT_EQ(hopFields, 1);
    if (c.status == 200) {
      EXPECT_EQ(resp->body, "landed");
      EXPECT_EQ(seen, std::vector<std::string>{"0 200"});
    }
  }
}

// A range request gets the body from that byte on where the server honours
// it; onHeaders returning false ends the transfer before any body is read.
TEST(HttpClient, RangesAndAStopAtTheHeaders) {
  test::OriginServer server;
  HttpRequest req;
  req.url = server.Url("/bytes?n=1000");
  req.noProxy = true;
  req.timeout = 15s;
  req.range = "990-";
  Result<HttpResponse> resp = HttpDo(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 206);
  EXPECT_EQ(resp->body, "cdefghijkl");  // bytes 990..999 of a..z repeated
  EXPECT_EQ(resp->Header("Content-Range"), "bytes 990-999/1000");

  req.range.clear();
  req.url = server.Url("/endless");
  std::size_t chunks = 0;
  req.onData = [&](long, std::string_view) {
    ++chunks;
    return true;
  };
  req.onHeaders = [](const HttpResponse& head) { return head.status != 200; };
  Result<HttpResponse> stopped = HttpDo(Context::Background(), req);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Text(), "Get \"" + req.url + "\": reading stopped");
  EXPECT_EQ(chunks, 0u);
}

// A server that takes the request and never answers fails it after the
// response-header limit, long before the whole-request limit.
TEST(HttpClient, AnAnswerThatNeverBeginsTimesOut) {
  test::BlackHole hole;
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(hole.Port()) + "/";
  req.noProxy = true;
  req.timeout = 120s;
  req.responseHeaderTimeout = 300ms;
  auto started = std::chrono::steady_clock::now();
  Result<HttpResponse> resp = HttpDo(Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Text(),
            "Get \"" + req.url + "\": timeout awaiting response headers (300 ms)");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

TEST(JSONObjectSplitter, FindsObjectsHoweverTheStreamIsCut) {
  const std::string stream =
      "{\"type\":\"info\",\"payload\":\"a } b\"}\n"
      "{\"up\":1,\"down\":[2,{\"x\":\"\\\"}\"}]}\r\n  {\"e\":{}}";
  const std::vector<std::string> want = {R"({"type":"info","payload":"a } b"})",
                                         R"({"up":1,"down":[2,{"x":"\"}"}]})", R"({"e":{}})"};
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, stream.size()}) {
    JSONObjectSplitter splitter;
    std::vector<std::string> got;
    for (std::size_t i = 0; i < stream.size(); i += piece) {
      ASSERT_TRUE(splitter.Feed(std::string_view(stream).substr(i, piece),
                                [&](std::string_view o) { got.emplace_back(o); }));
    }
    EXPECT_EQ(got, want) << "pieces of " << piece;
  }
  JSONObjectSplitter html;
  Status st = html.Feed("<html>", [](std::string_view) {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "invalid character '<' looking for beginning of value");
}

}  // namespace
}  // namespace tev::net
