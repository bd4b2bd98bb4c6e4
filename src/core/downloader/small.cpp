// Small downloads: every client and mirror asked at once, the first good
// answer written in place.
#include <filesystem>
#include <optional>

#include "base/concurrency.h"
#include "base/format.h"
#include "base/text.h"
#include "core/downloader/internal.h"
#include "core/sys/file.h"

namespace tev::downloader {

namespace fs = std::filesystem;

namespace {

// One request's good answer: its status and header fields (no body), and
// the body in a file of the request's own (no file, path empty, when the
// answer had no body).
struct Fetched {
  net::HttpResponse head;
  std::string path;
  std::int64_t size = 0;
};

// Asks `url` and writes the body to `part` as it arrives, so that no more
// than a piece of it is ever in memory; a refused answer leaves no file.
Result<Fetched> fetchOne(const Context& ctx, const Options& o, const HttpClient& client,
                         const std::string& url, const std::string& part) {
  net::HttpRequest req;
  req.url = url;
  req.headers.push_back("User-Agent: " + detail::UserAgentOf(o));
  for (const auto& [name, value] : o.Headers) {
    std::string line = name;
    line.append(": ").append(value);
    req.headers.push_back(std::move(line));
  }
  Fetched f;
  std::optional<sys::OutputFile> out;
  std::optional<Error> refusal;
  req.onHeaders = [&](const net::HttpResponse& head) {
    if (head.status < 200 || head.status > 299) {
      refusal = Errorf("HTTP %d", head.status);
      return false;
    }
    fs::path path = PathFromUtf8(part);
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    Result<sys::OutputFile> opened =
        sys::OutputFile::Open(path, sys::OutputFile::Mode::kCreateOrTruncate, 0644);
    if (!opened) {
      refusal = opened.error();
      return false;
    }
    out.emplace(std::move(*opened));
    return true;
  };
  req.onData = [&](long, std::string_view chunk) {
    f.size += static_cast<std::int64_t>(chunk.size());
    if (o.MaxBytes > 0 && f.size > o.MaxBytes) {
      refusal = detail::ErrTooLarge;  // the rest is never read
      return false;
    }
    if (Status w = out->Write(chunk); !w) {
      refusal = w.error();
      return false;
    }
    return true;
  };
  Result<net::HttpResponse> resp = client.Do(ctx, std::move(req));
  if (out) {
    Status closed = out->Close();
    if (!closed && !refusal) refusal = closed.error();
  }
  std::optional<Error> failure = refusal;
  if (!failure && !resp) failure = resp.error();
  if (!failure && (resp->status < 200 || resp->status > 299)) {
    failure = Errorf("HTTP %d", resp->status);  // an answer without a body
  }
  if (failure) {
    if (out) detail::RemoveQuietly(part);
    return Fail(*failure);
  }
  f.head = std::move(*resp);
  if (out) f.path = part;
  return f;
}

}  // namespace

Status FetchSmallFileAtomic(const Context& ctx, const Options& o) {
  if (IsBlank(o.DestPath)) return Fail("DestPath пуст");
  Result<detail::DestLock> lock = detail::LockDest(ctx, o.DestPath);
  if (!lock) return Fail(lock.error());
  std::optional<DownloadStrategy> strategy;
  if (o.Strategy) strategy = o.Strategy();
  std::vector<HttpClient> clients = detail::DownloadClients(o, strategy);

  const std::string tmp = o.DestPath + ".tmp";
  std::size_t count = clients.size() * o.URLs.size();
  BoundedQueue<Result<Fetched>> results(std::max<std::size_t>(count, 1));
  // Cancelled once an answer won, so that the others wind down while it is
  // put in place; the group's Stop() joins them.
  auto [requestsCtx, cancelRest] = WithCancel(ctx);
  TaskGroup requests(requestsCtx);
  std::size_t n = 0;
  for (const HttpClient& client : clients) {
    for (const std::string& url : o.URLs) {
      // Each request's body in a file of its own beside the destination.
      std::string part = tmp + "." + std::to_string(n++);
      requests.Go([&o, &results, client, url, part](const Context& rctx) {
        (void)results.TryPush(fetchOne(rctx, o, client, url, part));  // sized for every result
      });
    }
  }

  std::optional<Error> lastErr;
  std::optional<net::HttpResponse> winner;
  // The bodies of answers nobody looked at, once every request ended.
  auto dropUnread = [&] {
    requests.Stop();
    results.Close();
    while (std::optional<Result<Fetched>> r = results.Pop(Context::Background())) {
      if (*r && !(*r)->path.empty()) detail::RemoveQuietly((*r)->path);
    }
  };
  for (std::size_t i = 0; i < count && !winner; ++i) {
    std::optional<Result<Fetched>> r = results.Pop(ctx);
    if (!r) {
      dropUnread();
      return Fail(*ctx.Err());
    }
    if (!*r) {
      lastErr = r->error();
      continue;
    }
    if ((*r)->size == 0) {
      if (!(*r)->path.empty()) detail::RemoveQuietly((*r)->path);  // an empty body never wins
      // Said only when no mirror had a better reason.
      if (!lastErr) lastErr = Error("сервер вернул пустой файл");
      continue;
    }
    detail::RemoveQuietly(tmp);  // left by an earlier run, it would block the rename
    std::error_code ec;
    fs::rename(PathFromUtf8((*r)->path), PathFromUtf8(tmp), ec);
    Status ok;
    if (ec) ok = Fail(Errorf("rename %s %s: %s", (*r)->path, tmp, ec.message()));
    if (ok && o.Transform) ok = o.Transform(tmp);
    if (ok && o.Validator) ok = o.Validator(tmp);
    if (!ok) {
      lastErr = ok.error();
      detail::RemoveQuietly((*r)->path);
      detail::RemoveQuietly(tmp);
      continue;
    }
    winner = std::move((*r)->head);
  }
  if (!winner) {
    dropUnread();
    return Fail(SanitizeDownloadError(lastErr.value_or(Error("загрузка не удалась"))));
  }
  cancelRest();
  if (o.OnResponse) o.OnResponse(*winner);
  Status replaced = ReplaceFile(tmp, o.DestPath);
  dropUnread();
  if (!replaced) return Fail(SanitizeDownloadError(replaced.error()));
  return {};
}

}  // namespace tev::downloader
