// The only place in devcore that touches sockets: a small portable layer over
// BSD sockets and Winsock for the proxy listeners, the outbound dialers and
// the delay tester. Every blocking call takes a deadline or a timeout, so a
// stalled peer never pins a thread for ever.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace devcore::net {

using Deadline = std::chrono::steady_clock::time_point;

// Returned (wrapped) by every operation that ran out of time.
inline const tev::Error ErrTimeout{"i/o timeout"};

// Makes every socket wait of the process fail at once: the end of the
// process, so that no thread stays in a long handshake or dial.
void Interrupt();
bool Interrupted();

// Starts the socket library (Winsock) and stops writes to a closed peer from
// killing the process (SIGPIPE). Call once at start.
void Init();

#ifdef _WIN32
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

struct Endpoint {
  std::string ip;
  std::uint16_t port = 0;
};

// "host:port", with brackets around an IPv6 host.
std::string JoinHostPort(std::string_view host, std::uint16_t port);
// Splits "host:port" or "[v6]:port"; false when there is no valid port.
bool SplitHostPort(std::string_view text, std::string& host, std::uint16_t& port);
// True when `text` is an IPv4 or IPv6 literal.
bool IsIpLiteral(std::string_view text);
// The text form of a raw 4- or 16-byte address.
std::string IpToText(std::string_view raw);
// Parses an address literal into network byte order (4 or 16 bytes used).
bool ParseIp(std::string_view text, std::array<std::uint8_t, 16>& out, bool& v6);

class Socket {
 public:
  Socket() = default;
  explicit Socket(NativeSocket s) : s_(s) {}
  ~Socket();
  Socket(Socket&& o) noexcept;
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool Valid() const;
  NativeSocket Native() const { return s_; }

  // 1 when readable (data, end of stream or error pending), 0 on time-out, -1 on error.
  int WaitReadable(int timeoutMs) const;
  // Reads what is there (at most `n` bytes), waiting until `deadline`.
  // 0 means the peer closed its side.
  tev::Result<std::size_t> Read(char* buf, std::size_t n, Deadline deadline);
  // Reads what is there without a deadline; call after WaitReadable.
  tev::Result<std::size_t> ReadNow(char* buf, std::size_t n);
  // Writes everything, waiting for room until `deadline`.
  tev::Status WriteAll(std::string_view data, Deadline deadline);

  // Half-close and full close of the connection; safe to call from another
  // thread while this one waits on the socket, which then wakes up.
  void ShutdownWrite();
  void ShutdownBoth();
  void Close();

  Endpoint Local() const;
  Endpoint Peer() const;

 private:
  NativeSocket s_ = kInvalid;
#ifdef _WIN32
  static constexpr NativeSocket kInvalid = ~NativeSocket{0};
#else
  static constexpr NativeSocket kInvalid = -1;
#endif
};

// A listening TCP socket on host:port (port 0: any free port).
tev::Result<Socket> Listen(const std::string& host, std::uint16_t port);
// Listens again on a listening socket made elsewhere, with a longer backlog.
void Relisten(NativeSocket s, int backlog);
// Waits up to `timeoutMs` for a connection; an invalid Socket on time-out.
tev::Result<Socket> Accept(const Socket& listener, int timeoutMs);
// Resolves `host` and connects to the first address that answers before `deadline`.
tev::Result<Socket> Dial(const std::string& host, std::uint16_t port, Deadline deadline);
// The addresses of `host` as text ("127.0.0.1", "::1").
tev::Result<std::vector<std::string>> Resolve(const std::string& host);

// Waits until one of the two sockets is readable; sets the flags. 0 on time-out.
int WaitEither(const Socket& a, const Socket& b, int timeoutMs, bool& aReady, bool& bReady);

// Reads a peer's bytes through a small buffer so that protocol heads can be
// parsed and whatever came after them handed on unchanged.
class BufferedReader {
 public:
  explicit BufferedReader(Socket& s) : s_(s) {}
  // Reads until `delim` has arrived; returns the text up to and including it.
  tev::Result<std::string> ReadUntil(std::string_view delim, std::size_t max, Deadline deadline);
  tev::Result<std::string> ReadExact(std::size_t n, Deadline deadline);
  // Peeks at the first byte without consuming it.
  tev::Result<unsigned char> PeekByte(Deadline deadline);
  // Bytes read past the last request, to be forwarded.
  std::string TakeRest() { return std::exchange(buf_, {}); }

 private:
  tev::Status fill(Deadline deadline);
  Socket& s_;
  std::string buf_;
};

}  // namespace devcore::net
