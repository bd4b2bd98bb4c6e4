// The Linux stand-in for the Internet Settings registry key: one JSON file
//   {"ProxyEnable": 1, "ProxyServer": "127.0.0.1:7890", "ProxyOverride": "...",
//    "Connections": {"<phone-book entry>": {"Flags": 3, "ProxyServer": ..., ...}}}
// A missing file is a key without values; the entries of "Connections" play
// the dial-up and VPN entries of the phone books.
#include "core/sys/internet_settings.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "core/sys/file.h"

namespace tev::sys {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Serialises read-modify-write cycles of this process.
std::mutex& storeMu() {
  static std::mutex mu;
  return mu;
}

fs::path storePath() {
  // A non-empty $TEV_PROXY_STORE wins; XDG_CONFIG_HOME counts only when it is absolute, then
  // $HOME/.config, and last the temporary folder.
  if (const char* p = std::getenv("TEV_PROXY_STORE"); p && *p) return p;
  fs::path base;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    base = fs::path(h) / ".config";
  } else {
    base = fs::temp_directory_path();
  }
  return base / "tevrolan" / "internet-settings.json";
}

Result<json> readStore(const fs::path& path) {
  std::error_code ec;
  // A missing file reads as an empty object; an error from exists itself falls through to the
  // open, which then reports the failure.
  if (!fs::exists(path, ec) && !ec) return json::object();
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open %s: cannot read the settings store", path));
  std::stringstream text;
  text << in.rdbuf();
  // Parsing without exceptions: malformed JSON yields a discarded value, reported the same way as
  // a document that is not an object.
  json doc = json::parse(text.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(Errorf("%s: not a settings store", path));
  return doc;
}

Status writeStore(const fs::path& path, const json& doc) {
  std::error_code ec;
  // A failure here is not reported; opening the temporary file below then fails with its own
  // error.
  fs::create_directories(path.parent_path(), ec);
  fs::path tmp = path;
  tmp += ".tmp";
  // The document goes to "<path>.tmp", is synced, then renamed over the store, so a reader sees
  // the old file or the complete new one; the temporary file is removed after any failed step.
  auto file = OutputFile::Open(tmp, OutputFile::Mode::kCreateOrTruncate, 0600);
  if (!file) return Fail(file.error());
  Status s = file->Write(doc.dump(2));
  if (s) s = file->Sync();
  if (s) s = file->Close();
  if (s) s = ReplaceFile(tmp, path);
  if (!s) fs::remove(tmp, ec);
  return s;
}

void applyTo(json& conn, const ProxyOptions& o, bool defaultConnection) {
  if (defaultConnection) {
    // The default connection stores ProxyEnable from the proxy bit alone, e.g. flags 3 gives 1 and
    // flags 1 gives 0; phone-book entries keep the flags whole.
    conn["ProxyEnable"] = (o.flags & kProxyTypeProxy) ? 1 : 0;
  } else {
    conn["Flags"] = o.flags;
  }
  // An absent server or bypass leaves the stored value as it was.
  if (o.server) conn["ProxyServer"] = *o.server;
  if (o.bypass) conn["ProxyOverride"] = *o.bypass;
}

template <typename T>
std::optional<T> valueOf(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end()) return std::nullopt;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return std::nullopt;
  } else {
    // Negative, fractional and non-numeric values count as absent.
    if (!it->is_number_unsigned()) return std::nullopt;
  }
  return it->get<T>();
}

}  // namespace

Status ApplyProxyOptions(const ProxyOptions& options) {
  std::lock_guard lock(storeMu());
  fs::path path = storePath();
  auto doc = readStore(path);
  if (!doc) return Fail(doc.error());
  applyTo(*doc, options, true);
  auto conns = doc->find("Connections");
  // A "Connections" value that is not an object, and any entry in it that is not one, is left
  // untouched.
  if (conns != doc->end() && conns->is_object()) {
    for (auto& [name, conn] : conns->items()) {
      if (conn.is_object()) applyTo(conn, options, false);
    }
  }
  return writeStore(path, *doc);
}

Result<InternetSettingsValues> ReadInternetSettings() {
  std::lock_guard lock(storeMu());
  auto doc = readStore(storePath());
  if (!doc) return Fail(doc.error());
  return InternetSettingsValues{
      valueOf<std::uint32_t>(*doc, "ProxyEnable"),
      valueOf<std::string>(*doc, "ProxyServer"),
      valueOf<std::string>(*doc, "ProxyOverride"),
  };
}

}  // namespace tev::sys
