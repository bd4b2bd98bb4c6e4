// A small HTTP client for the module's one-off requests to outside
// services (the WARP registration): one request, a whole-request time
// limit, cancellation through a Context, the body read in full.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tev::clash {

struct HttpResponse {
  long status = 0;
  std::string body;
};

// POSTs `body` to `url` with `headers` ("Name: value"). Fails only when no
// response arrives (connection, TLS, time limit, cancellation); any status
// is a response.
Result<HttpResponse> HttpPost(const Context& ctx, std::string_view url,
                              const std::vector<std::string>& headers, std::string_view body,
                              std::chrono::milliseconds timeout);

}  // namespace tev::clash
