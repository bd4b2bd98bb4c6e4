// The process-wide state of the downloader: the destination locks, the
// slots for GitHub hosts and the GitHub addresses in force.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "base/casefold.h"
#include "base/text.h"
#include "core/downloader/internal.h"
#include "core/net/url.h"

namespace tev::downloader {

namespace fs = std::filesystem;

namespace {

std::mutex basesMu;  // guards bases()
detail::GitHubBases& bases() {
  static detail::GitHubBases b{"https://github.com", "https://api.github.com"};
  return b;
}

std::string withoutTrailingSlash(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  return s;
}

// The host GitHub serves release assets and raw files from.
constexpr std::string_view kContentDomain = "githubusercontent.com";
constexpr int kGitHubSlots = 4;

struct HostLimiter {
  std::mutex mu;  // guards free
  std::condition_variable_any cv;
  int free = kGitHubSlots;
};
HostLimiter& hostLimiter() {
  static HostLimiter* l = new HostLimiter();  // never destroyed: downloads may run at exit
  return *l;
}

}  // namespace

void SetGitHubBaseURLs(std::string site, std::string api) {
  std::lock_guard lock(basesMu);
  bases() = {withoutTrailingSlash(std::move(site)), withoutTrailingSlash(std::move(api))};
}

namespace detail {

GitHubBases CurrentGitHubBases() {
  std::lock_guard lock(basesMu);
  return bases();
}

struct DestLock::Slot {
  std::mutex mu;  // guards busy
  std::condition_variable_any cv;
  bool busy = false;
};

namespace {

struct DestTable {
  std::mutex mu;  // guards slots; a slot's own lock is taken after it, never inside
  std::map<std::string, std::unique_ptr<DestLock::Slot>> slots;  // never shrinks
};
DestTable& destTable() {
  static DestTable* t = new DestTable();
  return *t;
}

std::string destKey(const std::string& destPath) {
  fs::path p = PathFromUtf8(destPath);
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  return FoldCase(PathToUtf8(abs.lexically_normal()));
}

}  // namespace

Result<DestLock> LockDest(const Context& ctx, const std::string& destPath) {
  DestLock::Slot* slot = nullptr;
  {
    DestTable& t = destTable();
    std::lock_guard lock(t.mu);
    auto& s = t.slots[destKey(destPath)];
    if (!s) s = std::make_unique<DestLock::Slot>();
    slot = s.get();
  }
  std::unique_lock lock(slot->mu);
  if (!ctx.WaitFor(lock, slot->cv, [&] { return !slot->busy; })) return Fail(*ctx.Err());
  slot->busy = true;
  return DestLock(slot);
}

DestLock::~DestLock() {
  if (!slot_) return;
  std::lock_guard lock(slot_->mu);
  slot_->busy = false;
  slot_->cv.notify_one();
}

Result<HostSlot> AcquireHostLimiter(const Context& ctx, std::string_view url) {
  std::optional<net::URLParts> u = net::ParseURL(url);
  if (!u) return HostSlot(false);
  std::optional<net::URLParts> site = net::ParseURL(CurrentGitHubBases().site);
  bool github = u->host.find(kContentDomain) != std::string::npos ||
                (site && !site->host.empty() && u->host.find(site->host) != std::string::npos);
  if (!github) return HostSlot(false);
  HostLimiter& l = hostLimiter();
  std::unique_lock lock(l.mu);
  if (!ctx.WaitFor(lock, l.cv, [&] { return l.free > 0; })) return Fail(*ctx.Err());
  --l.free;
  return HostSlot(true);
}

HostSlot::~HostSlot() {
  if (!held_) return;
  HostLimiter& l = hostLimiter();
  std::lock_guard lock(l.mu);
  ++l.free;
  l.cv.notify_one();
}

}  // namespace detail
}  // namespace tev::downloader
