/*
 * Holds the controller's bearer secret and its base URL. The secret is made once per process from
 * libsodium's random bytes. The base URL lives in a static guarded by a shared mutex;
 * UpdateAPIBaseURL writes it, and APIBaseURL and APIURL read it, falling back to the default while
 * it is empty.
 */
#include "core/clash/controller_access.h"

#include <sodium.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "base/shared_mutex.h"
#include "core/clash/runtime_config.h"

namespace tev::clash {
namespace {

constexpr std::string_view kDefaultBaseURL = "http://127.0.0.1:9090";

std::string newSecret() {
  // sodium_init picks the system's random source; randombytes aborts the
  // process if that source ever fails.
  if (sodium_init() < 0) std::abort();
  std::array<unsigned char, 16> raw{};
  randombytes_buf(raw.data(), raw.size());
  // bin2hex writes two digits per byte plus a terminating NUL, so 16 bytes need 33 chars. The NUL
  // is popped below, which leaves 32 digits.
  std::string hex(raw.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), raw.data(), raw.size());
  hex.pop_back();
  // The raw bytes are wiped once their hex form exists.
  sodium_memzero(raw.data(), raw.size());
  return hex;
}

struct BaseURL {
  SharedMutex mu;
  std::string url;
};

BaseURL& baseURL() {
  static BaseURL b;
  return b;
}

// "scheme://host[:port]" without path, query and fragment; empty when there
// is no host.
std::string originOf(std::string_view url) {
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string_view rest = url.substr(sep + 3);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (host.empty() || host.starts_with(':')) return {};
  std::string out = std::string(url.substr(0, sep + 3)) + std::string(host);
  while (out.ends_with('/')) out.pop_back();
  return out;
}

}  // namespace

const std::string& APISecret() {
  // As a function-local static, it is made on the first call, and its initialisation is
  // thread-safe.
  static const std::string secret = newSecret();
  return secret;
}

void UpdateAPIBaseURL(std::string_view address) {
  std::string url = NormalizeControllerHostPort(address);
  if (!url.starts_with("http://") && !url.starts_with("https://")) url = "http://" + url;
  std::string origin = originOf(url);
  BaseURL& b = baseURL();
  std::unique_lock lock(b.mu);
  b.url = origin.empty() ? std::string(kDefaultBaseURL) : origin;
}

std::string APIBaseURL() {
  BaseURL& b = baseURL();
  std::shared_lock lock(b.mu);
  return b.url.empty() ? std::string(kDefaultBaseURL) : b.url;
}

std::string APIURL(std::string_view path) {
  std::string url = APIBaseURL();
  // "/version" is appended as it is, while "version" first gets a "/".
  if (!path.starts_with('/')) url += '/';
  url += path;
  return url;
}

}  // namespace tev::clash
