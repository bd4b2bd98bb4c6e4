// Geodata downloads: the key's file replaced atomically by the download.
#include "base/format.h"
#include "base/text.h"
#include "internal.h"

namespace tev::components {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kGeoDownloadMax = std::int64_t{200} * 1024 * 1024;
// The validator rejects a download smaller than this many bytes.
constexpr std::uintmax_t kGeoMinSize = 1024;

}  // namespace

Status UpdateGeoDB(const Context& ctx, std::string_view key, std::string_view url,
                   const std::optional<downloader::DownloadStrategy>& strategy,
                   const ProgressFunc& onProgress) {
  // An unknown key fails here, before any folder is created.
  Result<fs::path> dest = GeoDBPath(key);
  if (!dest) return Fail(dest.error());
  std::string k = ToLowerASCII(TrimSpace(key));
  // Only the mmdb key gets this extension check on the path from GeoDBPath.
  if (k == "mmdb" && dest->extension() != ".mmdb") {
    return Fail(Sprintf("mmdb: некорректное расширение целевого пути: %s", PathToUtf8(*dest)));
  }
  std::error_code ec;
  fs::create_directories(dest->parent_path(), ec);
  downloader::Options o =
      detail::DownloadOptions(std::string(TrimSpace(url)), *dest, "Tevrolan-GeoUpdater",
                              kGeoDownloadMax, strategy, onProgress);
  // Runs on the temporary download before DownloadLargeAssetAtomic accepts it. It captures k by
  // value for use in messages; for example, an 800-byte file fails with the size error.
  o.Validator = [k](const std::string& tempPath) -> Status {
    std::error_code sizeErr;
    std::uintmax_t size = fs::file_size(PathFromUtf8(tempPath), sizeErr);
    if (sizeErr) return Fail(Sprintf("%s: %s", k, sizeErr.message()));
    if (size < kGeoMinSize) {
      return Fail(Sprintf("%s: аномальный размер файла: %d bytes", k, size));
    }
    return {};
  };
  return downloader::DownloadLargeAssetAtomic(ctx, o);
}

}  // namespace tev::components
