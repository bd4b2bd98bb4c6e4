// The page's files as the bridge serves them: a table of paths and bytes.
// The executable's table is generated at build time from frontend/dist
// (EmbeddedUi(), cmake/EmbedUi.cmake); tests build small tables of their own.
#pragma once

#include <span>
#include <string_view>

namespace tev::shell {

struct EmbeddedFile {
  std::string_view path;  // "/index.html", "/assets/index-1a2b.js", ...
  std::string_view data;
};

class AssetTable {
 public:
  AssetTable() = default;
  explicit AssetTable(std::span<const EmbeddedFile> files) : files_(files) {}
  // "/" is "/index.html"; nothing for unknown paths.
  const EmbeddedFile* Find(std::string_view path) const;
  std::size_t Size() const { return files_.size(); }

 private:
  std::span<const EmbeddedFile> files_;
};

// The MIME type by the file's extension; "application/octet-stream" when unknown.
std::string_view ContentTypeFor(std::string_view path);

// The page built into this executable (empty in builds without it).
const AssetTable& EmbeddedUi();

}  // namespace tev::shell
