// Facts about this machine that other parts send or show: the device
// identity sent with subscription and theme-workshop requests.
//
// Windows reads the registry (machine GUID, product name and build, BIOS
// manufacturer and product). The Linux stand-in reads the same kind of
// facts where Linux keeps them: /etc/machine-id, os-release and the DMI
// product files, and reports "Linux" as its OS rather than pretending.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace tev::sys {

struct DeviceInfo {
  std::string HWID;   // the machine GUID; empty when unknown
  std::string OS;     // "Windows" (the Linux stand-in: "Linux")
  std::string OSVer;  // e.g. "Windows 11 Pro 23H2 build 22631"
  std::string Model;  // manufacturer and product, e.g. "LENOVO 20XW"
  bool operator==(const DeviceInfo&) const = default;
};

// Read once per process, on first use.
const DeviceInfo& GetDeviceInfo();

// x-hwid (when known), x-device-os (always), x-ver-os and x-device-model
// (when known).
std::map<std::string, std::string> SubscriptionHeaders();
std::map<std::string, std::string> SubscriptionHeadersFor(const DeviceInfo& info);

namespace detail {
// Product name, display version and "build N" joined by single spaces,
// leaving out empty parts. Windows 11 still calls itself "Windows 10" in
// its product name; a build of 22000 or more corrects that.
std::string DescribeWindowsVersion(std::string_view productName, std::string_view displayVersion,
                                   std::string_view buildNumber);
// "<manufacturer> <product>", unless the product name already starts with
// the manufacturer's (letter case ignored); else whichever is present.
std::string DescribeModel(std::string_view manufacturer, std::string_view product);

// Reads the facts afresh from the platform.
DeviceInfo ReadDeviceInfo();
#ifndef _WIN32
// The Linux stand-in with every file looked up below `root` (tests).
DeviceInfo ReadDeviceInfoBelow(const std::filesystem::path& root);
#endif
}  // namespace detail

}  // namespace tev::sys
