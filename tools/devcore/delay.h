// Delay tests. Through DIRECT and the nodes devcore can speak (http, socks5,
// direct) the delay is the measured time of a HEAD request for the test URL
// through that node, checked against the expected status codes. For an
// https:// URL devcore, which speaks no TLS, measures up to the established
// tunnel. Node types devcore cannot speak answer from a deterministic value:
// the node's `x-devcore-delay` (negative: the test times out; 0: the test
// fails) or, without it, a value between 20 and 419 ms derived from the node;
// the answer still takes that long, so time-outs behave for real.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "proxies.h"

namespace devcore {

// Expected status ranges as "200/204" or "200-299"; empty or "*" means any.
class StatusRanges {
 public:
  static std::optional<StatusRanges> Parse(std::string_view text);
  bool Accepts(int status) const;

 private:
  std::vector<std::pair<int, int>> ranges_;
};

enum class DelayOutcome { Ok, Timeout, Failed };

struct DelayResult {
  DelayOutcome outcome = DelayOutcome::Failed;
  int delay = 0;  // ms, for Ok
  std::string error;
};

// Tests `name` (a node or a group, through its current pick) and records the
// result in the table. `stop` ends a waiting test early (shutdown).
DelayResult TestDelay(ProxyTable& table, const std::string& name, const std::string& url,
                      int timeoutMs, const StatusRanges& expected, const tev::Context& stop);

// The delay a node of a type devcore cannot speak answers with.
int DeterministicDelay(const NodeSpec& node);

}  // namespace devcore
