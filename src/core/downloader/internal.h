// What the downloader's files share among themselves.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/downloader/downloader.h"

namespace tev::downloader::detail {

// A body past Options::MaxBytes.
inline const Error ErrTooLarge{"загруженный файл превышает лимит размера"};

// The GitHub site and API base addresses in force, without a trailing "/".
struct GitHubBases {
  std::string site;
  std::string api;
};
GitHubBases CurrentGitHubBases();

// Holds the lock of one destination until destroyed.
class DestLock {
 public:
  DestLock(DestLock&& other) noexcept : slot_(other.slot_) { other.slot_ = nullptr; }
  DestLock& operator=(DestLock&&) = delete;
  ~DestLock();
  struct Slot;

 private:
  friend Result<DestLock> LockDest(const Context& ctx, const std::string& destPath);
  explicit DestLock(Slot* slot) : slot_(slot) {}
  Slot* slot_;
};
// Waits (until `ctx` ends) for the destination's lock: its key is the
// cleaned absolute path, case folded.
Result<DestLock> LockDest(const Context& ctx, const std::string& destPath);

// One of the slots for GitHub hosts, or none for other hosts; given back
// when destroyed.
class HostSlot {
 public:
  HostSlot(HostSlot&& other) noexcept : held_(other.held_) { other.held_ = false; }
  HostSlot& operator=(HostSlot&&) = delete;
  ~HostSlot();

 private:
  friend Result<HostSlot> AcquireHostLimiter(const Context& ctx, std::string_view url);
  explicit HostSlot(bool held) : held_(held) {}
  bool held_;
};
Result<HostSlot> AcquireHostLimiter(const Context& ctx, std::string_view url);

// The clients of a download, in the order they are tried.
std::vector<HttpClient> DownloadClients(const Options& o,
                                        const std::optional<DownloadStrategy>& strategy);

std::string UserAgentOf(const Options& o);

// Removes a file, quietly: it may not exist.
void RemoveQuietly(const std::string& path);

}  // namespace tev::downloader::detail
