// The bridge through a real HTTP client on 127.0.0.1: the way in through the
// start URL, every kind of request that must be refused before it reaches a
// method, calls and their answers, and the event stream.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/format.h"
#include "shell/bridge_server.h"
#include "support/test_support.h"

namespace tev::shell {
namespace {

using json = nlohmann::json;

// A handler that counts every call that reaches it. The refusal test uses the count to prove that
// no blocked request ever ran a method. The count is atomic because the server runs calls on its
// worker threads.
class CountingHandler final : public CallHandler {
 public:
  Result<json> Call(std::string_view method, const json& args) override {
    // Counted before the method is matched, so an unknown method such as "Nope" still counts as
    // one call.
    ++calls;
    if (method == "Echo") return args;
    if (method == "Fail") return Fail("something went wrong");
    // Throws instead of returning, so the server's own error answer ("Throw: boom" in the call
    // test) is exercised.
    if (method == "Throw") throw std::runtime_error("boom");
    return Fail(Errorf("unknown method: %s", method));
  }
  std::atomic<int> calls{0};
};

// The page and script that the bridge serves. "/" answers with /index.html, and any other path not
// listed gets 404.
constexpr EmbeddedFile kFiles[] = {
    {"/index.html", "<!doctype html><title>t</title>"},
    {"/assets/app.js", "console.log(1)"},
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No token is passed in, yet the first test finds a 64-character token in StartURL. The tests
    // rely on the server supplying one.
    auto started = BridgeServer::Start(
        {.handler = &handler, .assets = AssetTable(kFiles), .token = "", .workerThreads = 8});
    ASSERT_TRUE(started) << started.error().Text();
    server = std::move(*started);
    // The token is everything after "token=" in the start URL; 6 is the length of "token=". For
    // ".../auth?token=abc", the token is "abc".
    token = server->StartURL().substr(server->StartURL().find("token=") + 6);
    // The Cookie header that a browser sends after following the start URL.
    cookie = server->CookieName() + "=" + token;
  }

  // A new client for each use. The timeouts make a server that stops answering fail the test
  // instead of hanging it.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", server->Port());
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    return c;
  }

  // The headers of a same-origin page: the session cookie plus an Origin equal to the server's
  // own.
  httplib::Headers good() const { return {{"Cookie", cookie}, {"Origin", server->Origin()}}; }

  CountingHandler handler;
  std::unique_ptr<BridgeServer> server;
  std::string token;
  std::string cookie;
};

// /auth swaps the token in the URL for the cookie and redirects with 303 to "/", so the token does
// not stay in the address bar. After that, page and assets need only the cookie.
TEST_F(BridgeTest, StartURLSetsAStrictHttpOnlyCookieAndLeavesTheTokenBehind) {
  EXPECT_EQ(token.size(), 64u);
  auto c = client();
  auto res = c.Get("/auth?token=" + token);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(res->get_header_value("Location"), "/");
  EXPECT_EQ(res->get_header_value("Set-Cookie"), cookie + "; Path=/; HttpOnly; SameSite=Strict");

  auto page = c.Get("/", {{"Cookie", cookie}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "<!doctype html><title>t</title>");
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'self'"),
            std::string::npos);
  auto script = c.Get("/assets/app.js", {{"Cookie", cookie}});
  ASSERT_TRUE(script);
  EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  // A valid cookie with an unknown path gets 404, not 403, because the access checks pass before
  // the asset lookup.
  auto missing = c.Get("/nothing.js", {{"Cookie", cookie}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

// Each case spoils exactly one proof: the cookie, Host, Origin, Sec-Fetch-Site or body type. A
// refusal by proof gives 403. A wrong body type with every proof in place gives 415, and the
// cross-site form post shows that 403 comes first when both apply.
TEST_F(BridgeTest, RequestsWithoutEveryProofAreRefusedAndCallNothing) {
  std::string host = Sprintf("127.0.0.1:%d", server->Port());
  // The right cookie name with a value of the right length that is not the token.
  std::string wrongCookie = server->CookieName() + "=" + std::string(64, '0');
  // The real token under a cookie name other than CookieName() must not count.
  std::string otherPortCookie = "tev_session_1=" + token;
  struct Case {
    std::string name;
    std::string path;
    httplib::Headers headers;
    std::string contentType;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"no token",
       "/api/call/Echo",
       {{"Origin", server->Origin()}},
       "application/json",
       "[1]",
       403},
      {"wrong token", "/api/call/Echo", {{"Cookie", wrongCookie}}, "application/json", "[1]", 403},
      {"token under another port's cookie",
       "/api/call/Echo",
       {{"Cookie", otherPortCookie}},
       "application/json",
       "[1]",
       403},
      {"token in the query instead of the cookie",
       "/api/call/Echo?token=" + token,
       {},
       "application/json",
       "[1]",
       403},
      {"DNS rebinding host",
       "/api/call/Echo",
       {{"Cookie", cookie}, {"Host", Sprintf("evil.example:%d", server->Port())}},
       "application/json",
       "[1]",
       403},
      {"localhost is not our host either",
       "/api/call/Echo",
       {{"Cookie", cookie}, {"Host", Sprintf("localhost:%d", server->Port())}},
       "application/json",
       "[1]",
       403},
      {"host without port",
       "/api/call/Echo",
       {{"Cookie", cookie}, {"Host", "127.0.0.1"}},
       "application/json",
       "[1]",
       403},
      {"foreign origin",
       "/api/call/Echo",
       {{"Cookie", cookie}, {"Origin", "http://evil.example"}},
       "application/json",
       "[1]",
       403},
      {"opaque origin",
       "/api/call/Echo",
       {{"Cookie", cookie}, {"Origin", "null"}},
       "application/json",
       "[1]",
       403},
      {"our host on another port as origin",
       "/api/call/Echo",
       {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:1"}},
       "application/json",
       "[1]",
       403},
      {"cross-site fetch metadata",
       "/api/call/Echo",
       {{"Cookie", cookie}, {"Sec-Fetch-Site", "cross-site"}},
       "application/json",
       "[1]",
       403},
      {"same-site (another port) fetch metadata",
       "/api/call/Echo",
       {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-site"}},
       "application/json",
       "[1]",
       403},
      // What a form on another site makes the browser send: its origin, no
      // cookie (SameSite=Strict), a form body.
      {"cross-site form post",
       "/api/call/Echo",
       {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}},
       "application/x-www-form-urlencoded",
       "a=1",
       403},
      // Even with the cookie, a form body is not a call.
      {"form body with the cookie",
       "/api/call/Echo",
       {{"Cookie", cookie}},
       "application/x-www-form-urlencoded",
       "a=1",
       415},
      {"text/plain body with the cookie",
       "/api/call/Echo",
       {{"Cookie", cookie}},
       "text/plain",
       "[1]",
       415},
  };
  auto c = client();
  for (const Case& tc : cases) {
    auto res = c.Post(tc.path, tc.headers, tc.body, tc.contentType);
    ASSERT_TRUE(res) << tc.name;
    EXPECT_EQ(res->status, tc.status) << tc.name;
    // No refused answer may carry a "result" field.
    EXPECT_EQ(res->body.find("\"result\""), std::string::npos) << tc.name;
  }
  // The final proof: across all cases, the handler never ran.
  EXPECT_EQ(handler.calls.load(), 0);

  // The page, the event stream and the way in are locked the same way.
  struct GetCase {
    std::string path;
    httplib::Headers headers;
  };
  // The page, the event stream and /auth with a wrong token, no token, or the right token under a
  // foreign Host must all be refused.
  const std::vector<GetCase> gets = {
      {"/", {}},
      {"/api/events", {}},
      {"/", {{"Cookie", cookie}, {"Host", "attacker.test"}}},
      {"/api/events", {{"Cookie", cookie}, {"Origin", "http://evil.example"}}},
      {"/auth?token=" + std::string(64, 'a'), {}},
      {"/auth", {}},
      {"/auth?token=" + token, {{"Host", "evil.example"}}},
  };
  for (const GetCase& g : gets) {
    auto res = c.Get(g.path, g.headers);
    ASSERT_TRUE(res) << g.path;
    EXPECT_EQ(res->status, 403) << g.path;
    // A refused request, /auth included, never sets the session cookie.
    EXPECT_FALSE(res->has_header("Set-Cookie")) << g.path;
  }
}

// Every call to a valid path answers 200, with either {"result": ...} or {"error": ...}. Bodies
// that fail to decode and bad method names are answered without running the handler, so their call
// count is 0.
TEST_F(BridgeTest, CallsAnswerWithResultOrError) {
  struct Case {
    std::string method;
    std::string body;
    json answer;
    int calls;  // how many times the handler runs
  };
  const std::vector<Case> cases = {
      {"Echo", R"([1,"два",{"k":true}])", json{{"result", json::array({1, "два", {{"k", true}}})}},
       1},
      {"Echo", "", json{{"result", json::array()}}, 1},
      {"Fail", "[]", json{{"error", "something went wrong"}}, 1},
      {"Throw", "[]", json{{"error", "Throw: boom"}}, 1},
      {"Nope", "[]", json{{"error", "unknown method: Nope"}}, 1},
      {"Echo", "{\"a\":1}", json{{"error", "call arguments must be a JSON array"}}, 0},
      {"Echo", "[1,", json{{"error", "call arguments are not valid JSON"}}, 0},
      {"Bad-Name", "[]", json{{"error", "invalid method name"}}, 0},
      {"Echo", std::string(100, '[') + std::string(100, ']'),
       json{{"error", "call arguments nested too deeply"}}, 0},
  };
  auto c = client();
  for (const Case& tc : cases) {
    int before = handler.calls.load();
    auto res = c.Post("/api/call/" + tc.method, good(), tc.body, "application/json");
    ASSERT_TRUE(res) << tc.method << " " << tc.body;
    // Errors travel in the JSON body, not in the HTTP status.
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(json::parse(res->body), tc.answer) << tc.method << " " << tc.body;
    EXPECT_EQ(handler.calls.load() - before, tc.calls) << tc.method << " " << tc.body;
  }
}

// Reads the event stream on a thread of its own until `want` events arrived.
class StreamReader {
 public:
  // The thread opens /api/events and cuts the incoming bytes into frames at each blank line. It
  // keeps only frames that start with "event: " and notes the ": connected" comment. Once want
  // frames are kept, the callback returns false, which ends the request. The destructor joins this
  // thread, so every test must reach want, be refused, or stop the server.
  StreamReader(int port, httplib::Headers headers, std::size_t want) : want_(want) {
    thread_ = std::thread([this, port, headers] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(20);
      auto res = c.Get("/api/events", headers, [this](const char* data, std::size_t len) {
        std::lock_guard lock(mu_);
        buffer_.append(data, len);
        std::size_t pos;
        // One chunk can hold part of a frame or several frames, and an incomplete rest stays in
        // buffer_ for the next chunk.
        while ((pos = buffer_.find("\n\n")) != std::string::npos) {
          std::string frame = buffer_.substr(0, pos);
          buffer_.erase(0, pos + 2);
          if (frame.starts_with("event: ")) frames_.push_back(frame);
          if (frame.find(": connected") != std::string::npos) connected_ = true;
        }
        return frames_.size() < want_;
      });
      // Reached when the request ends for any reason: cancelled here, refused, or closed by the
      // server. status_ stays 0 if there was no answer at all.
      std::lock_guard lock(mu_);
      if (res) status_ = res->status;
      done_ = true;
    });
  }
  ~StreamReader() { thread_.join(); }
  bool connected() {
    std::lock_guard lock(mu_);
    return connected_;
  }
  bool done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  std::vector<std::string> frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  int status() {
    std::lock_guard lock(mu_);
    return status_;
  }

 private:
  std::size_t want_;
  // Guards every field below it, because the stream thread writes them while the test thread reads
  // through the accessors.
  std::mutex mu_;
  std::string buffer_;
  std::vector<std::string> frames_;
  bool connected_ = false;
  bool done_ = false;
  int status_ = 0;
  std::thread thread_;
};

// Waits for the connected comment so the stream is in place before the first event. Even steps use
// Emit with JSON values, and odd steps use EmitSerialized with text already written out. Both must
// produce identical frames in emission order.
TEST_F(BridgeTest, EventsArriveInOrderAsServerSentEvents) {
  StreamReader reader(server->Port(), {{"Cookie", cookie}}, 50);
  ASSERT_TRUE(test::Eventually([&] { return reader.connected(); }));
  // Arguments already written out travel the same way, in the same order.
  for (int i = 0; i < 50; ++i) {
    if (i % 2 == 0) {
      server->Emit("tick", json::array({i, "шаг"}));
    } else {
      server->EmitSerialized("tick", Sprintf("[%d,\"шаг\"]", i));
    }
  }
  ASSERT_TRUE(test::Eventually([&] { return reader.frames().size() == 50; }));
  auto frames = reader.frames();
  for (int i = 0; i < 50; ++i) {
    // The JSON written by Emit must match the hand-written text byte for byte.
    EXPECT_EQ(frames[i], Sprintf("event: tick\ndata: [%d,\"шаг\"]", i));
  }
}

// Line breaks are stripped from the event name, so the name cannot start a new data or event line.
// The newline inside the argument is escaped by the JSON encoding. The reader wants 2 frames but
// only 1 is sent, so only Stop can end its stream.
TEST_F(BridgeTest, EventNamesCannotForgeFieldsAndStopEndsOpenStreams) {
  StreamReader reader(server->Port(), {{"Cookie", cookie}}, 2);
  ASSERT_TRUE(test::Eventually([&] { return reader.connected(); }));
  server->Emit("a\n\ndata: x\nevent: b", json::array({"line\nbreak"}));
  ASSERT_TRUE(test::Eventually([&] { return reader.frames().size() == 1; }));
  EXPECT_EQ(reader.frames()[0], "event: adata: xevent: b\ndata: [\"line\\nbreak\"]");
  server->Stop();
  EXPECT_TRUE(test::Eventually([&] { return reader.done(); }));
  // Stop has closed every open stream, so none remain.
  EXPECT_EQ(server->StreamCount(), 0u);
}

// Without the cookie, the stream answers 403 at once and sends no event frames.
TEST_F(BridgeTest, EventStreamWithoutTheCookieIsRefused) {
  StreamReader reader(server->Port(), {}, 1);
  ASSERT_TRUE(test::Eventually([&] { return reader.done(); }));
  EXPECT_EQ(reader.status(), 403);
  EXPECT_TRUE(reader.frames().empty());
}

}  // namespace
}  // namespace tev::shell
