// The HTTP client's connection pool against a real HTTP server on
// 127.0.0.1 that answers each request with the client port it came from,
// so connection reuse is visible.
#include "core/clash/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <set>
#include <thread>

#include "harness.h"

namespace tev::clash {
namespace {

using namespace std::chrono_literals;

class PortEcho {
 public:
  PortEcho() {
    // Every kept-alive connection holds a server thread.
    svr_.new_task_queue = [] { return new httplib::ThreadPool(64); };
    svr_.set_keep_alive_max_count(100000);
    svr_.set_keep_alive_timeout(60);
    svr_.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    svr_.Get("/slow-port", [](const httplib::Request& req, httplib::Response& res) {
      std::this_thread::sleep_for(500ms);
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::yield();
  }
  ~PortEcho() {
    svr_.stop();
    thread_.join();
  }
  PortEcho(const PortEcho&) = delete;
  PortEcho& operator=(const PortEcho&) = delete;

  // The client port of one GET through `pool` (nullptr: no pool); empty on
  // failure. "/slow-port" answers after half a second.
  std::string clientPort(ConnectionPool* pool, const std::string& path = "/port") const {
    HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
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

 private:
  httplib::Server svr_;
  std::thread thread_;
  int port_ = 0;
};

TEST(ConnectionPool, PooledRequestsShareAConnectionUntilReset) {
  PortEcho server;
  ConnectionPool pool;
  std::string first = server.clientPort(&pool);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(server.clientPort(&pool), first);

  pool.Reset();
  std::string afterReset = server.clientPort(&pool);
  EXPECT_NE(afterReset, first);
  EXPECT_EQ(server.clientPort(&pool), afterReset);

  // Without a pool every request has a connection of its own.
  EXPECT_NE(server.clientPort(nullptr), server.clientPort(nullptr));
}

// Threads running at once each borrow a connection of their own and give it
// back: every request succeeds, and no more connections are opened than
// requests ever ran at the same time.
TEST(ConnectionPool, ThreadsAtOnceEachBorrowTheirOwnConnection) {
  PortEcho server;
  ConnectionPool pool;
  constexpr int kThreads = 6, kRequests = 25;
  std::mutex mu;
  std::set<std::string> ports;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRequests; ++r) {
        std::string port = server.clientPort(&pool);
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
  PortEcho server;
  ConnectionPool pool;
  std::string running;
  std::thread request([&] { running = server.clientPort(&pool, "/slow-port"); });
  std::this_thread::sleep_for(200ms);  // the request is under way (or the test proves nothing)
  pool.Reset();
  request.join();
  ASSERT_FALSE(running.empty());
  EXPECT_NE(server.clientPort(&pool), running);
}

}  // namespace
}  // namespace tev::clash
