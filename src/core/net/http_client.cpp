#include "core/net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <new>
#include <stop_token>

#include "base/format.h"
#include "base/text.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace tev::net {

namespace {

void closeMulti(void* multi) { curl_multi_cleanup(static_cast<CURLM*>(multi)); }

// curl's global set-up, once and before the first handle, whichever thread
// gets there first.
bool curlReady() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

}  // namespace

ConnectionPool::~ConnectionPool() {
  for (void* m : idle_) closeMulti(m);
}

void ConnectionPool::Reset() {
  std::vector<void*> old;
  {
    std::lock_guard lock(mu_);
    ++generation_;
    old.swap(idle_);
  }
  for (void* m : old) closeMulti(m);
}

void* ConnectionPool::Take(std::uint64_t& generation) {
  {
    std::lock_guard lock(mu_);
    generation = generation_;
    if (!idle_.empty()) {
      void* m = idle_.back();
      idle_.pop_back();
      return m;
    }
  }
  return curl_multi_init();
}

void ConnectionPool::Give(void* multi, std::uint64_t generation) {
  if (!multi) return;
  {
    std::lock_guard lock(mu_);
    if (generation == generation_ && idle_.size() < kMaxIdle) {
      idle_.push_back(multi);
      return;
    }
  }
  closeMulti(multi);
}

namespace {

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What one transfer needs while it runs.
struct Transfer {
  Transfer(const HttpRequest& r, CURL* e) : req(&r), easy(e) {}
  const HttpRequest* req;
  CURL* easy;
  HttpResponse resp;
  bool stoppedByReader = false;
  std::string readerError;  // what the reader threw, which curl's C code must not see
  bool tooLarge = false;    // the body passed req->maxBody
  bool dialled = false;     // a socket of the request's address family was opened
  bool gotHeader = false;   // a header line of an answer arrived
  bool headOut = false;     // onHeaders was called
  bool headerTimedOut = false;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastData = started;
  char errorBuf[CURL_ERROR_SIZE] = {};
};

// Keeps the last status line ("HTTP/1.1 503 Service Unavailable") and the
// fields after it: after an interim "100 Continue" or a followed redirect
// the next answer's replace them.
std::size_t receiveHeader(char* data, std::size_t size, std::size_t n, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  t->gotHeader = true;
  std::string_view line(data, size * n);
  try {
    if (line.starts_with("HTTP/")) {
      std::size_t space = line.find(' ');
      t->resp.statusLine.clear();
      t->resp.headers.clear();
      if (space != std::string_view::npos) t->resp.statusLine = TrimSpace(line.substr(space + 1));
    } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      t->resp.headers.emplace_back(TrimSpace(line.substr(0, colon)),
                                   TrimSpace(line.substr(colon + 1)));
    }
  } catch (const std::bad_alloc&) {
    return 0;  // curl ends the transfer with a write error
  }
  return size * n;
}

// Appends to the body up to the request's limit; past it, ends the
// transfer (curl takes a short count as a write error).
std::size_t keep(Transfer& t, std::string_view chunk) {
  std::size_t room = t.req->maxBody - std::min(t.req->maxBody, t.resp.body.size());
  if (chunk.size() <= room) {
    t.resp.body.append(chunk);
    return chunk.size();
  }
  if (t.req->truncateBody) {
    t.resp.body.append(chunk.substr(0, room));
    t.resp.truncated = true;
  } else {
    t.tooLarge = true;
  }
  return 0;
}

bool handOver(Transfer& t, std::string_view chunk) {
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  return t.req->onData(status, chunk);
}

// Called from curl's C code: nothing may be thrown through it. What the
// reader throws (or a failed allocation) ends the transfer as an error.
std::size_t receive(char* data, std::size_t size, std::size_t n, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  t->lastData = std::chrono::steady_clock::now();
  try {
    if (t->req->onHeaders && !t->headOut) {
      t->headOut = true;
      HttpResponse head;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &head.status);
      head.statusLine = t->resp.statusLine;
      head.headers = t->resp.headers;
      if (!t->req->onHeaders(head)) {
        t->stoppedByReader = true;
        return 0;
      }
    }
    if (!t->req->onData) return keep(*t, std::string_view(data, len));
    if (handOver(*t, std::string_view(data, len))) return len;
  } catch (const std::exception& e) {
    t->readerError = e.what();
  } catch (...) {
    t->readerError = "unknown exception";
  }
  t->stoppedByReader = true;
  return 0;  // curl ends the transfer with a write error
}

// Opens the request's sockets of its address family only. CURLOPT_IPRESOLVE
// filters what a name resolves to; some curl versions dial an address
// literal in the URL whatever its family.
curl_socket_t openSocket(void* user, curlsocktype, curl_sockaddr* addr) noexcept {
  auto* t = static_cast<Transfer*>(user);
  int want = t->req->family == AddressFamily::IPv4 ? AF_INET : AF_INET6;
  if (addr->family != want) return CURL_SOCKET_BAD;
  t->dialled = true;
  int type = addr->socktype;
#ifdef SOCK_CLOEXEC
  type |= SOCK_CLOEXEC;  // no child process (the core) inherits it
#endif
  return socket(addr->family, type, addr->protocol);
}

// "Get", "Put", ...: the way the core's own client names a request in errors.
std::string opName(std::string_view method) {
  std::string op = ToLowerASCII(method);
  if (!op.empty()) op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

bool isRefused(long osErr) {
#ifdef _WIN32
  return osErr == WSAECONNREFUSED;
#else
  return osErr == ECONNREFUSED;
#endif
}

bool isReset(long osErr) {
#ifdef _WIN32
  return osErr == WSAECONNRESET;
#else
  return osErr == ECONNRESET;
#endif
}

// The cause of a failed transfer in the words callers match on:
// "connection refused", "connection reset", "deadline exceeded", "EOF".
std::string failureText(CURL* easy, CURLcode rc, const Transfer& t) {
  long osErr = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErr);
  if (rc == CURLE_COULDNT_CONNECT && t.req->family != AddressFamily::Any && !t.dialled) {
    return t.req->family == AddressFamily::IPv4 ? "connect: no IPv4 address to connect to"
                                                : "connect: no IPv6 address to connect to";
  }
  if (rc == CURLE_COULDNT_CONNECT && isRefused(osErr)) return "connect: connection refused";
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    return "context deadline exceeded (Client.Timeout exceeded while awaiting response)";
  }
  if ((rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR) && isReset(osErr)) {
    return "read: connection reset by peer";
  }
  if (rc == CURLE_GOT_NOTHING || rc == CURLE_PARTIAL_FILE) return "EOF";
  return t.errorBuf[0] != '\0' ? std::string(t.errorBuf) : curl_easy_strerror(rc);
}

using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using ListPtr = std::unique_ptr<curl_slist, ListDeleter>;

Result<ListPtr> headerList(const std::vector<std::string>& headers) {
  ListPtr list;
  for (const std::string& h : headers) {
    curl_slist* grown = curl_slist_append(list.get(), h.c_str());
    if (!grown) return Fail("curl: out of memory");
    (void)list.release();
    list.reset(grown);
  }
  return list;
}

void configure(CURL* c, const HttpRequest& req, curl_slist* headers, Transfer& t) {
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 15L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 15L);
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (req.maxRedirects > 0) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, req.maxRedirects);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  if (!req.range.empty()) curl_easy_setopt(c, CURLOPT_RANGE, req.range.c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!req.caFile.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, req.caFile.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &receive);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &receiveHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t.errorBuf);
  if (!req.proxy.empty()) {
    curl_easy_setopt(c, CURLOPT_PROXY, req.proxy.c_str());
  } else if (req.noProxy) {
    curl_easy_setopt(c, CURLOPT_PROXY, "");
  }
  long resolve = CURL_IPRESOLVE_WHATEVER;
  if (req.family == AddressFamily::IPv4) resolve = CURL_IPRESOLVE_V4;
  if (req.family == AddressFamily::IPv6) resolve = CURL_IPRESOLVE_V6;
  curl_easy_setopt(c, CURLOPT_IPRESOLVE, resolve);
  if (req.family != AddressFamily::Any) {
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
  }
}

// A multi handle for one transfer: the pool's, or one of its own that is
// closed afterwards (and its connection with it).
class MultiLease {
 public:
  explicit MultiLease(ConnectionPool* pool) : pool_(pool) {
    multi_ = pool ? static_cast<CURLM*>(pool->Take(generation_)) : curl_multi_init();
  }
  ~MultiLease() {
    if (pool_) {
      pool_->Give(multi_, generation_);
    } else if (multi_) {
      curl_multi_cleanup(multi_);
    }
  }
  MultiLease(const MultiLease&) = delete;
  MultiLease& operator=(const MultiLease&) = delete;
  CURLM* get() const { return multi_; }

 private:
  ConnectionPool* pool_;
  CURLM* multi_ = nullptr;
  std::uint64_t generation_ = 0;
};

// The request went out (curl's pre-transfer point) longer ago than the
// request's responseHeaderTimeout, and no answer has begun.
bool headerOverdue(CURL* easy, const Transfer& t) {
  curl_off_t sentAt = 0;  // microseconds after the transfer began
  if (curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &sentAt) != CURLE_OK || sentAt <= 0) {
    return false;
  }
  auto deadline = t.started + std::chrono::microseconds(sentAt) + t.req->responseHeaderTimeout;
  return std::chrono::steady_clock::now() >= deadline;
}

// One request made ready for curl.
struct Prepared {
  EasyPtr easy;
  ListPtr headers;
  std::unique_ptr<Transfer> t;
  bool stalled = false;
};

Result<Prepared> prepare(const HttpRequest& req) {
  if (!curlReady()) return Fail("curl: initialisation failed");
  Prepared p;
  p.easy.reset(curl_easy_init());
  if (!p.easy) return Fail("curl: initialisation failed");
  Result<ListPtr> headers = headerList(req.headers);
  if (!headers) return Fail(headers.error());
  p.headers = std::move(*headers);
  p.t = std::make_unique<Transfer>(req, p.easy.get());
  configure(p.easy.get(), req, p.headers.get(), *p.t);
  return p;
}

// Why a running transfer must end now (its stall or header time limit);
// CURLE_OK while it may go on.
CURLcode overdue(Prepared& p) {
  Transfer& t = *p.t;
  auto idle = std::chrono::steady_clock::now() - t.lastData;
  if (t.req->idleLimit.count() > 0 && idle >= t.req->idleLimit) {
    p.stalled = true;
    return CURLE_OPERATION_TIMEDOUT;
  }
  if (t.req->responseHeaderTimeout.count() > 0 && !t.gotHeader && headerOverdue(p.easy.get(), t)) {
    t.headerTimedOut = true;
    return CURLE_OPERATION_TIMEDOUT;
  }
  return CURLE_OK;
}

// Runs the transfer on a multi handle, so that a cancelled Context wakes it
// at once and a stall is noticed within a second.
CURLcode perform(const Context& ctx, Prepared& p) {
  CURL* easy = p.easy.get();
  MultiLease multi(p.t->req->pool);
  if (!multi.get()) return CURLE_OUT_OF_MEMORY;
  curl_multi_add_handle(multi.get(), easy);
  std::stop_callback wake(ctx.Token(), [m = multi.get()] { curl_multi_wakeup(m); });
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    if (running == 0) {
      int left = 0;
      CURLMsg* msg = curl_multi_info_read(multi.get(), &left);
      result = msg && msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_RECV_ERROR;
      break;
    }
    if (ctx.Done()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if ((result = overdue(p)) != CURLE_OK) break;
    bool waitingForHeaders = p.t->req->responseHeaderTimeout.count() > 0 && !p.t->gotHeader;
    curl_multi_poll(multi.get(), nullptr, 0, waitingForHeaders ? 50 : 1000, nullptr);
  }
  curl_multi_remove_handle(multi.get(), easy);
  return result;
}

// What the request's end means for its caller.
Result<HttpResponse> conclude(const Context& ctx, Prepared& p, CURLcode rc) {
  const HttpRequest& req = *p.t->req;
  Transfer& t = *p.t;
  std::string op = opName(req.method);
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    return Fail(Errorf("%s %q: %w", op, req.url, ctx.Err().value_or(ErrCanceled)));
  }
  if (p.stalled) {
    return Fail(Errorf("%s %q: %w: nothing received for %d ms (timeout)", op, req.url,
                       ErrStreamStalled, req.idleLimit.count()));
  }
  if (t.headerTimedOut) {
    return Fail(Errorf("%s %q: timeout awaiting response headers (%d ms)", op, req.url,
                       req.responseHeaderTimeout.count()));
  }
  if (t.stoppedByReader) {
    if (!t.readerError.empty()) {
      return Fail(Errorf("%s %q: reading stopped: %s", op, req.url, t.readerError));
    }
    return Fail(Errorf("%s %q: reading stopped", op, req.url));
  }
  if (t.tooLarge) {
    return Fail(Errorf("%s %q: response body larger than %d bytes", op, req.url, req.maxBody));
  }
  if (rc != CURLE_OK && !t.resp.truncated) {
    return Fail(Errorf("%s %q: %s", op, req.url, failureText(p.easy.get(), rc, t)));
  }
  curl_easy_getinfo(p.easy.get(), CURLINFO_RESPONSE_CODE, &t.resp.status);
  return std::move(t.resp);
}

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

}  // namespace

Result<HttpResponse> HttpDo(const Context& ctx, const HttpRequest& req) {
  if (std::optional<Error> err = ctx.Err()) return Fail(*err);
  Result<Prepared> p = prepare(req);
  if (!p) return Fail(p.error());
  CURLcode rc = perform(ctx, *p);
  return conclude(ctx, *p, rc);
}

void HttpDoAll(const Context& ctx, const std::vector<HttpRequest>& reqs,
               const std::function<bool(std::size_t index, Result<HttpResponse> result)>& ended) {
  std::vector<std::optional<Prepared>> ps(reqs.size());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  std::size_t running = 0;
  // Reports request i with `rc` after taking it off the multi handle;
  // false when the caller wants no more.
  auto finish = [&](std::size_t i, CURLcode rc) {
    Prepared p = std::move(*ps[i]);
    ps[i].reset();
    curl_multi_remove_handle(multi.get(), p.easy.get());
    --running;
    return ended(i, conclude(ctx, p, rc));
  };
  auto endAll = [&] {
    for (auto& p : ps) {
      if (p) curl_multi_remove_handle(multi.get(), p->easy.get());
    }
  };
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    Result<Prepared> p = prepare(reqs[i]);
    if (std::optional<Error> err = ctx.Err()) p = Fail(*err);
    if (p && !multi) p = Fail("curl: initialisation failed");
    if (!p) {
      if (!ended(i, Fail(p.error()))) return endAll();
      continue;
    }
    curl_easy_setopt(p->easy.get(), CURLOPT_PRIVATE, reinterpret_cast<void*>(i));
    curl_multi_add_handle(multi.get(), p->easy.get());
    ps[i] = std::move(*p);
    ++running;
  }
  if (running == 0) return;
  std::stop_callback wake(ctx.Token(), [m = multi.get()] { curl_multi_wakeup(m); });
  while (running > 0) {
    int active = 0;
    if (curl_multi_perform(multi.get(), &active) != CURLM_OK) {
      for (std::size_t i = 0; i < ps.size(); ++i) {
        if (ps[i] && !finish(i, CURLE_RECV_ERROR)) return endAll();
      }
      return;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      void* priv = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
      CURLcode rc = msg->data.result;
      if (!finish(reinterpret_cast<std::size_t>(priv), rc)) return endAll();
    }
    bool cancelled = ctx.Done();
    bool waitingForHeaders = false;
    for (std::size_t i = 0; i < ps.size(); ++i) {
      if (!ps[i]) continue;
      CURLcode rc = cancelled ? CURLE_ABORTED_BY_CALLBACK : overdue(*ps[i]);
      if (rc != CURLE_OK) {
        if (!finish(i, rc)) return endAll();
        continue;
      }
      if (reqs[i].responseHeaderTimeout.count() > 0 && !ps[i]->t->gotHeader) {
        waitingForHeaders = true;
      }
    }
    if (running == 0) break;
    curl_multi_poll(multi.get(), nullptr, 0, waitingForHeaders ? 50 : 1000, nullptr);
  }
}

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFoldASCII(key, name)) return value;
  }
  return "";
}

Status DialTCP(const Context& ctx, std::string_view host, int port,
               std::chrono::milliseconds timeout) {
  if (std::optional<Error> err = ctx.Err()) return Fail(*err);
  HttpRequest req;
  bool v6 = host.find(':') != std::string_view::npos;
  req.url = Sprintf(v6 ? "http://[%s]:%d/" : "http://%s:%d/", host, port);
  req.timeout = timeout;
  req.connectTimeout = timeout;
  req.noProxy = true;
  Result<Prepared> p = prepare(req);
  if (!p) return Fail(p.error());
  // Connected is done: nothing is sent, and the cleanup closes the connection.
  curl_easy_setopt(p->easy.get(), CURLOPT_CONNECT_ONLY, 1L);
  CURLcode rc = perform(ctx, *p);
  std::string address = v6 ? Sprintf("[%s]:%d", host, port) : Sprintf("%s:%d", host, port);
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    return Fail(Errorf("dial tcp %s: %w", address, ctx.Err().value_or(ErrCanceled)));
  }
  if (rc != CURLE_OK) {
    return Fail(Errorf("dial tcp %s: %s", address, failureText(p->easy.get(), rc, *p->t)));
  }
  return {};
}

Result<HttpResponse> HttpPost(const Context& ctx, std::string_view url,
                              const std::vector<std::string>& headers, std::string_view body,
                              std::chrono::milliseconds timeout) {
  HttpRequest req;
  req.method = "POST";
  req.url = std::string(url);
  req.headers = headers;
  req.body = std::string(body);
  req.timeout = timeout;
  return HttpDo(ctx, req);
}

}  // namespace tev::net
