// Small downloads: every client and mirror asked at once, the first good
// answer written in place.
#include <filesystem>

#include "base/concurrency.h"
#include "base/format.h"
#include "base/text.h"
#include "core/downloader/internal.h"
#include "core/sys/file.h"

namespace tev::downloader {

namespace fs = std::filesystem;

namespace {

Result<net::HttpResponse> fetchOne(const Context& ctx, const Options& o, const HttpClient& client,
                                   const std::string& url) {
  net::HttpRequest req;
  req.url = url;
  req.headers.push_back("User-Agent: " + detail::UserAgentOf(o));
  for (const auto& [name, value] : o.Headers) {
    std::string line = name;
    line.append(": ").append(value);
    req.headers.push_back(std::move(line));
  }
  if (o.MaxBytes > 0) {
    // One byte more than allowed tells a body over the limit from one at it.
    req.maxBody = static_cast<std::size_t>(o.MaxBytes) + 1;
    req.truncateBody = true;
  }
  Result<net::HttpResponse> resp = client.Do(ctx, std::move(req));
  if (!resp) return resp;
  if (resp->status < 200 || resp->status > 299) return Fail(Errorf("HTTP %d", resp->status));
  if (o.MaxBytes > 0 && static_cast<std::int64_t>(resp->body.size()) > o.MaxBytes) {
    return Fail("загруженный файл превышает лимит размера");
  }
  return resp;
}

Status writeTemp(const std::string& tmp, const std::string& body) {
  fs::path path = PathFromUtf8(tmp);
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  Result<sys::OutputFile> f =
      sys::OutputFile::Open(path, sys::OutputFile::Mode::kCreateOrTruncate, 0644);
  if (!f) return Fail(f.error());
  if (Status w = f->Write(body); !w) return w;
  return f->Close();
}

}  // namespace

Status FetchSmallFileAtomic(const Context& ctx, const Options& o) {
  if (IsBlank(o.DestPath)) return Fail("DestPath пуст");
  Result<detail::DestLock> lock = detail::LockDest(ctx, o.DestPath);
  if (!lock) return Fail(lock.error());
  std::optional<DownloadStrategy> strategy;
  if (o.Strategy) strategy = o.Strategy();
  std::vector<HttpClient> clients = detail::DownloadClients(o, strategy);

  std::size_t count = clients.size() * o.URLs.size();
  BoundedQueue<Result<net::HttpResponse>> results(std::max<std::size_t>(count, 1));
  TaskGroup requests(ctx);  // its Stop() cancels the requests still running and joins them
  for (const HttpClient& client : clients) {
    for (const std::string& url : o.URLs) {
      requests.Go([&o, &results, client, url](const Context& rctx) {
        (void)results.TryPush(fetchOne(rctx, o, client, url));  // sized for every result
      });
    }
  }

  const std::string tmp = o.DestPath + ".tmp";
  std::optional<Error> lastErr;
  std::optional<net::HttpResponse> winner;
  for (std::size_t i = 0; i < count && !winner; ++i) {
    std::optional<Result<net::HttpResponse>> r = results.Pop(ctx);
    if (!r) {
      requests.Stop();
      return Fail(*ctx.Err());
    }
    if (!*r) {
      lastErr = r->error();
      continue;
    }
    if ((*r)->body.empty()) {
      // Said only when no mirror had a better reason.
      if (!lastErr) lastErr = Error("сервер вернул пустой файл");
      continue;
    }
    Status ok = writeTemp(tmp, (*r)->body);
    if (ok && o.Transform) ok = o.Transform(tmp);
    if (ok && o.Validator) ok = o.Validator(tmp);
    if (!ok) {
      lastErr = ok.error();
      detail::RemoveQuietly(tmp);
      continue;
    }
    winner = std::move(**r);
  }
  requests.Stop();
  if (!winner) return Fail(SanitizeDownloadError(lastErr.value_or(Error("загрузка не удалась"))));
  if (o.OnResponse) {
    winner->body.clear();
    o.OnResponse(*winner);
  }
  Status replaced = ReplaceFile(tmp, o.DestPath);
  if (!replaced) return Fail(SanitizeDownloadError(replaced.error()));
  return {};
}

}  // namespace tev::downloader
