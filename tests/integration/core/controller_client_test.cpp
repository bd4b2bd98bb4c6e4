// The controller client against a real devcore process: every operation,
// the bearer secret going only to the controller, the streams, and the
// words of its failures that the supervisor classifies.
#include "core/clash/controller_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/clash/controller_access.h"
#include "core/net/http_client.h"
#include "core/utils/paths.h"
#include "core/utils/settings.h"
#include "harness.h"

namespace tev::clash {
namespace {

using test::BlackHole;
using test::Devcore;
using test::FreePort;
using test::OriginServer;
using test::TempDir;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kProfile = R"(proxies:
  - {name: fast, type: vless, server: a.example, port: 443, x-devcore-delay: 42}
  - {name: dead, type: vless, server: b.example, port: 443, x-devcore-delay: -1}
proxy-groups:
  - {name: "Выбор узла", type: select, proxies: [fast, dead]}
rules:
  - MATCH,DIRECT
)";

std::string hostPort(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// devcore started with the client's own secret, the client pointed at it.
class ControllerClient : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDataDir(data_.path());
    core_ = Devcore::Start(kProfile, {.secret = APISecret(), .mixedPort = true, .env = {}});
    ASSERT_TRUE(core_);
    UpdateAPIBaseURL(hostPort(core_->ApiPort()));
    ResetAPIConnections();
  }

  TempDir data_;
  std::unique_ptr<Devcore> core_;
};

TEST_F(ControllerClient, InitialDataHasTheModeAndEveryGroup) {
  Result<json> data = GetInitialDataWithContext(Context::Background());
  ASSERT_TRUE(data) << data.error().Text();
  EXPECT_EQ((*data)["mode"], "rule");
  EXPECT_EQ((*data)["groups"]["Выбор узла"]["type"], "Selector");
  EXPECT_TRUE((*data)["groups"].contains("GLOBAL"));
}

TEST_F(ControllerClient, SelectingANodeEscapesTheGroupAndReportsRefusals) {
  ASSERT_TRUE(SelectProxyWithContext(Context::Background(), "Выбор узла", "dead"));
  EXPECT_EQ(core_->ApiJson("/proxies")["proxies"]["Выбор узла"]["now"], "dead");

  Status missing = SelectProxyWithContext(Context::Background(), "no/such group", "fast");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "не удалось вызвать API ядра: PUT /proxies/no%2Fsuch%20group -> HTTP 404");
}

// Nothing thrown leaves the client: a name that is not UTF-8 goes out with
// U+FFFD in place of its bad bytes (the core knows no such node), and what
// a stream's reader throws ends that stream as an error.
TEST_F(ControllerClient, NothingThrownLeavesTheClient) {
  Status node = SelectProxyWithContext(Context::Background(), "Выбор узла", "fast\xff");
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().Text(), "не удалось вызвать API ядра: PUT /proxies/" +
                                     PathEscape("Выбор узла") + " -> HTTP 400");
  EXPECT_EQ(core_->ApiJson("/proxies")["proxies"]["Выбор узла"]["now"], "fast");

  auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);  // bounds a failing test only
  Status st = StreamJSON(ctx, "/traffic", 20s, [](const json&) -> void {
    throw std::runtime_error("the reader gave up");
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().ends_with(": reading stopped: the reader gave up"))
      << st.error().Text();
}

TEST_F(ControllerClient, DelayTests) {
  OriginServer origin;
  std::string url = origin.Url("/generate_204");
  Result<int> direct = GetProxyDelay(Context::Background(), "DIRECT", url, 5000);
  ASSERT_TRUE(direct) << direct.error().Text();
  EXPECT_GT(*direct, 0);

  Result<int> fast = GetProxyDelay(Context::Background(), "fast", url, 0);
  ASSERT_TRUE(fast) << fast.error().Text();
  EXPECT_EQ(*fast, 42);

  Result<int> dead = GetProxyDelay(Context::Background(), "dead", url, 300);
  ASSERT_FALSE(dead);
  EXPECT_TRUE(dead.error().Text().starts_with("mihomo delay failed: HTTP 504: "))
      << dead.error().Text();

  Result<int> unknown = GetProxyDelay(Context::Background(), "nobody", url, 300);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Text().starts_with("mihomo delay failed: HTTP 404: "))
      << unknown.error().Text();
}

// A stand-in controller for answers devcore never gives: GET
// /proxies/<i>/delay answers with bodies[i] (status 200), and
// /proxies/endless/delay with an error page that never ends.
class FakeDelayController {
 public:
  explicit FakeDelayController(std::vector<std::string> bodies)
      : bodies_(std::move(bodies)),
        server_({{R"(/proxies/(\d+)/delay)",
                  [this](const httplib::Request& req, httplib::Response& res) {
                    res.set_content(bodies_.at(std::stoul(req.matches[1])), "application/json");
                  }},
                 {"/proxies/endless/delay", [](const httplib::Request&, httplib::Response& res) {
                    res.status = 500;
                    res.set_chunked_content_provider("text/plain",
                                                     [](std::size_t, httplib::DataSink& sink) {
                                                       static const std::string line(1024, 'x');
                                                       return sink.write(line.data(), line.size());
                                                     });
                  }}}) {
    UpdateAPIBaseURL(hostPort(server_.Port()));
  }

 private:
  std::vector<std::string> bodies_;
  OriginServer server_;
};

// Only whole milliseconds in 1..65535 are a delay: a fraction, a float
// form or a value an int cannot hold is refused, not converted.
TEST(ControllerClientDelay, OnlyAWholeNumberUpTo65535IsADelay) {
  TempDir data;
  SetDataDir(data.path());
  struct Case {
    std::string body;
    int want;  // 0: "invalid delay format"
  };
  const std::vector<Case> cases = {
      {R"({"delay": 42})", 42},
      {R"({"delay": 1})", 1},
      {R"({"delay": 65535})", 65535},
      {R"({"delay": 0.5})", 0},
      {R"({"delay": 42.0})", 0},
      {R"({"delay": 1e10})", 0},
      {R"({"delay": 4294967295})", 0},
      {R"({"delay": 18446744073709551615})", 0},
      {R"({"delay": 65536})", 0},
      {R"({"delay": 0})", 0},
      {R"({"delay": -1})", 0},
      {R"({"delay": -9223372036854775808})", 0},
      {R"({"delay": "42"})", 0},
      {R"({"delay": null})", 0},
      {R"({})", 0},
  };
  std::vector<std::string> bodies;
  for (const Case& c : cases) bodies.push_back(c.body);
  FakeDelayController controller(bodies);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].body);
    Result<int> got = GetProxyDelay(Context::Background(), std::to_string(i), "", 1000);
    if (cases[i].want == 0) {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().Text(), "invalid delay format");
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, cases[i].want);
    }
  }
}

// Of an error page only the first 4096 bytes are read, however long it is.
TEST(ControllerClientDelay, AnEndlessErrorPageIsCutAt4096Bytes) {
  TempDir data;
  SetDataDir(data.path());
  FakeDelayController controller({});
  // Only bounds the test should the limit not hold.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  Result<int> got = GetProxyDelay(ctx, "endless", "", 1000);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "mihomo delay failed: HTTP 500: " + std::string(4096, 'x'));
}

TEST_F(ControllerClient, DelayTestEndsWithItsContext) {
  BlackHole hole;  // the test page never answers
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  auto started = std::chrono::steady_clock::now();
  Result<int> r = GetProxyDelay(ctx, "DIRECT", "http://" + hostPort(hole.Port()) + "/", 20000);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("deadline exceeded"), std::string::npos) << r.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(ControllerClient, ConnectionsAreListedAndClosed) {
  Result<std::string> raw = GetConnectionsRaw();
  ASSERT_TRUE(raw) << raw.error().Text();
  json j = json::parse(*raw);
  EXPECT_TRUE(j.contains("downloadTotal"));

  // A connection held open through the proxy port shows up and can be closed.
  OriginServer origin;
  std::thread slow([&] {
    test::RequestOptions o;
    o.proxy = core_->HttpProxy();
    test::Fetch(origin.Url("/slow?ms=3000"), o);
  });
  std::string id;
  ASSERT_TRUE(test::Eventually([&] {
    json c = json::parse(GetConnectionsRaw().value_or("{}"));
    if (!c["connections"].is_array() || c["connections"].empty()) return false;
    id = c["connections"][0]["id"];
    return true;
  }));
  EXPECT_TRUE(CloseConnection(id));
  slow.join();
}

TEST_F(ControllerClient, GenericRequestsAndReads) {
  ASSERT_TRUE(doKernelRequest(Context::Background(), "PATCH", "/configs", json{{"mode", "global"}},
                              {200, 204}));
  Result<json> configs = doKernelGetWithContext(Context::Background(), "/configs");
  ASSERT_TRUE(configs);
  EXPECT_EQ((*configs)["mode"], "global");

  Status bad =
      doKernelRequest(Context::Background(), "PATCH", "/configs", json{{"mode", 5}}, {204});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "не удалось вызвать API ядра: PATCH /configs -> HTTP 400");

  Result<json> missing = doKernelGetWithContext(Context::Background(), "/nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "/nothing failed: HTTP 404");

  EXPECT_TRUE(doKernelRequest(Context::Background(), "PUT", "/configs?force=true",
                              json{{"path", ""}, {"payload", ""}}, {200, 204}));
  EXPECT_TRUE(doKernelRequest(Context::Background(), "DELETE", "/connections", json(), {200, 204}));
}

TEST_F(ControllerClient, FakeIPFlushFollowsTheDNSSetting) {
  EXPECT_TRUE(FlushFakeIP());  // the default DNS setting is fake-ip

  json dns = {{"enhancedMode", "redir-host"}};
  ASSERT_TRUE(SaveSetting("dns", dns));
  Status st = FlushFakeIP();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "текущий режим: redir-host; сброс кэша поддерживается только в режиме Fake-IP");
}

TEST_F(ControllerClient, TheSecretGoesOnlyToTheController) {
  EXPECT_EQ(AuthorizedHeaders(APIURL("/x"), {}),
            std::vector<std::string>{"Authorization: Bearer " + APISecret()});
  std::string upper = APIURL("/x");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper.replace(0, 7, "http://");
  EXPECT_EQ(AuthorizedHeaders(upper, {}).size(), 1u) << "the host matches ignoring case";
  EXPECT_TRUE(AuthorizedHeaders("http://127.0.0.1:1/x", {}).empty());
  EXPECT_TRUE(AuthorizedHeaders("http://other.example/x", {}).empty());
  EXPECT_EQ(AuthorizedHeaders(APIURL("/x"), {"authorization: Basic Zm9v"}),
            std::vector<std::string>{"authorization: Basic Zm9v"});

  // A core with another secret refuses the client.
  auto other = Devcore::Start("", {.secret = "different", .mixedPort = false, .env = {}});
  ASSERT_TRUE(other);
  UpdateAPIBaseURL(hostPort(other->ApiPort()));
  Result<json> refused = doKernelGetWithContext(Context::Background(), "/configs");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "/configs failed: HTTP 401");
}

TEST_F(ControllerClient, TrafficStreamDeliversObjectsAndEndsOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> got{0};
  std::atomic<bool> shaped{true};
  Status result;
  std::thread reader([&, ctx = ctx] {
    result = StreamJSON(ctx, "/traffic", 10s, [&](const json& j) {
      if (!j.contains("up") || !j.contains("down")) shaped = false;
      ++got;
    });
  });
  bool delivered = test::Eventually([&] { return got >= 2; }, 10s);
  auto cancelled = std::chrono::steady_clock::now();
  cancel();
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 2s);
  EXPECT_TRUE(delivered);
  EXPECT_TRUE(shaped);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().Text().find("context canceled"), std::string::npos);
}

TEST_F(ControllerClient, SilentStreamIsReportedAsStalled) {
  // Nothing is logged at level "error" while the core is idle.
  Status st = StreamJSON(Context::Background(), "/logs?level=error", 500ms, [](const json&) {});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("stalled"), std::string::npos) << st.error().Text();
  EXPECT_NE(st.error().Text().find("timeout"), std::string::npos);
  EXPECT_TRUE(IsError(st.error(), net::ErrStreamStalled));
}

TEST_F(ControllerClient, LogStreamDeliversEntriesAsTheyHappen) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::mutex mu;
  std::vector<json> entries;
  std::thread reader([&, ctx = ctx] {
    FetchLogs(ctx, "debug", [&](const json& j) {
      std::lock_guard lock(mu);
      entries.push_back(j);
    });
  });
  auto count = [&] {
    std::lock_guard lock(mu);
    return entries.size();
  };
  // Activity that the core logs: a connection through its proxy port.
  OriginServer origin;
  bool delivered = test::Eventually(
      [&] {
        test::RequestOptions o;
        o.proxy = core_->HttpProxy();
        test::Fetch(origin.Url("/page"), o);
        return count() > 0;
      },
      10s);
  cancel();
  reader.join();
  ASSERT_TRUE(delivered);
  EXPECT_TRUE(entries[0].contains("type"));
  EXPECT_TRUE(entries[0].contains("payload"));
}

// A stand-in controller whose /logs answers the way a case asks, noting
// when each request came.
class FakeLogController {
 public:
  enum class Answer { kEmpty, kNotJSON, kError, kOneEntry, kSilent };

  explicit FakeLogController(Answer answer)
      : answer_(answer),
        server_(
            {{"/logs", [this](const httplib::Request&, httplib::Response& res) { serve(res); }}}) {
    UpdateAPIBaseURL(hostPort(server_.Port()));
  }

  std::vector<std::chrono::steady_clock::time_point> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve(httplib::Response& res) {
    {
      std::lock_guard lock(mu_);
      requests_.push_back(std::chrono::steady_clock::now());
    }
    switch (answer_) {
      case Answer::kEmpty: res.set_content("", "application/json"); break;
      case Answer::kNotJSON: res.set_content("<html>a login page</html>", "text/html"); break;
      case Answer::kError: res.status = 503; break;
      case Answer::kOneEntry:
        res.set_content(R"({"type":"info","payload":"one"})"
                        "\n",
                        "application/json");
        break;
      case Answer::kSilent:
        // Headers and then nothing, until the client goes or the server stops.
        res.set_chunked_content_provider("application/json",
                                         [](std::size_t, httplib::DataSink& sink) {
                                           std::this_thread::sleep_for(20ms);
                                           return sink.is_writable();
                                         });
        break;
    }
  }

  const Answer answer_;
  mutable std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> requests_;
  OriginServer server_;  // last: stopped before what its handlers use goes
};

// A round that gave nothing (an empty or non-JSON 200, an error status)
// waits the retry pause before the next request; a round that delivered
// an entry, or stalled, is followed at once.
TEST(LogStream, OnlyARoundThatGaveNothingWaitsBeforeTheNext) {
  TempDir data;
  SetDataDir(data.path());
  using Answer = FakeLogController::Answer;
  struct Case {
    const char* name;
    Answer answer;
    bool paced;
  };
  const Case cases[] = {
      {"empty 200", Answer::kEmpty, true},
      {"non-JSON 200", Answer::kNotJSON, true},
      {"HTTP 503", Answer::kError, true},
      {"one entry, then the end", Answer::kOneEntry, false},
      {"silent until it stalls", Answer::kSilent, false},
  };
  constexpr auto kPause = 300ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLogController controller(c.answer);
    // Unpaced cases get a pause they could never sit out within the test.
    // Only the silent stream may stall: on a busy machine an answer can
    // take longer than a short limit, and a stall is reopened at once.
    LogStreamPacing pacing{.stallLimit = c.answer == Answer::kSilent ? 200ms : 1h,
                           .retryPause = c.paced ? kPause : 1h};
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread reader([&, ctx = ctx] {
      FetchLogs(
          ctx, "info", [](const json&) {}, pacing);
    });
    bool three = test::Eventually([&] { return controller.Requests().size() >= 3; }, 20s);
    cancel();
    reader.join();
    ASSERT_TRUE(three);
    if (!c.paced) continue;
    std::vector<std::chrono::steady_clock::time_point> at = controller.Requests();
    for (std::size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], kPause);
  }
}

TEST(ControllerClientFailures, CarryTheWordsTheSupervisorMatches) {
  TempDir data;
  SetDataDir(data.path());

  UpdateAPIBaseURL(hostPort(FreePort()));
  Result<json> refused = doKernelGetWithContext(Context::Background(), "/configs");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("connection refused"), std::string::npos)
      << refused.error().Text();

  BlackHole hole;
  UpdateAPIBaseURL(hostPort(hole.Port()));
  Result<json> silent = doKernelGetWithContext(Context::Background(), "/configs");
  ASSERT_FALSE(silent);
  EXPECT_NE(silent.error().Text().find("deadline exceeded"), std::string::npos)
      << silent.error().Text();

  OriginServer foreign;  // an HTTP server that is not a core
  UpdateAPIBaseURL(hostPort(foreign.Port()));
  Result<json> other = doKernelGetWithContext(Context::Background(), "/configs");
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().Text().find("HTTP "), std::string::npos) << other.error().Text();
  // An error without a body of its own is told by its status line.
  Result<int> delay = GetProxyDelay(Context::Background(), "fast", "", 1000);
  ASSERT_FALSE(delay);
  EXPECT_EQ(delay.error().Text(), "mihomo delay failed: HTTP 404: 404 Not Found");
}

TEST(Escaping, PathSegmentsAndQueryValues) {
  struct Case {
    std::string in, path, query;
  };
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"a b/c?d", "a%20b%2Fc%3Fd", "a+b%2Fc%3Fd"},
      {"Узел", "%D0%A3%D0%B7%D0%B5%D0%BB", "%D0%A3%D0%B7%D0%B5%D0%BB"},
      {"http://x/y?z=1&w", "http:%2F%2Fx%2Fy%3Fz=1&w", "http%3A%2F%2Fx%2Fy%3Fz%3D1%26w"},
      {"%", "%25", "%25"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
  }
}

}  // namespace
}  // namespace tev::clash
