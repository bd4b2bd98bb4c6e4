/*
 * Tests for how device facts are gathered and sent. The string builders for the Windows version
 * and the machine model are driven by input tables. SubscriptionHeadersFor turns a DeviceInfo into
 * request headers. The Linux reader is pointed at a fake root folder filled with the files it
 * looks for.
 */
#include "core/sys/device.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace tev::sys {
namespace {

using test::TempDir;
using test::WriteText;

// Each part is trimmed and empty parts are dropped. The display version and "build N" are joined
// with spaces. "Windows 10" becomes "Windows 11" only when the build is purely numeric and at
// least 22000: 22000 becomes 11, 21999 stays 10, and "22631x" stays 10. Only the leading product
// name is changed, so "for Windows 10 fans" is kept.
TEST(DescribeWindowsVersion, JoinsPartsAndCorrectsWindows11) {
  struct Case {
    const char *product, *display, *build, *want;
  } cases[] = {
      {"Windows 10 Pro", "23H2", "22631", "Windows 11 Pro 23H2 build 22631"},
      {"Windows 10 Pro", "22H2", "19045", "Windows 10 Pro 22H2 build 19045"},
      {"Windows 10 Home", "", "22000", "Windows 11 Home build 22000"},
      {"Windows 10 Home", "", "21999", "Windows 10 Home build 21999"},
      {"Windows 11 Pro", "24H2", "26100", "Windows 11 Pro 24H2 build 26100"},
      {"Windows 10 Pro for Windows 10 fans", "", "22621",
       "Windows 11 Pro for Windows 10 fans build 22621"},
      {"Windows 10 Pro", "", "22631x", "Windows 10 Pro build 22631x"},
      {" Windows Server 2022 ", " 21H2 ", " 20348 ", "Windows Server 2022 21H2 build 20348"},
      {"", "", "", ""},
      {"", "23H2", "", "23H2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::DescribeWindowsVersion(c.product, c.display, c.build), c.want) << c.product;
  }
}

// The manufacturer is prefixed unless the product already starts with it, compared without regard
// to case. So "Dell Inc." is not added to "dell inc. XPS 13", and the product's own spelling is
// kept. An empty side is simply left out.
TEST(DescribeModel, LeavesOutAManufacturerTheProductAlreadyNames) {
  struct Case {
    const char *manufacturer, *product, *want;
  } cases[] = {
      {"LENOVO", "20XW", "LENOVO 20XW"},
      {"Dell Inc.", "dell inc. XPS 13", "dell inc. XPS 13"},
      {"HP", "HP EliteBook 840", "HP EliteBook 840"},
      {"", "Virtual Machine", "Virtual Machine"},
      {"QEMU", "", "QEMU"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::DescribeModel(c.manufacturer, c.product), c.want) << c.product;
  }
}

// Each DeviceInfo field maps to one x- header. Fields with empty values get no header, so the bare
// case leaves only x-device-os.
TEST(SubscriptionHeaders, EmptyFactsAreLeftOutButTheOSIsAlwaysSent) {
  DeviceInfo full{"4c4c4544-0042", "Windows", "Windows 11 Pro 23H2 build 22631", "LENOVO 20XW"};
  EXPECT_EQ(SubscriptionHeadersFor(full),
            (std::map<std::string, std::string>{{"x-hwid", "4c4c4544-0042"},
                                                {"x-device-os", "Windows"},
                                                {"x-ver-os", "Windows 11 Pro 23H2 build 22631"},
                                                {"x-device-model", "LENOVO 20XW"}}));
  DeviceInfo bare{"", "Windows", "", ""};
  EXPECT_EQ(SubscriptionHeadersFor(bare),
            (std::map<std::string, std::string>{{"x-device-os", "Windows"}}));
}

// The address comparison shows that GetDeviceInfo hands back the same object on every call. The
// value is read once and then kept, and SubscriptionHeaders() is built from that same object.
TEST(GetDeviceInfo, IsReadOnceAndNamesTheOS) {
  const DeviceInfo& a = GetDeviceInfo();
  EXPECT_EQ(&a, &GetDeviceInfo());
#ifdef _WIN32
  EXPECT_EQ(a.OS, "Windows");
#else
  EXPECT_EQ(a.OS, "Linux");
#endif
  EXPECT_EQ(SubscriptionHeaders().at("x-device-os"), a.OS);
}

#ifndef _WIN32
// The paths are taken relative to the given root. The machine id loses its trailing newline.
// PRETTY_NAME is chosen over NAME and VERSION_ID. The model comes from the DMI vendor and
// product_name files, through DescribeModel.
TEST(ReadDeviceInfoBelow, ReadsMachineIdOsReleaseAndDmi) {
  TempDir root;
  WriteText(root / "etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  WriteText(root / "etc/os-release",
            "# comment\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
            "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  WriteText(root / "sys/class/dmi/id/sys_vendor", "LENOVO\n");
  WriteText(root / "sys/class/dmi/id/product_name", "20XW\n");
  DeviceInfo info = detail::ReadDeviceInfoBelow(root.path());
  EXPECT_EQ(info, (DeviceInfo{"0123456789abcdef0123456789abcdef", "Linux",
                              "Debian GNU/Linux 12 (bookworm)", "LENOVO 20XW"}));
}

// When the first files are missing, the reader falls back to var/lib/dbus/machine-id and
// usr/lib/os-release. Without PRETTY_NAME it joins NAME and VERSION_ID with a space. Single quotes
// are removed but a backslash is kept. A missing vendor leaves the product alone, and an empty
// root yields only "Linux".
TEST(ReadDeviceInfoBelow, FallsBackAndLeavesUnknownFactsEmpty) {
  TempDir root;
  WriteText(root / "var/lib/dbus/machine-id", "feedface\n");
  WriteText(root / "usr/lib/os-release", "NAME='Arch \\Linux'\nVERSION_ID=rolling\n");
  WriteText(root / "sys/class/dmi/id/product_name", "Standard PC\n");
  DeviceInfo info = detail::ReadDeviceInfoBelow(root.path());
  EXPECT_EQ(info, (DeviceInfo{"feedface", "Linux", "Arch \\Linux rolling", "Standard PC"}));
  TempDir empty;
  EXPECT_EQ(detail::ReadDeviceInfoBelow(empty.path()), (DeviceInfo{"", "Linux", "", ""}));
}
#endif

}  // namespace
}  // namespace tev::sys
