// Small downloads: every client and mirror asked at once, the first good
// answer written in place.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "core/downloader/internal.h"
#include "core/sys/file.h"

namespace tev::downloader {

namespace fs = std::filesystem;

namespace {

// One request of a small file: the body goes to a file of its own beside the
// destination as it arrives, so that no more than a piece of it is ever in
// memory; a refused answer leaves no file.
class Part {
 public:
  explicit Part(std::string path) : path_(std::move(path)) {}
  Part(const Part&) = delete;
  Part& operator=(const Part&) = delete;
  ~Part() { Discard(); }

  net::HttpRequest Request(const Options& o, const HttpClient& client, const std::string& url) {
    net::HttpRequest req;
    req.url = url;
    req.headers.push_back("User-Agent: " + detail::UserAgentOf(o));
    for (const auto& [name, value] : o.Headers) {
      std::string line = name;
      line.append(": ").append(value);
      req.headers.push_back(std::move(line));
    }
    req.onHeaders = [this](const net::HttpResponse& head) { return open(head); };
    req.onData = [this, max = o.MaxBytes](long, std::string_view chunk) {
      return write(chunk, max);
    };
    return client.Apply(std::move(req));
  }

  // The request's answer, the body written: nil when it is good.
  Status End(const Result<net::HttpResponse>& resp) {
    if (out_) {
      Status closed = out_->Close();
      out_.reset();
      if (!closed && !refusal_) refusal_ = closed.error();
    }
    std::optional<Error> failure = refusal_;
    if (!failure && !resp) failure = resp.error();
    if (!failure && (resp->status < 200 || resp->status > 299)) {
      failure = Errorf("HTTP %d", resp->status);  // an answer without a body
    }
    if (failure) {
      Discard();
      return Fail(*failure);
    }
    return {};
  }

  // The file goes, whatever state it is in.
  void Discard() {
    out_.reset();
    if (written_) detail::RemoveQuietly(path_);
    written_ = false;
  }

  const std::string& Path() const { return path_; }
  std::int64_t Size() const { return size_; }

 private:
  bool open(const net::HttpResponse& head) {
    if (head.status < 200 || head.status > 299) {
      refusal_ = Errorf("HTTP %d", head.status);
      return false;
    }
    fs::path path = PathFromUtf8(path_);
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    Result<sys::OutputFile> opened =
        sys::OutputFile::Open(path, sys::OutputFile::Mode::kCreateOrTruncate, 0644);
    if (!opened) {
      refusal_ = opened.error();
      return false;
    }
    out_.emplace(std::move(*opened));
    written_ = true;
    return true;
  }

  bool write(std::string_view chunk, std::int64_t max) {
    size_ += static_cast<std::int64_t>(chunk.size());
    if (max > 0 && size_ > max) {
      refusal_ = detail::ErrTooLarge;  // the rest is never read
      return false;
    }
    if (Status w = out_->Write(chunk); !w) {
      refusal_ = w.error();
      return false;
    }
    return true;
  }

  std::string path_;
  std::optional<sys::OutputFile> out_;
  bool written_ = false;  // the file was made
  std::int64_t size_ = 0;
  std::optional<Error> refusal_;
};

}  // namespace

Status FetchSmallFileAtomic(const Context& ctx, const Options& o) {
  if (IsBlank(o.DestPath)) return Fail("DestPath пуст");
  Result<detail::DestLock> lock = detail::LockDest(ctx, o.DestPath);
  if (!lock) return Fail(lock.error());
  std::optional<DownloadStrategy> strategy;
  if (o.Strategy) strategy = o.Strategy();

  // Every client and mirror at once, all from this thread.
  const std::string tmp = o.DestPath + ".tmp";
  std::vector<std::unique_ptr<Part>> parts;
  std::vector<net::HttpRequest> requests;
  for (const HttpClient& client : detail::DownloadClients(o, strategy)) {
    for (const std::string& url : o.URLs) {
      parts.push_back(std::make_unique<Part>(tmp + "." + std::to_string(parts.size())));
      requests.push_back(parts.back()->Request(o, client, url));
    }
  }

  std::optional<Error> lastErr;
  std::optional<net::HttpResponse> winner;
  net::HttpDoAll(ctx, requests, [&](std::size_t i, Result<net::HttpResponse> resp) {
    Part& part = *parts[i];
    if (Status ok = part.End(resp); !ok) {
      lastErr = ok.error();
      return true;
    }
    if (part.Size() == 0) {
      part.Discard();  // an empty body never wins
      // Said only when no mirror had a better reason.
      if (!lastErr) lastErr = Error("сервер вернул пустой файл");
      return true;
    }
    detail::RemoveQuietly(tmp);  // left by an earlier run, it would block the rename
    std::error_code ec;
    fs::rename(PathFromUtf8(part.Path()), PathFromUtf8(tmp), ec);
    Status ok;
    if (ec) ok = Fail(Errorf("rename %s %s: %s", part.Path(), tmp, ec.message()));
    if (ok && o.Transform) ok = o.Transform(tmp);
    if (ok && o.Validator) ok = o.Validator(tmp);
    if (!ok) {
      lastErr = ok.error();
      part.Discard();
      detail::RemoveQuietly(tmp);
      return true;
    }
    winner = std::move(*resp);
    return false;  // the others end here
  });
  parts.clear();  // the files of the requests that were ended go
  if (!winner) {
    if (std::optional<Error> err = ctx.Err()) return Fail(*err);
    return Fail(SanitizeDownloadError(lastErr.value_or(Error("загрузка не удалась"))));
  }
  if (o.OnResponse) o.OnResponse(*winner);
  Status replaced = ReplaceFile(tmp, o.DestPath);
  if (!replaced) return Fail(SanitizeDownloadError(replaced.error()));
  return {};
}

}  // namespace tev::downloader
