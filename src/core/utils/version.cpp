/*
 * Trims, then strips one "v" and then one "V", so "vV2" becomes "2".
 */
#include "core/utils/version.h"

#include "base/text.h"

namespace tev {

std::string NormalizeVersion(std::string_view text) {
  std::string v(TrimSpace(text));
  if (v.starts_with('v')) v.erase(0, 1);
  if (v.starts_with('V')) v.erase(0, 1);
  return v;
}

}  // namespace tev
