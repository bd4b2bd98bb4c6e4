// Large downloads: passes over the clients and the mirrors, each attempt
// continuing the partial ".tmp" file where the server allows it.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/text.h"
#include "core/downloader/internal.h"

namespace tev::downloader {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The interval at which the watcher reports progress and re-reads the strategy.
constexpr auto kTick = 500ms;
// Multiplied by the pass number after a failed attempt; for example, pass 3 waits 2.4 s.
constexpr auto kPassBackoff = 800ms;
// The fixed wait after ReplaceFile fails, before the next mirror is tried.
constexpr auto kReplaceBackoff = 2s;

// Accepts digits only, with no sign and no inner spaces. At most 18 digits keeps v*10 from
// overflowing int64, since 999,999,999,999,999,999 is below 9.22e18.
std::optional<std::int64_t> parseCount(std::string_view s) {
  s = TrimSpace(s);
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// "bytes 100-199/1000" -> first byte 100 and whole size 1000 (-1 for "*");
// "bytes */1000" -> first byte -1.
struct ContentRange {
  std::int64_t first = -1;
  std::int64_t size = -1;
};
std::optional<ContentRange> parseContentRange(std::string_view v) {
  v = TrimSpace(v);
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  std::size_t slash = v.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  ContentRange r;
  std::string_view span = v.substr(0, slash), size = v.substr(slash + 1);
  if (size != "*") {
    std::optional<std::int64_t> n = parseCount(size);
    if (!n) return std::nullopt;
    r.size = *n;
  }
  if (span != "*") {
    std::optional<std::int64_t> first = parseCount(span.substr(0, span.find('-')));
    if (!first) return std::nullopt;
    r.first = *first;
  }
  return r;
}

// Opening with trunc and closing at once leaves an empty file, creating it if it is missing.
void truncate(const fs::path& path) {
  std::ofstream emptied(path, std::ios::binary | std::ios::trunc);
}

// The state of one transfer, shared by the thread that runs it and the
// thread that watches it.
struct Transfer {
  // done counts bytes in the temporary file, resumed bytes included; total is -1 while unknown.
  // Both are atomic because the watcher reads them while the worker writes.
  std::atomic<std::int64_t> done{0};
  std::atomic<std::int64_t> total{-1};
  std::mutex mu;  // guards finished
  std::condition_variable_any cv;
  bool finished = false;
  // Set by the running thread only, read after it was joined.
  Status result;
  // Set when MaxBytes was passed. The transfer then stops with a successful result, and the caller
  // detects the overflow through this flag.
  bool tooLarge = false;
};

// What the answer to a (range) request means for the partial file.
enum class Start { Append, Restart, Complete, Refuse };

// Downloads `url` into `tmp`, continuing what is there when the server
// honours the range. Runs on its own thread; ends at once when `ctx` does.
void runTransfer(const Context& ctx, const Options& o, const HttpClient& client,
                 const std::string& url, const std::string& tmp, Transfer& t) {
  // The size of an existing temporary file becomes the resume offset; if reading it fails, the
  // download starts from 0.
  fs::path tmpPath = PathFromUtf8(tmp);
  std::error_code ec;
  std::int64_t offset = 0;
  if (fs::is_regular_file(tmpPath, ec))
    offset = static_cast<std::int64_t>(fs::file_size(tmpPath, ec));
  if (ec) offset = 0;
  t.done = offset;

  std::ofstream out;
  std::optional<Error> failure;
  bool complete = false;
  auto decide = [&](const net::HttpResponse& head) -> Start {
    std::optional<std::int64_t> length = parseCount(head.Header("Content-Length"));
    std::optional<ContentRange> range = parseContentRange(head.Header("Content-Range"));
    if (head.status == 206 && offset > 0 && range && range->first == offset) {
      t.total = range->size >= 0 ? range->size : (length ? offset + *length : -1);
      return Start::Append;
    }
    if (head.status == 200) {
      t.total = length ? *length : -1;
      return Start::Restart;
    }
    if (head.status == 416 && offset > 0 && range && range->size == offset) {
      t.total = offset;
      return Start::Complete;  // the partial file is the whole file already
    }
    if (head.status == 206 || head.status == 416) {
      // A range we did not ask for, or one past the end: the partial file
      // does not fit this file; the next attempt starts from zero.
      truncate(tmpPath);
    }
    failure = Errorf("HTTP %d", head.status);
    return Start::Refuse;
  };
  // Append opens the file with ios::app. Restart truncates it and resets done to 0. Complete and
  // Refuse open nothing, and the false they return is what onHeaders passes back.
  auto open = [&](Start s) -> bool {
    if (s == Start::Complete) complete = true;
    if (s != Start::Append && s != Start::Restart) return false;
    std::ios::openmode mode =
        std::ios::binary | (s == Start::Append ? std::ios::app : std::ios::trunc);
    if (s == Start::Restart) t.done = 0;
    out.open(tmpPath, mode);
    if (!out) {
      failure = Errorf("open %s: %s", tmp, std::generic_category().message(errno));
      return false;
    }
    return true;
  };

  net::HttpRequest req;
  req.url = url;
  req.headers = {"User-Agent: " + detail::UserAgentOf(o), "Accept: application/octet-stream,*/*",
                 "Cache-Control: no-cache"};
  // For example, "1000-" asks for byte 1000 up to the end of the file.
  if (offset > 0) req.range = std::to_string(offset) + "-";
  bool opened = false;
  req.onHeaders = [&](const net::HttpResponse& head) {
    opened = open(decide(head));
    return opened;
  };
  req.onData = [&](long, std::string_view chunk) {
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!out) {
      failure = Errorf("write %s: %s", tmp, std::generic_category().message(errno));
      return false;
    }
    // The limit is checked after the chunk is written, so the temporary file can end up to one
    // chunk past MaxBytes; the caller deletes it.
    std::int64_t now = t.done += static_cast<std::int64_t>(chunk.size());
    if (o.MaxBytes > 0 && now > o.MaxBytes) {
      t.tooLarge = true;  // stop here: the rest would only fill the disk
      return false;
    }
    return true;
  };
  Result<net::HttpResponse> resp = client.Do(ctx, std::move(req));
  // close flushes the stream. A failure there is recorded as a write error unless an earlier
  // failure is already set.
  if (out.is_open()) {
    out.close();
    if (!out && !failure) failure = Errorf("write %s: close failed", tmp);
  }
  // The same decision is applied to a response whose headers never reached onHeaders. For a 416
  // that proves the file complete, nothing is written; a bodiless 200 leaves an empty file.
  if (resp && !opened && !failure && !complete) {
    // An answer without a body: onHeaders never saw it.
    Start s = decide(*resp);
    if (s == Start::Restart) {
      truncate(tmpPath);
      t.done = 0;
    }
    complete = s == Start::Complete;
  }
  // A size overflow or a complete file leaves result at success. Otherwise a local failure wins
  // over the request's error, a cancellation included.
  if (!t.tooLarge && !complete) {
    if (failure) {
      t.result = Fail(*failure);
    } else if (!resp) {
      t.result = Fail(resp.error());
    }
  }
  // finished is set under mu so the watcher's predicate cannot miss the notification.
  std::lock_guard lock(t.mu);
  t.finished = true;
  t.cv.notify_all();
}

// How an attempt's transfer ended.
enum class Outcome { Done, Failed, StrategyChanged };

struct AttemptResult {
  Outcome outcome = Outcome::Failed;
  Status status;
  std::int64_t done = 0;
  bool tooLarge = false;
};

// Runs the transfer on a thread of its own and watches it every 500 ms:
// progress reports, and a changed strategy stops it.
AttemptResult transferWatched(const Context& ctx, const Options& o, const HttpClient& client,
                              const std::string& url, const std::string& tmp,
                              const std::optional<DownloadStrategy>& passStrategy) {
  // A child context lets the watcher cancel the transfer on a strategy change without ending the
  // caller's ctx. The cancel after join releases it.
  auto [tctx, cancel] = WithCancel(ctx);
  Transfer t;
  // The thread captures by reference. The join below keeps t, o and the other referenced objects
  // alive for its whole run.
  std::thread worker([&, tctx = tctx] { runTransfer(tctx, o, client, url, tmp, t); });
  bool switched = false;
  std::int64_t lastDone = t.done.load();
  auto lastTick = std::chrono::steady_clock::now();
  {
    std::unique_lock lock(t.mu);
    while (!t.finished) {
      // Returns true once finished is set; otherwise a 500 ms tick has passed.
      if (t.cv.wait_for(lock, kTick, [&] { return t.finished; })) break;
      // Progress and strategy callbacks run without the lock, so the worker can mark itself
      // finished in the meantime.
      lock.unlock();
      // Applies only when no fixed Client was given. Any difference from the pass's strategy,
      // including a pass that had none, cancels the transfer, and this happens at most once.
      if (o.Strategy && !o.Client && !switched) {
        DownloadStrategy now = o.Strategy();
        if (!passStrategy || now.ProxyURL != passStrategy->ProxyURL ||
            now.PreferProxy != passStrategy->PreferProxy) {
          switched = true;
          cancel();
        }
      }
      if (!switched && o.OnProgress) {
        auto tick = std::chrono::steady_clock::now();
        std::int64_t done = t.done.load(), total = t.total.load();
        // Example: 3,000,000 new bytes over 0.5 s gives 6,000,000 B/s. With total 30,000,000 and
        // done 9,000,000, the estimate is ceil(21,000,000 / 6,000,000) = 4 s.
        double secs = std::chrono::duration<double>(tick - lastTick).count();
        std::int64_t rate =
            secs > 0 ? static_cast<std::int64_t>(static_cast<double>(done - lastDone) / secs) : 0;
        std::int64_t eta = -1;
        if (total > 0 && rate > 0) {
          auto left = static_cast<std::int64_t>(
              std::ceil(static_cast<double>(total - done) / static_cast<double>(rate)));
          if (left > 0) eta = left;
        }
        o.OnProgress(done, total, std::max<std::int64_t>(rate, 0), eta);
        lastDone = done;
        lastTick = tick;
      }
      lock.lock();
    }
  }
  // The transfer's fields are read only after the join, so result and tooLarge are final.
  worker.join();
  cancel();
  AttemptResult r;
  r.done = t.done.load();
  r.tooLarge = t.tooLarge;
  r.status = t.result;
  if (switched) {
    r.outcome = Outcome::StrategyChanged;
  } else {
    // A successful Status is truthy, so a size overflow or an already complete file also counts as
    // Done.
    r.outcome = t.result ? Outcome::Done : Outcome::Failed;
  }
  return r;
}

// A marker left for another address means the partial file is not ours.
void dropForeignPartial(const std::string& tmp, const std::string& marker, const std::string& url) {
  // Expects a JSON object with a "URL" field. A missing, unreadable or non-object marker keeps the
  // partial file. A readable object whose URL differs, or that has no string URL, removes both the
  // temporary file and the marker.
  std::ifstream in(PathFromUtf8(marker), std::ios::binary);
  if (!in) return;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return;
  std::string owner;
  if (auto it = doc.find("URL"); it != doc.end() && it->is_string()) owner = it->get<std::string>();
  if (owner == url) return;
  detail::RemoveQuietly(tmp);
  detail::RemoveQuietly(marker);
}

}  // namespace

// Holds the destination lock for the whole call. It runs 2 × AttemptsPerEndpoint passes, for
// example 6 by default. Each pass re-reads the strategy, rebuilds the clients and tries every URL
// with each client. The temporary file persists across attempts, so later ones resume it.
Status DownloadLargeAssetAtomic(const Context& ctx, const Options& o) {
  if (IsBlank(o.DestPath)) return Fail("DestPath пуст");
  if (o.URLs.empty()) return Fail("адрес загрузки пуст");
  Result<detail::DestLock> lock = detail::LockDest(ctx, o.DestPath);
  if (!lock) return Fail(lock.error());

  const std::string tmp = o.DestPath + ".tmp";
  const std::string marker = tmp + ".meta.json";
  const int passes = 2 * (o.AttemptsPerEndpoint > 0 ? o.AttemptsPerEndpoint : 3);
  const fs::path destDir = PathFromUtf8(o.DestPath).parent_path();
  std::optional<Error> lastErr;

  for (int pass = 1; pass <= passes; ++pass) {
    std::optional<DownloadStrategy> strategy;
    if (o.Strategy) strategy = o.Strategy();
    bool nextPass = false;
    for (const HttpClient& client : detail::DownloadClients(o, strategy)) {
      for (const std::string& url : o.URLs) {
        AttemptResult a;
        {
          // The host slot lives only in this block, so it is given back before backoff, the digest
          // lookup and the replace.
          Result<detail::HostSlot> slot = detail::AcquireHostLimiter(ctx, url);
          if (!slot) return Fail(slot.error());
          dropForeignPartial(tmp, marker, url);
          std::error_code ec;
          if (!destDir.empty()) fs::create_directories(destDir, ec);
          a = transferWatched(ctx, o, client, url, tmp, strategy);
        }
        // The rest of this pass is dropped and the temporary file is kept, so the next pass
        // resumes with the new clients.
        if (a.outcome == Outcome::StrategyChanged) {
          nextPass = true;
          break;
        }
        if (a.outcome == Outcome::Failed) {
          lastErr = a.status.error();
          // On cancellation the context's error is returned as it is, without sanitising.
          if (ctx.Wait(kPassBackoff * pass)) return Fail(*ctx.Err());
          continue;
        }
        // An oversized body removes the temporary file and skips this client's remaining mirrors.
        if (a.tooLarge || (o.MaxBytes > 0 && a.done > o.MaxBytes)) {
          detail::RemoveQuietly(tmp);
          lastErr = detail::ErrTooLarge;
          break;
        }
        // A missing digest is tolerated unless RequireGitHubSHA is set. A mismatch removes the
        // temporary file and moves on to the next mirror, while a failed required lookup skips
        // this client's remaining mirrors.
        if (o.VerifyGitHubSHA) {
          Result<std::string> digest =
              ResolveGitHubAssetSHA256(ctx, client, url, detail::UserAgentOf(o));
          if (!digest && o.RequireGitHubSHA) {
            detail::RemoveQuietly(tmp);
            lastErr = Errorf("не удалось получить SHA256: %v", digest.error());
            break;
          }
          if (digest) {
            if (Status ok = VerifySHA256(tmp, *digest); !ok) {
              detail::RemoveQuietly(tmp);
              lastErr = ok.error();
              continue;
            }
          }
        }
        // A rejected file is removed, and this client's remaining mirrors are skipped.
        if (o.Validator) {
          if (Status ok = o.Validator(tmp); !ok) {
            detail::RemoveQuietly(tmp);
            lastErr = Errorf("проверка безопасности не пройдена: %v", ok.error());
            break;
          }
        }
        if (!destDir.empty()) {
          std::error_code ec;
          fs::create_directories(destDir, ec);
          if (ec) {
            detail::RemoveQuietly(tmp);
            lastErr = Errorf("mkdir %s: %s", PathToUtf8(destDir), ec.message());
            break;
          }
        }
        // On success the marker is removed too. On failure the temporary file is removed and,
        // after a 2 s wait, the next mirror starts from zero.
        Status replaced = ReplaceFile(tmp, o.DestPath);
        if (replaced) {
          detail::RemoveQuietly(marker);
          return {};
        }
        detail::RemoveQuietly(tmp);
        if (ctx.Wait(kReplaceBackoff)) return Fail(*ctx.Err());
        lastErr = replaced.error();
      }
      if (nextPass) break;
    }
  }
  // After every pass fails, the last error is returned sanitised; if no attempt recorded one, a
  // generic failure message is used instead.
  return Fail(SanitizeDownloadError(lastErr.value_or(Error("загрузка не удалась"))));
}

}  // namespace tev::downloader
