/*
 * Tracks live proxied connections and turns their byte counts into totals and per-second rates.
 * Tracker::Open gives each connection a random id, attaches the relay's two sockets and stores it
 * in a map guarded by Tracker::mu_. As bytes pass, the relay calls CountUp and CountDown, which
 * add to the connection's own counters and to the tracker's totals. A one-second ticker turns
 * those totals into rates. Close shuts a connection's sockets down under its own mutex, Finish
 * removes it and empties its socket list, and Snapshot renders every registered connection, oldest
 * first.
 */
#include "connections.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>

#include "base/clock.h"
#include "base/format.h"
#include "log_hub.h"

#ifdef _WIN32
#include <windows.h>
// psapi.h needs the types of windows.h first.
#include <psapi.h>
#else
#include <unistd.h>
#endif

namespace devcore {
namespace {

// Fills 16 bytes with libsodium randomness, forces the UUID version and variant bits, and writes
// 32 lowercase hex digits with dashes before bytes 4, 6, 8 and 10, giving the 8-4-4-4-12 grouping.
std::string newId() {
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // variant
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += tev::Sprintf("%02x", b[i]);
  }
  return out;
}

}  // namespace

TrackedConn::TrackedConn(std::string id, ConnMetadata meta, std::vector<std::string> chains,
                         std::string rule, std::string rulePayload)
    : id_(std::move(id)),
      meta_(std::move(meta)),
      chains_(std::move(chains)),
      rule_(std::move(rule)),
      rulePayload_(std::move(rulePayload)),
      start_(std::chrono::system_clock::now()) {}

// tracker_ is set only by Tracker::Open; a connection built any other way counts its own bytes and
// nothing else.
void TrackedConn::CountUp(std::int64_t n) {
  up_.fetch_add(n);
  if (tracker_) tracker_->AddUp(n);
}

void TrackedConn::CountDown(std::int64_t n) {
  down_.fetch_add(n);
  if (tracker_) tracker_->AddDown(n);
}

// The flag is set before the mutex is taken. Finish clears sockets_ under the same mutex, so once
// Finish has run this loop finds nothing to shut down.
void TrackedConn::Close() {
  closed_.store(true);
  std::lock_guard lock(mu_);
  for (net::Socket* s : sockets_) s->ShutdownBoth();
}

// Ports go out as decimal text. Every field that ConnMetadata does not supply carries a fixed
// null, empty or zero value.
nlohmann::ordered_json TrackedConn::ToJson() const {
  // Field order follows the core's own structures.
  nlohmann::ordered_json meta = {
      {"network", "tcp"},
      {"type", meta_.type},
      {"sourceIP", meta_.sourceIP},
      {"destinationIP", meta_.destinationIP},
      {"sourceGeoIP", nullptr},
      {"destinationGeoIP", nullptr},
      {"sourceIPASN", ""},
      {"destinationIPASN", ""},
      {"sourcePort", std::to_string(meta_.sourcePort)},
      {"destinationPort", std::to_string(meta_.destinationPort)},
      {"inboundIP", meta_.inboundIP},
      {"inboundPort", std::to_string(meta_.inboundPort)},
      {"inboundName", meta_.inboundName},
      {"inboundUser", ""},
      {"host", meta_.host},
      {"dnsMode", "normal"},
      {"uid", 0},
      {"process", ""},
      {"processPath", ""},
      {"specialProxy", ""},
      {"specialRules", ""},
      {"remoteDestination", ""},
      {"dscp", 0},
      {"sniffHost", ""},
  };
  // The byte counters are read at this moment, so a busy connection can show different figures in
  // two snapshots taken close together.
  return {{"id", id_},
          {"metadata", meta},
          {"upload", up_.load()},
          {"download", down_.load()},
          {"start", FormatRFC3339Nano(start_)},
          {"chains", chains_},
          {"rule", rule_},
          {"rulePayload", rulePayload_}};
}

// The ticker calls sample once a second. It captures `this`, and the destructor stops it before
// any counter it reads is destroyed.
Tracker::Tracker() : sampler_(tev::SystemClock(), std::chrono::seconds(1), [this] { sample(); }) {}

Tracker::~Tracker() { sampler_.Stop(); }

// A rate is the growth of a total since the previous tick. For example, totals of 5000 and then
// 8000 one tick later give 3000. lastUp_ and lastDown_ start at 0, so the first tick reports
// everything counted so far.
void Tracker::sample() {
  std::int64_t up = upTotal_.load(), down = downTotal_.load();
  upRate_.store(up - lastUp_);
  downRate_.store(down - lastDown_);
  lastUp_ = up;
  lastDown_ = down;
}

std::shared_ptr<TrackedConn> Tracker::Open(ConnMetadata meta, std::vector<std::string> chains,
                                           std::string rule, std::string rulePayload,
                                           net::Socket& a, net::Socket& b) {
  auto c = std::make_shared<TrackedConn>(newId(), std::move(meta), std::move(chains),
                                         std::move(rule), std::move(rulePayload));
  // The sockets are attached before the entry goes into the map, so a controller Close that finds
  // the connection can always reach them.
  c->tracker_ = this;
  c->sockets_ = {&a, &b};
  std::lock_guard lock(mu_);
  conns_[c->Id()] = c;
  return c;
}

// The map entry is erased before the socket list is cleared. The two locks are taken one after the
// other, never nested, which keeps to the order Tracker::mu_ before TrackedConn::mu_.
void Tracker::Finish(const std::shared_ptr<TrackedConn>& c) {
  {
    std::lock_guard lock(mu_);
    conns_.erase(c->Id());
  }
  std::lock_guard lock(c->mu_);
  c->sockets_.clear();
}

// Returns false for an unknown id. The connection's mutex is taken inside Tracker::mu_, as the
// lock order requires.
bool Tracker::Close(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return false;
  it->second->Close();
  return true;
}

void Tracker::CloseAll() {
  std::lock_guard lock(mu_);
  for (auto& [id, c] : conns_) c->Close();
}

std::size_t Tracker::Count() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

Tracker::Rates Tracker::Now() const {
  return Rates{upRate_.load(), downRate_.load(), upTotal_.load(), downTotal_.load()};
}

// Only the shared pointers are copied under the lock; sorting and JSON rendering happen outside
// it. A connection that finishes meanwhile is still rendered, because the copy keeps it alive.
nlohmann::ordered_json Tracker::Snapshot() const {
  std::vector<std::shared_ptr<TrackedConn>> conns;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, c] : conns_) conns.push_back(c);
  }
  // The map is ordered by random id, so sorting by start time is what makes the list
  // chronological.
  std::sort(conns.begin(), conns.end(),
            [](const auto& a, const auto& b) { return a->start_ < b->start_; });
  nlohmann::ordered_json list = nullptr;  // the core sends null, not [], when there are none
  // The first push_back turns the null value into an array, so the list is null only when there
  // are no connections.
  for (const auto& c : conns) list.push_back(c->ToJson());
  return {{"downloadTotal", downTotal_.load()},
          {"uploadTotal", upTotal_.load()},
          {"connections", list},
          {"memory", ProcessMemory()}};
}

// Reads the working set on Windows. Elsewhere it reads the second field of /proc/self/statm, the
// resident page count, and multiplies it by the page size: 2500 pages of 4096 bytes give
// 10,240,000. Any failure to open or parse gives 0.
std::uint64_t ProcessMemory() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS pmc{};
  if (K32GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) return pmc.WorkingSetSize;
  return 0;
#else
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long long size = 0, resident = 0;
  int n = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (n != 2) return 0;
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
#endif
}

}  // namespace devcore
