/*
 * Implements the socket layer once over two platform branches. Each branch supplies poll, error
 * lookup and text, blocking mode, close, and shutdown constants, and the rest of the file is
 * written against those helpers. Every socket wait goes through waitFor, which polls in slices of
 * at most 100 ms and checks the process-wide gInterrupted flag between slices, so Interrupt ends a
 * wait within about one slice. Dial resolves a name and tries each address in turn with a
 * non-blocking connect, while Listen binds the first resolved address. BufferedReader sits on a
 * borrowed Socket and keeps any bytes read past a protocol head in buf_ for later calls.
 */
#include "net.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/format.h"

#ifdef _WIN32
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00  // WSAPoll
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace devcore::net {
namespace {

using tev::Errorf;
using tev::Fail;

#ifdef _WIN32
using pollfd_t = WSAPOLLFD;
// Windows raises no SIGPIPE, so no flag is needed to suppress it.
constexpr int kSendFlags = 0;
int pollSockets(pollfd_t* fds, unsigned n, int timeoutMs) {
  return WSAPoll(fds, static_cast<ULONG>(n), timeoutMs);
}
int lastError() { return WSAGetLastError(); }
// On Windows no error code is treated as an interruption to retry.
bool interrupted(int) { return false; }
// A non-blocking connect that is still in progress reports WSAEWOULDBLOCK on Windows, which sends
// connectOne on to waitFor.
bool wouldBlock(int e) { return e == WSAEWOULDBLOCK; }
// The texts the core prints on every platform, so that logs and error
// answers read the same whether devcore runs on Linux or on Windows.
std::string errorText(int e) {
  switch (e) {
    case WSAECONNREFUSED: return "connection refused";
    case WSAEADDRINUSE: return "address already in use";
    case WSAECONNRESET: return "connection reset by peer";
    case WSAECONNABORTED: return "software caused connection abort";
    case WSAETIMEDOUT: return "connection timed out";
    case WSAENETUNREACH: return "network is unreachable";
    case WSAEHOSTUNREACH: return "no route to host";
    case WSAEADDRNOTAVAIL: return "cannot assign requested address";
    default: break;
  }
  // Other codes use the system text, with the trailing CR, LF and period stripped; if that text is
  // empty, the result is "winsock error N".
  char buf[256] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 static_cast<DWORD>(e), 0, buf, sizeof buf, nullptr);
  std::string text(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) {
    text.pop_back();
  }
  return text.empty() ? tev::Sprintf("winsock error %d", e) : text;
}
void closeNative(NativeSocket s) { closesocket(s); }
void setBlocking(NativeSocket s, bool on) {
  // FIONBIO takes 1 for non-blocking mode, so on=true maps to 0.
  u_long nb = on ? 0 : 1;
  ioctlsocket(s, FIONBIO, &nb);
}
constexpr int kShutWrite = SD_SEND;
constexpr int kShutBoth = SD_BOTH;
constexpr NativeSocket kBad = INVALID_SOCKET;
#else
using pollfd_t = struct pollfd;
// MSG_NOSIGNAL stops a send to a closed peer from raising SIGPIPE, in addition to Init ignoring
// that signal.
constexpr int kSendFlags = MSG_NOSIGNAL;
int pollSockets(pollfd_t* fds, unsigned n, int timeoutMs) {
  return ::poll(fds, static_cast<nfds_t>(n), timeoutMs);
}
int lastError() { return errno; }
bool interrupted(int e) { return e == EINTR; }
// EINPROGRESS counts here so that an in-progress non-blocking connect goes on to waitFor instead
// of failing.
bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS; }
std::string errorText(int e) {
  // Lower case, as the core's own error texts read ("connection refused").
  std::string text = std::strerror(e);
  // For example, "Connection refused" becomes "connection refused".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}
void closeNative(NativeSocket s) { ::close(s); }
void setBlocking(NativeSocket s, bool on) {
  int flags = fcntl(s, F_GETFL, 0);
  fcntl(s, F_SETFL, on ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}
constexpr int kShutWrite = SHUT_WR;
constexpr int kShutBoth = SHUT_RDWR;
constexpr NativeSocket kBad = -1;
#endif

int remainingMs(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // A passed deadline gives 0, so a wait polls once without blocking and then reports a time-out.
  if (left.count() <= 0) return 0;
  // The value is capped at 1,000,000 ms so it fits an int; a farther deadline then times out after
  // that long.
  return static_cast<int>(std::min<long long>(left.count(), 1'000'000));
}

// This is process-wide and never reset, so after Interrupt every later wait fails as well.
std::atomic<bool> gInterrupted{false};

// 1 ready, 0 time-out, -1 error (or interrupted). Waits in short slices so
// that Interrupt() ends every wait promptly.
int waitFor(NativeSocket s, short events, int timeoutMs) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  pollfd_t p{};
  p.fd = s;
  p.events = events;
  for (;;) {
    if (gInterrupted.load()) return -1;
    int slice = std::min(remainingMs(until), 100);
    int r = pollSockets(&p, 1, slice);
    // EINTR from a signal restarts the slice rather than counting as an error.
    if (r < 0 && interrupted(lastError())) continue;
    // A positive poll result, including a hang-up or error, counts as ready (1); a real poll error
    // returns -1.
    if (r != 0) return r > 0 ? 1 : r;
    // An empty slice before the deadline loops again, which also rechecks the interrupt flag.
    if (std::chrono::steady_clock::now() >= until) return 0;
  }
}

// After an interrupted wait the system error code means nothing, so the interruption itself is
// reported.
std::string waitErrorText() {
  return gInterrupted.load() ? std::string("operation interrupted") : errorText(lastError());
}

Endpoint endpointOf(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = {};
  Endpoint e;
  // Families other than IPv4 and IPv6 leave ip empty and port 0.
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    e.port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    e.port = ntohs(a->sin6_port);
  }
  e.ip = text;
  return e;
}

// Owns the getaddrinfo list and frees it on every return path of its caller.
struct AddrList {
  addrinfo* head = nullptr;
  ~AddrList() {
    if (head) freeaddrinfo(head);
  }
};

tev::Status lookup(const std::string& host, std::uint16_t port, bool passive, AddrList& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  if (passive) hints.ai_flags = AI_PASSIVE;
  std::string service = std::to_string(port);
  // An empty host passes a null node, which with AI_PASSIVE means the wildcard address and
  // otherwise means loopback.
  const char* node = host.empty() ? nullptr : host.c_str();
  int rc = getaddrinfo(node, service.c_str(), &hints, &out.head);
  if (rc != 0 || !out.head) {
#ifdef _WIN32
    // Winsock's getaddrinfo returns WSA error codes, which errorText can name; POSIX EAI_ codes
    // need gai_strerror instead.
    return Fail(Errorf("lookup %s: %s", host, errorText(rc)));
#else
    return Fail(Errorf("lookup %s: %s", host, gai_strerror(rc)));
#endif
  }
  return {};
}

// Connects one address before the deadline.
tev::Result<Socket> connectOne(const addrinfo* ai, Deadline deadline, const std::string& target) {
  Socket s(::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
  if (!s.Valid()) return Fail(Errorf("dial tcp %s: socket: %s", target, errorText(lastError())));
  // Non-blocking mode makes connect return at once, so the deadline bounds the handshake.
  setBlocking(s.Native(), false);
  int rc = ::connect(s.Native(), ai->ai_addr, static_cast<int>(ai->ai_addrlen));
  if (rc != 0) {
    int e = lastError();
    if (!wouldBlock(e)) return Fail(Errorf("dial tcp %s: connect: %s", target, errorText(e)));
    int ready = waitFor(s.Native(), POLLOUT, remainingMs(deadline));
    if (ready == 0) return Fail(Errorf("dial tcp %s: %w", target, ErrTimeout));
    int soErr = 0;
    socklen_t len = sizeof soErr;
    // Once the socket is writable, SO_ERROR carries the outcome of the asynchronous connect; a
    // non-zero value means it failed.
    getsockopt(s.Native(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len);
    if (ready < 0 || soErr != 0) {
      std::string why = soErr ? errorText(soErr) : waitErrorText();
      return Fail(Errorf("dial tcp %s: connect: %s", target, why));
    }
  }
  // The returned socket is blocking again, and Read and WriteAll still bound each call by polling
  // first.
  setBlocking(s.Native(), true);
  int one = 1;
  setsockopt(s.Native(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return s;
}

}  // namespace

void Interrupt() { gInterrupted.store(true); }
bool Interrupted() { return gInterrupted.load(); }

void Init() {
#ifdef _WIN32
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
#else
  signal(SIGPIPE, SIG_IGN);
  // Every relay and controller connection is a descriptor; take what the
  // system allows rather than the small default soft limit.
  rlimit lim{};
  // The soft limit is raised only when it is below the hard limit, and only up to that hard limit.
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
#endif
}

std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  std::string h(host);
  // For example, ("::1", 80) gives "[::1]:80" and ("a.b", 80) gives "a.b:80".
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

bool SplitHostPort(std::string_view text, std::string& host, std::uint16_t& port) {
  // The last colon splits the text, so "[::1]:8080" yields host "::1" and port 8080. An
  // unbracketed host that still contains a colon is rejected. An empty host, as in ":80", is
  // accepted.
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = text.substr(0, colon);
  std::string_view p = text.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return false;
  }
  // With at most five digits the value stays at or below 99999, so it cannot overflow before the
  // 65535 check.
  if (p.empty() || p.size() > 5) return false;
  unsigned value = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  host = std::string(h);
  port = static_cast<std::uint16_t>(value);
  return true;
}

bool IsIpLiteral(std::string_view text) {
  std::string t(text);
  unsigned char buf[16];
  return inet_pton(AF_INET, t.c_str(), buf) == 1 || inet_pton(AF_INET6, t.c_str(), buf) == 1;
}

std::string IpToText(std::string_view raw) {
  char text[INET6_ADDRSTRLEN] = {};
  if (raw.size() == 4) inet_ntop(AF_INET, raw.data(), text, sizeof text);
  // Any other length leaves the text empty.
  if (raw.size() == 16) inet_ntop(AF_INET6, raw.data(), text, sizeof text);
  return text;
}

bool ParseIp(std::string_view text, std::array<std::uint8_t, 16>& out, bool& v6) {
  std::string t(text);
  // Zero-filled first, so an IPv4 result leaves bytes 4 to 15 at zero.
  out.fill(0);
  if (inet_pton(AF_INET, t.c_str(), out.data()) == 1) {
    v6 = false;
    return true;
  }
  if (inet_pton(AF_INET6, t.c_str(), out.data()) == 1) {
    v6 = true;
    return true;
  }
  return false;
}

Socket::~Socket() { Close(); }

// The moved-from socket holds kInvalid, so its destructor closes nothing.
Socket::Socket(Socket&& o) noexcept : s_(std::exchange(o.s_, kInvalid)) {}

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    Close();
    s_ = std::exchange(o.s_, kInvalid);
  }
  return *this;
}

// Checks both the class's own sentinel and the platform's invalid value from socket() and
// accept().
bool Socket::Valid() const { return s_ != kInvalid && s_ != kBad; }

int Socket::WaitReadable(int timeoutMs) const { return waitFor(s_, POLLIN, timeoutMs); }

tev::Result<std::size_t> Socket::ReadNow(char* buf, std::size_t n) {
  for (;;) {
    // Each read is capped at 1 MiB so the length fits the int that the recv call is given; a
    // result of 0 passes through as end of stream.
    auto got = ::recv(s_, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 20)), 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    int e = lastError();
    if (interrupted(e)) continue;
    return Fail(Errorf("read: %s", errorText(e)));
  }
}

tev::Result<std::size_t> Socket::Read(char* buf, std::size_t n, Deadline deadline) {
  int ready = waitFor(s_, POLLIN, remainingMs(deadline));
  // A time-out wraps ErrTimeout so that callers can match it.
  if (ready == 0) return Fail(Errorf("read: %w", ErrTimeout));
  if (ready < 0) return Fail(Errorf("read: %s", waitErrorText()));
  return ReadNow(buf, n);
}

tev::Status Socket::WriteAll(std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    int ready = waitFor(s_, POLLOUT, remainingMs(deadline));
    if (ready == 0) return Fail(Errorf("write: %w", ErrTimeout));
    if (ready < 0) return Fail(Errorf("write: %s", waitErrorText()));
    auto chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
    auto sent = ::send(s_, data.data(), chunk, kSendFlags);
    if (sent < 0) {
      int e = lastError();
      // A would-block after POLLOUT just polls again; a partial send removes only the bytes that
      // were sent.
      if (interrupted(e) || wouldBlock(e)) continue;
      return Fail(Errorf("write: %s", errorText(e)));
    }
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

void Socket::ShutdownWrite() {
  if (Valid()) ::shutdown(s_, kShutWrite);
}

void Socket::ShutdownBoth() {
  if (Valid()) ::shutdown(s_, kShutBoth);
}

// The descriptor is always reset, so a second Close or the destructor does nothing.
void Socket::Close() {
  if (Valid()) closeNative(s_);
  s_ = kInvalid;
}

Endpoint Socket::Local() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // A failed lookup gives an empty Endpoint instead of an error.
  if (getsockname(s_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return endpointOf(ss);
}

Endpoint Socket::Peer() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(s_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return endpointOf(ss);
}

tev::Result<Socket> Listen(const std::string& host, std::uint16_t port) {
  AddrList addrs;
  std::string target = JoinHostPort(host, port);
  if (auto st = lookup(host, port, true, addrs); !st) {
    return Fail(Errorf("listen tcp %s: %w", target, st.error()));
  }
  // Only the first resolved address is bound; the others are not tried.
  const addrinfo* ai = addrs.head;
  Socket s(::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
  if (!s.Valid()) return Fail(Errorf("listen tcp %s: socket: %s", target, errorText(lastError())));
  int one = 1;
#ifdef _WIN32
  // Windows' SO_REUSEADDR would let a second listener steal the port.
  setsockopt(s.Native(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
             sizeof one);
#else
  // Lets a restarted core take its port back while old connections linger in TIME_WAIT.
  setsockopt(s.Native(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
  if (::bind(s.Native(), ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
    return Fail(Errorf("listen tcp %s: bind: %s", target, errorText(lastError())));
  }
  // Relisten can later change this backlog of 1024.
  if (::listen(s.Native(), 1024) != 0) {
    return Fail(Errorf("listen tcp %s: listen: %s", target, errorText(lastError())));
  }
  return s;
}

void Relisten(NativeSocket s, int backlog) { ::listen(s, backlog); }

tev::Result<Socket> Accept(const Socket& listener, int timeoutMs) {
  int ready = waitFor(listener.Native(), POLLIN, timeoutMs);
  // A time-out, an interruption and a poll error all give an invalid Socket rather than a failure,
  // so callers must check Valid.
  if (ready <= 0) return Socket{};
  NativeSocket c = ::accept(listener.Native(), nullptr, nullptr);
  if (c == kBad) {
    int e = lastError();
    // A connection that vanished between the poll and the accept also counts as no connection.
    if (interrupted(e) || wouldBlock(e)) return Socket{};
    return Fail(Errorf("accept: %s", errorText(e)));
  }
  Socket s(c);
  int one = 1;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return s;
}

tev::Result<Socket> Dial(const std::string& host, std::uint16_t port, Deadline deadline) {
  std::string target = JoinHostPort(host, port);
  AddrList addrs;
  if (auto st = lookup(host, port, false, addrs); !st) {
    return Fail(Errorf("dial tcp %s: %w", target, st.error()));
  }
  std::optional<tev::Error> last;
  for (const addrinfo* ai = addrs.head; ai; ai = ai->ai_next) {
    auto s = connectOne(ai, deadline, target);
    if (s) return s;
    last = s.error();
    // Later addresses are skipped once the deadline has passed, and the last error seen is the one
    // returned.
    if (remainingMs(deadline) == 0) break;
  }
  return Fail(last ? *last : tev::Error("dial tcp " + target + ": no address"));
}

tev::Result<std::vector<std::string>> Resolve(const std::string& host) {
  AddrList addrs;
  // Port 0, since only the addresses are used.
  if (auto st = lookup(host, 0, false, addrs); !st) return Fail(st.error());
  std::vector<std::string> out;
  for (const addrinfo* ai = addrs.head; ai; ai = ai->ai_next) {
    sockaddr_storage ss{};
    // Copying into sockaddr_storage lets endpointOf read a full-size structure. Repeated addresses
    // are dropped, keeping the order in which they were first seen.
    std::memcpy(&ss, ai->ai_addr, std::min<std::size_t>(ai->ai_addrlen, sizeof ss));
    std::string ip = endpointOf(ss).ip;
    if (!ip.empty() && std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  return out;
}

int WaitEither(const Socket& a, const Socket& b, int timeoutMs, bool& aReady, bool& bReady) {
  pollfd_t p[2]{};
  p[0].fd = a.Native();
  p[0].events = POLLIN;
  p[1].fd = b.Native();
  p[1].events = POLLIN;
  int r;
  do {
    // Unlike waitFor, this waits in a single poll for the whole timeout and does not check the
    // interrupt flag.
    r = pollSockets(p, 2, timeoutMs);
  } while (r < 0 && interrupted(lastError()));
  // Both flags are false on time-out or error, and a non-zero revents also covers hang-up and
  // error, not only data.
  aReady = r > 0 && p[0].revents != 0;
  bReady = r > 0 && p[1].revents != 0;
  return r;
}

tev::Status BufferedReader::fill(Deadline deadline) {
  char chunk[4096];
  auto got = s_.Read(chunk, sizeof chunk, deadline);
  if (!got) return Fail(got.error());
  // End of stream while more bytes are still needed is an error, never a short result.
  if (*got == 0) return Fail("unexpected end of stream");
  buf_.append(chunk, *got);
  return {};
}

tev::Result<std::string> BufferedReader::ReadUntil(std::string_view delim, std::size_t max,
                                                   Deadline deadline) {
  for (;;) {
    std::size_t at = buf_.find(delim);
    if (at != std::string::npos) {
      std::string head = buf_.substr(0, at + delim.size());
      buf_.erase(0, at + delim.size());
      return head;
    }
    // The limit is checked only before a fill, so the buffer can pass `max` by one 4096-byte
    // chunk. For example, with max 8192, a buffer at 8190 fills to 12286 and fails on the next
    // pass if no delimiter is found.
    if (buf_.size() > max) return Fail("header too large");
    if (auto st = fill(deadline); !st) return Fail(st.error());
  }
}

tev::Result<std::string> BufferedReader::ReadExact(std::size_t n, Deadline deadline) {
  while (buf_.size() < n) {
    if (auto st = fill(deadline); !st) return Fail(st.error());
  }
  // Any bytes beyond `n` stay in buf_ for the next call or for TakeRest.
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

tev::Result<unsigned char> BufferedReader::PeekByte(Deadline deadline) {
  if (buf_.empty()) {
    if (auto st = fill(deadline); !st) return Fail(st.error());
  }
  // The byte stays in buf_, so the next read still sees it.
  return static_cast<unsigned char>(buf_.front());
}

}  // namespace devcore::net
