// The Linux stand-in for the device facts: the machine id systemd keeps,
// the distribution's os-release, and the DMI product files of the firmware.
#include <fstream>
#include <sstream>

#include "base/text.h"
#include "core/sys/device.h"

namespace tev::sys::detail {
namespace {

namespace fs = std::filesystem;

std::string readTrimmed(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return std::string(TrimSpace(ss.str()));
}

// One value of an os-release file: unquoted, with the shell escapes that
// the format allows inside double quotes undone.
std::string osReleaseValue(std::string_view v) {
  v = TrimSpace(v);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    char quote = v.front();
    v = v.substr(1, v.size() - 2);
    if (quote == '\'') return std::string(v);
  }
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

std::string osVersion(const fs::path& root) {
  std::ifstream in(root / "etc/os-release");
  if (!in) in.open(root / "usr/lib/os-release");
  std::string pretty, name, version;
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos || line.starts_with('#')) continue;
    std::string key(TrimSpace(std::string_view(line).substr(0, eq)));
    std::string value = osReleaseValue(std::string_view(line).substr(eq + 1));
    if (key == "PRETTY_NAME") pretty = value;
    if (key == "NAME") name = value;
    if (key == "VERSION_ID") version = value;
  }
  if (!pretty.empty()) return pretty;
  if (!version.empty() && !name.empty()) return name + " " + version;
  return name;
}

}  // namespace

DeviceInfo ReadDeviceInfoBelow(const fs::path& root) {
  DeviceInfo info;
  info.HWID = readTrimmed(root / "etc/machine-id");
  if (info.HWID.empty()) info.HWID = readTrimmed(root / "var/lib/dbus/machine-id");
  info.OS = "Linux";
  info.OSVer = osVersion(root);
  info.Model = DescribeModel(readTrimmed(root / "sys/class/dmi/id/sys_vendor"),
                             readTrimmed(root / "sys/class/dmi/id/product_name"));
  return info;
}

DeviceInfo ReadDeviceInfo() { return ReadDeviceInfoBelow("/"); }

}  // namespace tev::sys::detail
