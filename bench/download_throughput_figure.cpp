// A release-sized download's throughput: DownloadLargeAssetAtomic of a
// 200 MiB file served from 127.0.0.1 (a cpp-httplib server in this
// process, reading the file in 1 MiB pieces) against the curl tool
// (`curl -o`, a child process) fetching the same address into a file. The
// figure is the downloader's throughput as a share of curl's, the median
// of the runs taken in turn; the goal is at least 0.9.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/downloader/downloader.h"
#include "core/sys/child.h"
#include "local_http.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kSize = std::uint64_t{200} << 20;
constexpr std::size_t kPiece = std::size_t{1} << 20;
constexpr int kRuns = 5;
constexpr double kGoalRatio = 0.9;

bool writeAsset(const fs::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(7);
  std::vector<std::uint64_t> block(kPiece / sizeof(std::uint64_t));
  for (std::uint64_t done = 0; done < kSize; done += kPiece) {
    for (auto& w : block) w = rng();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(kPiece));
  }
  return static_cast<bool>(out.flush());
}

// The file at `path`, whole, with a Content-Length; each answer reads it
// through a stream of its own.
httplib::Server::Handler serveFile(fs::path path) {
  return [path](const httplib::Request&, httplib::Response& res) {
    auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
    auto buf = std::make_shared<std::vector<char>>(kPiece);
    res.set_content_provider(
        kSize, "application/octet-stream",
        [in, buf](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          in->seekg(static_cast<std::streamoff>(offset));
          std::size_t n = std::min(length, kPiece);
          in->read(buf->data(), static_cast<std::streamsize>(n));
          if (static_cast<std::size_t>(in->gcount()) != n) return false;
          return sink.write(buf->data(), n);
        });
  };
}

double seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool whole(const fs::path& path) {
  std::error_code ec;
  return fs::file_size(path, ec) == kSize && !ec;
}

}  // namespace

int main() {
  fs::path dir =
      fs::temp_directory_path() / ("tevrolan-throughput-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  auto cleanup = [&] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  };
  if (!writeAsset(dir / "asset.bin")) {
    std::printf("download throughput: the 200 MiB file could not be written\n");
    cleanup();
    return 1;
  }
  tev::bench::LocalServer server(serveFile(dir / "asset.bin"));
  if (!server.Up()) {
    std::printf("download throughput: no port for the server\n");
    cleanup();
    return 1;
  }
  const std::string url = server.Url("/asset.bin");
  const fs::path mine = dir / "core.zip", theirs = dir / "curl.zip";

  auto runDownloader = [&]() -> double {
    std::error_code ec;
    fs::remove(mine, ec);
    tev::downloader::Options o;
    o.URLs = {url};
    o.DestPath = mine.string();
    o.AttemptsPerEndpoint = 1;
    o.OnProgress = [](std::int64_t, std::int64_t, std::int64_t, std::int64_t) {};
    Clock::time_point start = Clock::now();
    tev::Status st = tev::downloader::DownloadLargeAssetAtomic(tev::Context::Background(), o);
    double s = seconds(start);
    if (!st || !whole(mine)) {
      std::printf("download throughput: the download failed: %s\n",
                  st ? "short file" : st.error().Text().c_str());
      return -1;
    }
    return s;
  };
  auto runCurl = [&]() -> double {
    std::error_code ec;
    fs::remove(theirs, ec);
    Clock::time_point start = Clock::now();
    auto child =
        tev::sys::Child::Start(TEV_CURL_EXE, {"-s", "-f", "-o", theirs.string(), url}, dir);
    int code = child ? (*child)->Wait() : -1;
    double s = seconds(start);
    if (code != 0 || !whole(theirs)) {
      std::printf("download throughput: curl failed (exit %d)\n", code);
      return -1;
    }
    return s;
  };

  // Once each unmeasured: the file in the page cache, the code paged in.
  if (runDownloader() < 0 || runCurl() < 0) {
    cleanup();
    return 1;
  }
  std::vector<double> ours, curls, ratios;
  for (int run = 0; run < kRuns; ++run) {
    // Turn about, so that neither side always goes first.
    double a = 0, b = 0;
    if (run % 2 == 0) {
      a = runDownloader();
      b = runCurl();
    } else {
      b = runCurl();
      a = runDownloader();
    }
    if (a < 0 || b < 0) {
      cleanup();
      return 1;
    }
    ours.push_back(a);
    curls.push_back(b);
    ratios.push_back(b / a);
    std::printf("  run %d: downloader %.3f s (%.0f MiB/s), curl %.3f s (%.0f MiB/s): %.3fx\n",
                run + 1, a, 200 / a, b, 200 / b, b / a);
  }
  double ratio = tev::bench::Median(ratios);
  std::printf(
      "download throughput of a 200 MiB file from 127.0.0.1: the downloader %.0f MiB/s, curl "
      "%.0f MiB/s (medians of %d runs); the downloader at a median %.3fx curl's (goal >= "
      "%.1fx: %s)\n",
      200 / tev::bench::Median(ours), 200 / tev::bench::Median(curls), kRuns, ratio, kGoalRatio,
      ratio >= kGoalRatio ? "met" : "MISSED");
  cleanup();
  return 0;
}
