/*
 * Talks to the program's bridge over HTTP on 127.0.0.1. BridgeSession::Open follows the start URL
 * once and keeps its cookie, which Call sends with each JSON POST, returning "result" or failing
 * on "error". EventStream's constructor starts a thread that holds GET /api/events open and passes
 * each chunk to take, which cuts it into events under mu_ and wakes the waiters on cv_. The
 * destructor sets closing_ before stopping the client, so the chunk callback returns false and
 * read marks the stream ended.
 */
#include "bridge_client.h"

#include <charconv>

#include <httplib.h>

#include "base/format.h"

namespace tev::test {
namespace {

constexpr std::string_view kOriginPrefix = "http://127.0.0.1:";

httplib::Headers cookieHeader(const std::string& cookie) { return {{"Cookie", cookie}}; }

// The "name: value" field of one event block, or nothing.
std::optional<std::string_view> field(std::string_view block, std::string_view name) {
  // Scans line by line, and a last line without '\n' still counts. For "event: x\ndata: [1]\n" and
  // name "data" it returns "[1]". A longer name such as "eventx" does not match "event".
  for (std::size_t at = 0; at < block.size();) {
    std::size_t end = block.find('\n', at);
    std::string_view line = block.substr(at, end - at);
    at = end == std::string_view::npos ? block.size() : end + 1;
    if (line.starts_with(name) && line.substr(name.size()).starts_with(": ")) {
      return line.substr(name.size() + 2);
    }
  }
  return std::nullopt;
}

}  // namespace

Result<BridgeSession> BridgeSession::Open(const std::string& startUrl) {
  if (!startUrl.starts_with(kOriginPrefix)) return Fail("not a start URL: " + startUrl);
  std::string_view rest = std::string_view(startUrl).substr(kOriginPrefix.size());
  int port = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
  if (ec != std::errc()) return Fail("no port in " + startUrl);
  std::string path(end, rest.data() + rest.size());

  httplib::Client client("127.0.0.1", port);
  httplib::Result res = client.Get(path);
  if (!res) return Fail("the start URL got no answer: " + httplib::to_string(res.error()));
  std::string set = res->get_header_value("Set-Cookie");
  // The redirect is not followed, because only the 303 carries the cookie.
  if (res->status != 303 || set.empty()) {
    return Fail(Errorf("the start URL answered %d without a cookie", res->status));
  }
  // Keeps only the "name=value" part: "sid=abc; Path=/" becomes "sid=abc".
  return BridgeSession(port, set.substr(0, set.find(';')));
}

Result<nlohmann::json> BridgeSession::Call(std::string_view method,
                                           const nlohmann::json& args) const {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(std::chrono::seconds(30));
  httplib::Result res = client.Post("/api/call/" + std::string(method), cookieHeader(cookie_),
                                    args.dump(), "application/json");
  if (!res) return Fail(Errorf("%s: no answer: %s", method, httplib::to_string(res.error())));
  // Bad JSON parses to a discarded value without throwing, which the is_object test then rejects.
  nlohmann::json body = nlohmann::json::parse(res->body, nullptr, false);
  if (res->status != 200 || !body.is_object()) {
    return Fail(Errorf("%s: answered %d: %s", method, res->status, res->body));
  }
  if (body.contains("error")) return Fail(Errorf("%s: %s", method, body["error"].dump()));
  return body["result"];
}

EventStream::EventStream(const BridgeSession& session)
    : client_(std::make_unique<httplib::Client>("127.0.0.1", session.Port())) {
  // Quiet streams get a ping every 15 s; the destructor cuts the wait short.
  client_->set_read_timeout(std::chrono::seconds(60));
  // reader_ is declared last, so every member the thread uses is built before it starts.
  reader_ = std::thread([this, cookie = session.Cookie()] { read(cookie); });
}

EventStream::~EventStream() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  // Without stop, join could wait out the 60 s read timeout on a quiet stream.
  client_->stop();
  reader_.join();
}

void EventStream::read(const std::string& cookie) {
  client_->Get("/api/events", cookieHeader(cookie), [this](const char* data, std::size_t size) {
    take(std::string_view(data, size));
    std::lock_guard lock(mu_);
    return !closing_;
  });
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

void EventStream::take(std::string_view chunk) {
  std::lock_guard lock(mu_);
  pending_ += chunk;
  for (std::size_t end; (end = pending_.find("\n\n")) != std::string::npos;) {
    // The block keeps one '\n' so its last line still ends with a newline, as the ": connected\n"
    // test needs. The erase then drops both separators.
    std::string block = pending_.substr(0, end + 1);
    pending_.erase(0, end + 2);
    if (block.find(": connected\n") != std::string::npos) connected_ = true;
    std::optional<std::string_view> name = field(block, "event");
    std::optional<std::string_view> data = field(block, "data");
    if (name && data)
      events_.push_back({std::string(*name), nlohmann::json::parse(*data, nullptr, false)});
  }
  cv_.notify_all();
}

bool EventStream::WaitConnected(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // When the stream ends without the greeting, the wait returns true but connected_ is false.
  return cv_.wait_for(lock, timeout, [&] { return connected_ || ended_; }) && connected_;
}

std::optional<std::pair<std::size_t, EventStream::Event>> EventStream::WaitFor(
    std::string_view name, std::size_t from, std::chrono::milliseconds timeout,
    const Match& match) {
  std::unique_lock lock(mu_);
  std::optional<std::pair<std::size_t, Event>> found;
  cv_.wait_for(lock, timeout, [&] {
    // Advancing `from` in the predicate means each wake-up scans only the events added since the
    // last check.
    for (; from < events_.size(); ++from) {
      const Event& e = events_[from];
      if (e.name == name && (!match || match(e.args))) {
        found.emplace(from, e);
        return true;
      }
    }
    // If the stream has ended, this stops the wait with `found` still empty.
    return ended_;
  });
  return found;
}

std::vector<EventStream::Event> EventStream::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

bool EventStream::WaitEnded(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return ended_; });
}

}  // namespace tev::test
