/*
 * Builds the device identity headers and the readable OS-version and model strings. The platform
 * reader fills DeviceInfo once, and these helpers format it and pass it on.
 */
#include "core/sys/device.h"

#include <charconv>

#include "base/text.h"

namespace tev::sys {

const DeviceInfo& GetDeviceInfo() {
  // A function-local static is initialised once, even under concurrent first calls, so the facts
  // are never read again during the process.
  static const DeviceInfo info = detail::ReadDeviceInfo();
  return info;
}

std::map<std::string, std::string> SubscriptionHeaders() {
  return SubscriptionHeadersFor(GetDeviceInfo());
}

std::map<std::string, std::string> SubscriptionHeadersFor(const DeviceInfo& info) {
  std::map<std::string, std::string> h;
  if (!info.HWID.empty()) h["x-hwid"] = info.HWID;
  h["x-device-os"] = info.OS;
  if (!info.OSVer.empty()) h["x-ver-os"] = info.OSVer;
  if (!info.Model.empty()) h["x-device-model"] = info.Model;
  return h;
}

namespace detail {

std::string DescribeWindowsVersion(std::string_view productName, std::string_view displayVersion,
                                   std::string_view buildNumber) {
  std::string product(TrimSpace(productName));
  std::string_view display = TrimSpace(displayVersion);
  std::string_view build = TrimSpace(buildNumber);
  long long n = 0;
  auto [end, ec] = std::from_chars(build.data(), build.data() + build.size(), n);
  // Only a build made wholly of digits counts: "22631" parses, while "22631a" or an empty build
  // leaves the product name as given.
  bool parsed = ec == std::errc() && end == build.data() + build.size() && !build.empty();
  constexpr std::string_view kTen = "Windows 10";
  if (parsed && n >= 22000) {
    // Only the first "Windows 10" is replaced; e.g. "Windows 10 Pro", "23H2", "22631" gives
    // "Windows 11 Pro 23H2 build 22631".
    if (auto pos = product.find(kTen); pos != std::string::npos) {
      product.replace(pos, kTen.size(), "Windows 11");
    }
  }
  std::string out;
  auto add = [&out](std::string_view part) {
    if (part.empty()) return;
    if (!out.empty()) out += ' ';
    out += part;
  };
  add(product);
  add(display);
  if (!build.empty()) add("build " + std::string(build));
  return out;
}

std::string DescribeModel(std::string_view manufacturer, std::string_view product) {
  std::string_view m = TrimSpace(manufacturer), p = TrimSpace(product);
  if (!m.empty() && !p.empty()) {
    if (!ToLowerASCII(p).starts_with(ToLowerASCII(m))) {
      return std::string(m) + " " + std::string(p);
    }
    return std::string(p);
  }
  // Here at most one part is non-empty; when both are empty the result is an empty string.
  return std::string(p.empty() ? m : p);
}

}  // namespace detail
}  // namespace tev::sys
