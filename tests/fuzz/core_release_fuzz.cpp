// A release description and version texts as a release server sends them:
// whatever they hold, decoding ends, the chosen asset is one of the
// release's and fits the rule, and the version order is consistent.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "core/components/components.h"
#include "fuzz_check.h"

using namespace tev::components;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tev::Result<CoreReleaseInfo> release = DecodeCoreRelease(text);
  if (release) {
    const ReleaseAsset* asset = ChooseCoreAsset(*release);
    if (asset) {
      FUZZ_CHECK(asset >= release->assets.data() &&
                 asset < release->assets.data() + release->assets.size());
      std::string name = tev::ToLowerASCII(asset->name);
      FUZZ_CHECK(name.ends_with(".zip") && name.find("mihomo") != std::string::npos);
    }
  }
  std::size_t half = size / 2;
  std::string_view a = text.substr(0, half), b = text.substr(half);
  tev::Result<int> ab = CompareCoreVersion(a, b);
  tev::Result<int> ba = CompareCoreVersion(b, a);
  // Both orders answer only when both texts are versions.
  if (ab && ba) FUZZ_CHECK(*ab == -*ba);
  if (ab) FUZZ_CHECK(*ab >= -1 && *ab <= 1);
  tev::Result<int> aa = CompareCoreVersion(a, a);
  FUZZ_CHECK(!aa || *aa == 0);
  return 0;
}
