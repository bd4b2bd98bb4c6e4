// What the download figures share: an HTTP server on 127.0.0.1 in this
// process (cpp-httplib, a thread of its own) and the median of a run's
// samples.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "support/local_server.h"

namespace tev::bench {

// Every GET answered by `handler`; Up() says whether it listens.
class LocalServer : public test::LocalServer {
 public:
  explicit LocalServer(httplib::Server::Handler handler) {
    Http().Get(".*", std::move(handler));
    Start();
  }
};

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace tev::bench
