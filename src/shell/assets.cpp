/*
 * Serves files embedded in the program by exact path match and picks a Content-Type from the
 * file's extension.
 */
#include "shell/assets.h"

#include <array>
#include <utility>

namespace tev::shell {

const EmbeddedFile* AssetTable::Find(std::string_view path) const {
  // The root path serves the embedded index page.
  if (path == "/") path = "/index.html";
  for (const EmbeddedFile& f : files_) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

std::string_view ContentTypeFor(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  // Matching is a case-sensitive suffix test, so "A.HTML" and unknown extensions fall back to
  // application/octet-stream.
  for (const auto& [ext, type] : kTypes) {
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace tev::shell
