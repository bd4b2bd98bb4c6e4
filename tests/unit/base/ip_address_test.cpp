// IP address text as the core reads it.
#include "base/ip_address.h"

#include <gtest/gtest.h>

#include <string>

namespace tev {
namespace {

// Runs each text through IsIPv4, IsIPv6 and IsIPAddress. Texts that are refused include leading
// zeros, a zone suffix, brackets, surrounding spaces and a second "::".
TEST(IPAddress, ReadsWhatTheCoreReads) {
  struct Case {
    std::string text;
    // Exactly one of v4 and v6 is true for an accepted text. Both are false for a refused one.
    bool v4;
    bool v6;
  } cases[] = {
      {"192.0.2.1", true, false},
      {"0.0.0.0", true, false},
      {"255.255.255.255", true, false},
      {"256.0.0.1", false, false},
      {"01.2.3.4", false, false},
      {"1.2.3", false, false},
      {"1.2.3.4.5", false, false},
      {"1.2.3.", false, false},
      {"2001:db8::1", false, true},
      {"::", false, true},
      {"::1", false, true},
      {"fe80::", false, true},
      {"1:2:3:4:5:6:7:8", false, true},
      {"1:2:3:4:5:6:7:8:9", false, false},
      {"1:2:3:4:5:6:7::8", false, false},
      {"1::2::3", false, false},
      {"::ffff:192.0.2.1", false, true},
      {"::ffff:192.0.2", false, false},
      {"12345::", false, false},
      {"fe80::1%eth0", false, false},
      {"[::1]", false, false},
      {" 192.0.2.1", false, false},
      {"", false, false},
      {"g::1", false, false},
  };
  // IsIPAddress must equal v4 || v6 for every row, so it can never accept a text that both
  // narrower checks refuse.
  for (const Case& c : cases) {
    EXPECT_EQ(IsIPv4(c.text), c.v4) << c.text;
    EXPECT_EQ(IsIPv6(c.text), c.v6) << c.text;
    EXPECT_EQ(IsIPAddress(c.text), c.v4 || c.v6) << c.text;
  }
}

TEST(IPAddress, GivesTheValue) {
  // The four dotted parts become the four bytes in the same order.
  EXPECT_EQ(ParseIPv4("10.20.30.40"), (std::array<std::uint8_t, 4>{10, 20, 30, 40}));
  EXPECT_EQ(ParseIPv6("2001:db8::ffff:192.0.2.1"),
            (std::array<std::uint16_t, 8>{0x2001, 0xdb8, 0, 0, 0, 0xffff, 0xc000, 0x0201}));
  EXPECT_EQ(ParseIPv6("::1"), (std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1}));
}

}  // namespace
}  // namespace tev
