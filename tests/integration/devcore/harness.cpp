/*
 * Test harness for the devcore integration tests: HTTP requests through libcurl, devcore child
 * processes, local servers and raw socket reads. Fetch runs one request and FetchAll runs many at
 * once; both build an Easy that owns the curl handle and fills an HttpReply through the header and
 * body callbacks. RunDevcoreAll starts one-shot command lines and collects their exit codes and
 * output. Devcore::Start writes a configuration, starts a long-running instance, and reads its API
 * port from stdout. OriginServer and BlackHole serve or hold loopback connections, and RawConn
 * reads a socket into a growing buffer. Every public entry point calls initOnce before touching
 * net, curl or sodium.
 */
#include "harness.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>

#include <mutex>
#include <regex>

#include "support/local_server.h"

namespace tev::test {
namespace {

namespace net = devcore::net;

void initOnce() {
  static std::once_flag once;
  // call_once lets tests running on several threads share a single initialization. A failed
  // sodium_init aborts the process, because Base64 depends on it.
  std::call_once(once, [] {
    net::Init();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (sodium_init() < 0) std::abort();
  });
}

// curl may call this several times for one body, so chunks are appended. Returning anything other
// than size * n makes curl abort the transfer.
size_t onBody(char* p, size_t size, size_t n, void* user) {
  static_cast<HttpReply*>(user)->body.append(p, size * n);
  return size * n;
}

// Lines without a colon are skipped, such as the status line and the blank line that ends the
// headers. "Content-Type: application/json\r\n" is stored as "content-type" mapped to
// "application/json". A repeated name keeps its last value.
size_t onHeader(char* p, size_t size, size_t n, void* user) {
  std::string line(p, size * n);
  std::size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    static_cast<HttpReply*>(user)->headers[name] = value;
  }
  return size * n;
}

// The reply and a copy of the options live inside the object, so the pointers handed to curl stay
// valid until the transfer ends. Those are the reply for the callbacks and the body text for
// POSTFIELDS, which curl does not copy. The destructor frees the header list and the handle.
struct Easy {
  CURL* h = nullptr;
  curl_slist* headers = nullptr;
  HttpReply reply;
  RequestOptions opts;
  Easy(const std::string& url, const RequestOptions& o) : opts(o) {
    initOnce();
    h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Without NOSIGNAL, curl's timeouts could raise signals in a process that runs transfers on
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // One connection per request: no idle connection keeps a server thread busy.
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, opts.timeoutMs);
    // An empty proxy text disables proxies from the environment too.
    curl_easy_setopt(h, CURLOPT_PROXY, opts.proxy.c_str());
    if (opts.tunnel) curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
    // HEAD needs NOBODY, otherwise curl would wait for a body that never comes.
    if (opts.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (opts.method != "GET") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, opts.method.c_str());
    }
    // sendBody lets an empty body still go out with a zero length, which the API tests rely on to
    // get "Body invalid" for an empty PATCH or PUT.
    if (!opts.body.empty() || opts.sendBody) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, opts.body.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(opts.body.size()));
    }
    for (const auto& hd : opts.headers) headers = curl_slist_append(headers, hd.c_str());
    // An empty "Expect:" stops curl from adding Expect: 100-continue, so bodies are sent at once.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply);
  }
  ~Easy() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
  }
  void finish(CURLcode rc) {
    // The status is read even after a failed transfer, so error and status are filled
    // independently.
    if (rc != CURLE_OK) reply.error = curl_easy_strerror(rc);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  }
};

}  // namespace

std::uint16_t FreePort() {
  initOnce();
  auto s = net::Listen("127.0.0.1", 0);
  // The port comes from a loopback listener bound to port 0. Nothing keeps it reserved afterwards,
  // which is why Devcore::Start retries. 0 means listening failed.
  return s ? s->Local().port : 0;
}

std::string Base64(std::string_view in) {
  initOnce();
  // The encoded length includes the terminating NUL: 3 input bytes give 5, and the resize below
  // trims the result to 4 characters.
  std::string out(sodium_base64_encoded_len(in.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(in.data()),
                    in.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string PathEscape(std::string_view in) {
  initOnce();
  // Every byte outside the unreserved set is percent-encoded, so "a b/c" becomes "a%20b%2Fc". A
  // null result becomes an empty string.
  char* e = curl_easy_escape(nullptr, in.data(), static_cast<int>(in.size()));
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

HttpReply Fetch(const std::string& url, const RequestOptions& o) {
  Easy e(url, o);
  e.finish(curl_easy_perform(e.h));
  return e.reply;
}

// Every Easy is created and added to one multi handle before any transfer starts, so the requests
// run concurrently. Each finished message is matched back to its Easy by handle, and the loop
// waits up to 100 ms for activity between rounds. Replies come back in request order. The handles
// are removed from the multi handle before the Easy objects are destroyed.
std::vector<HttpReply> FetchAll(const std::vector<std::pair<std::string, RequestOptions>>& reqs) {
  initOnce();
  CURLM* multi = curl_multi_init();
  std::vector<std::unique_ptr<Easy>> easies;
  for (const auto& [url, o] : reqs) {
    easies.push_back(std::make_unique<Easy>(url, o));
    curl_multi_add_handle(multi, easies.back()->h);
  }
  int running = 0;
  do {
    curl_multi_perform(multi, &running);
    int msgs = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &msgs)) {
      if (m->msg != CURLMSG_DONE) continue;
      for (auto& e : easies) {
        if (e->h == m->easy_handle) e->finish(m->data.result);
      }
    }
    if (running) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  } while (running);
  std::vector<HttpReply> out;
  for (auto& e : easies) {
    curl_multi_remove_handle(multi, e->h);
    out.push_back(e->reply);
  }
  easies.clear();
  curl_multi_cleanup(multi);
  return out;
}

const std::string OriginServer::kPage = "<html>hello from the origin server</html>\n";

OriginServer::OriginServer(const Routes& extra) : server_(std::make_unique<LocalServer>()) {
  initOnce();
  httplib::Server& svr = server_->Http();
  // Every kept-alive connection holds a server thread.
  svr.new_task_queue = [] { return new httplib::ThreadPool(256); };
  svr.set_keep_alive_max_count(100000);
  auto gen204 = [](const httplib::Request&, httplib::Response& res) { res.status = 204; };
  svr.Get("/generate_204", gen204);
  svr.Get("/page", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kPage, "text/html");
  });
  // n bytes cycling through a to z, so n = 28 gives the alphabet followed by "ab".
  svr.Get("/bytes", [](const httplib::Request& req, httplib::Response& res) {
    std::size_t n = std::stoul(req.get_param_value("n"));
    std::string body(n, 'x');
    for (std::size_t i = 0; i < n; ++i) body[i] = static_cast<char>('a' + i % 26);
    res.set_content(body, "application/octet-stream");
  });
  svr.Get("/slow", [](const httplib::Request& req, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(req.get_param_value("ms"))));
    res.set_content("slow", "text/plain");
  });
  // 64 KiB blocks are sent until a write fails. The status can be chosen with ?status=.
  svr.Get("/endless", [](const httplib::Request& req, httplib::Response& res) {
    res.status = req.has_param("status") ? std::stoi(req.get_param_value("status")) : 200;
    res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
      static const std::string block(64 * 1024, 'e');
      return sink.write(block.data(), block.size());  // false once the client has gone
    });
  });
  // The client's source port lets tests see which connection a request used. /slow-port gives the
  // same answer after 500 ms.
  svr.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.remote_port), "text/plain");
  });
  svr.Get("/slow-port", [](const httplib::Request& req, httplib::Response& res) {
    std::this_thread::sleep_for(500ms);
    res.set_content(std::to_string(req.remote_port), "text/plain");
  });
  // Extra routes are registered after the built-in ones.
  for (const auto& [pattern, handler] : extra) svr.Get(pattern, handler);
  server_->Start();
}

OriginServer::~OriginServer() = default;

std::uint16_t OriginServer::Port() const { return static_cast<std::uint16_t>(server_->Port()); }

std::string OriginServer::Url(const std::string& path) const { return server_->Url(path); }

// Only a listener is opened here; the shown code never accepts from it. port_ is set only when
// listening succeeds.
BlackHole::BlackHole() {
  initOnce();
  auto s = net::Listen("127.0.0.1", 0);
  if (s) {
    sock_ = std::move(*s);
    port_ = sock_.Local().port;
  }
}

std::vector<RunResult> RunDevcoreAll(const std::vector<DevcoreRun>& runs,
                                     std::chrono::milliseconds timeout) {
  std::vector<std::unique_ptr<ChildProcess>> children;
  std::vector<RunResult> results(runs.size());
  // A child that cannot be started leaves the error text in err and is skipped in the waiting loop
  // below.
  for (std::size_t i = 0; i < runs.size(); ++i) {
    std::vector<std::string> argv = {TEV_DEVCORE_BIN};
    argv.insert(argv.end(), runs[i].args.begin(), runs[i].args.end());
    auto child = ChildProcess::Start({.argv = argv, .env = runs[i].env, .cwd = {}});
    if (!child) results[i].err = child.error().Text();
    children.push_back(child ? std::move(*child) : nullptr);
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (!children[i]) continue;
    results[i].code = children[i]->Wait(timeout);
    // A result that tests false after the wait leads to a kill and a second wait of up to 10 s, so
    // the child is reaped before its output is read.
    if (!results[i].code) {
      children[i]->Kill();
      children[i]->Wait(10s);
    }
    results[i].out = children[i]->Stdout();
    results[i].err = children[i]->Stderr();
  }
  return results;
}

RunResult RunDevcore(const std::vector<std::string>& args,
                     const std::vector<std::pair<std::string, std::string>>& env,
                     std::chrono::milliseconds timeout) {
  return RunDevcoreAll({{args, env}}, timeout).front();
}

std::string Devcore::header(const std::string&) const {
  std::string h;
  if (mixedPort_) h += "mixed-port: " + std::to_string(mixedPort_) + "\n";
  h += "external-controller: 127.0.0.1:0\n";
  if (!secret_.empty()) h += "secret: \"" + secret_ + "\"\n";
  h += "log-level: debug\n";
  return h;
}

void Devcore::RewriteConfig(const std::string& body) const {
  WriteText(ConfigPath(), header(body) + body);
}

// Each attempt creates a fresh Devcore, takes a new mixed port, writes the configuration and
// starts the process. It then waits up to 20 s for the startup message and parses the API port
// from stdout. Only output containing "address already in use" leads to another attempt; any other
// failure records a test failure and returns null.
std::unique_ptr<Devcore> Devcore::Start(const std::string& body, const Options& opts) {
  initOnce();
  // A free port can be taken by someone else before devcore binds it; try again then.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::unique_ptr<Devcore> d(new Devcore());
    d->secret_ = opts.secret;
    d->mixedPort_ = opts.mixedPort ? FreePort() : 0;
    d->RewriteConfig(body);
    auto child = ChildProcess::Start(
        {.argv = {TEV_DEVCORE_BIN, "-d", d->Home().string(), "-f", d->ConfigPath().string()},
         .env = opts.env,
         .cwd = {}});
    if (!child) {
      ADD_FAILURE() << child.error().Text();
      return nullptr;
    }
    d->proc_ = std::move(*child);
    if (d->proc_->WaitForOutput("Initial configuration complete", 20s)) {
      std::smatch m;
      std::string out = d->proc_->Stdout();
      if (std::regex_search(out, m,
                            std::regex(R"(RESTful API listening at: 127\.0\.0\.1:(\d+))"))) {
        d->apiPort_ = static_cast<std::uint16_t>(std::stoi(m[1]));
        return d;
      }
    }
    if (d->proc_->Stdout().find("address already in use") == std::string::npos) {
      ADD_FAILURE() << "devcore did not start:\n" << d->proc_->Stdout() << d->proc_->Stderr();
      return nullptr;
    }
  }
  ADD_FAILURE() << "devcore found no free port";
  return nullptr;
}

HttpReply Devcore::Api(const std::string& method, const std::string& path, const std::string& body,
                       std::optional<std::string> auth) const {
  RequestOptions o;
  o.method = method;
  if (method != "GET") o.body = body;  // a body would turn curl's GET into a POST
  // PUT, PATCH and POST always send a body, even an empty one.
  o.sendBody = method == "PUT" || method == "PATCH" || method == "POST";
  // Without auth, "Bearer " and the secret are sent, even when the secret is empty. A given auth
  // value is sent verbatim after "Authorization: ".
  o.headers.push_back("Authorization: " + auth.value_or("Bearer " + secret_));
  return Fetch(ApiBase() + path, o);
}

int Devcore::ThreadCount() const {
#ifdef __linux__
  std::error_code ec;
  int n = 0;
  // Each entry under /proc/<pid>/task is one thread. The error_code overloads turn a vanished
  // process into -1 instead of an exception.
  for (auto it = std::filesystem::directory_iterator(
           "/proc/" + std::to_string(proc_->Pid()) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
#else
  return -1;
#endif
}

RawConn::RawConn(std::uint16_t port) {
  initOnce();
  // On a failed dial, sock_ stays default-constructed and later reads find it unusable.
  auto s = net::Dial("127.0.0.1", port, std::chrono::steady_clock::now() + 5s);
  if (s) sock_ = std::move(*s);
}

bool RawConn::Send(std::string_view data) {
  return sock_.WriteAll(data, std::chrono::steady_clock::now() + 5s).has_value();
}

// Reads until the deadline, end of stream or an error. A timeout ends the call but leaves the
// connection open. End of stream or any other error sets closed_, so later calls return at once.
// The return value holds only this call's bytes, while buf_ keeps everything read so far.
std::string RawConn::ReadFor(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  std::string got;
  char buf[8192];
  while (!closed_) {
    auto n = sock_.Read(buf, sizeof buf, deadline);
    if (!n) {
      if (!tev::IsError(n.error(), net::ErrTimeout)) closed_ = true;  // reset or failed
      break;
    }
    if (*n == 0) {
      closed_ = true;
      break;
    }
    got.append(buf, *n);
  }
  buf_ += got;
  return got;
}

std::string RawConn::ReadUntil(std::string_view needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Reads in steps of at most 50 ms, so the needle, a close or the deadline each end the loop
  // quickly. The whole buffer is returned, including bytes from earlier calls.
  while (buf_.find(needle) == std::string::npos && !closed_ &&
         std::chrono::steady_clock::now() < deadline) {
    ReadFor(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::min<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(),
                                                      50ms)));
  }
  return buf_;
}

std::string RawConn::ReadAtLeast(std::size_t n, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (buf_.size() < n && !closed_ && std::chrono::steady_clock::now() < deadline) ReadFor(50ms);
  return buf_;
}

bool RawConn::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!closed_ && std::chrono::steady_clock::now() < deadline) ReadFor(50ms);
  return closed_;
}

}  // namespace tev::test
