// The readiness probe's verdict: what the last failed request to a starting
// core's controller says about why the core never became ready, in words
// the user can act on.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace tev::appcore {

// The first matching explanation of `last` (none: the probe ran out of
// time without a recorded failure).
std::string ClassifyProbeError(const std::optional<Error>& last);

}  // namespace tev::appcore
