/*
 * Sends one POST through libcurl's easy interface and gathers the whole response body in memory.
 * The handle and header list are owned through deleters, so every return frees them; curl feeds
 * body chunks to appendBody and polls checkCancel during the transfer, so an ending Context stops
 * a request already in flight.
 */
#include "core/clash/http_client.h"

#include <curl/curl.h>

#include <memory>

#include "base/format.h"

namespace tev::clash {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Returning a count other than size*n would make curl end the transfer with a write error.
std::size_t appendBody(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Ends the transfer as soon as the caller's context ends.
int checkCancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(user)->Done() ? 1 : 0;
}

}  // namespace

Result<HttpResponse> HttpPost(const Context& ctx, std::string_view url,
                              const std::vector<std::string>& headers, std::string_view body,
                              std::chrono::milliseconds timeout) {
  if (std::optional<Error> err = ctx.Err()) return Fail(*err);
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Fail("curl: initialisation failed");
  std::unique_ptr<curl_slist, ListDeleter> list;
  for (const std::string& h : headers) {
    curl_slist* grown = curl_slist_append(list.get(), h.c_str());
    if (!grown) return Fail("curl: out of memory");
    (void)list.release();
    // curl_slist_append returns the head of the grown list, so the old head is released, not
    // freed, before the new one is owned.
    list.reset(grown);
  }
  HttpResponse resp;
  std::string u(url);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, u.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // Curl does not copy POSTFIELDS, so `body` must outlive curl_easy_perform; the explicit size
  // means no terminating NUL is needed.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &appendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp.body);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &checkCancel);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return Fail(ctx.Err().value_or(ErrCanceled));
  if (rc != CURLE_OK) return Fail(Errorf("Post %q: %s", url, curl_easy_strerror(rc)));
  // Any HTTP status, 404 or 500 included, comes back as a response.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

}  // namespace tev::clash
