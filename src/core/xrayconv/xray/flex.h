// The lenient scalar kinds of the Xray reader. Real-world exports write ports
// as strings, flags as "yes" and lists as one comma-separated string; each
// kind accepts such values the way Xray itself does.
//
// Every decoder takes the JSON text of one value. The text is trimmed first;
// an empty text or `null` gives the zero value.
//
//   String      a JSON string as decoded; any other value as its raw text
//               without surrounding double quotes (443 -> "443")
//   Int         64-bit; quotes removed, base-10 integer, else a decimal
//               float truncated toward zero ("1.9" -> 1)
//   Bool        0/no/off/false/"" and 1/on/yes/true, in any letter case
//   StringList  an array (items trimmed, empty ones dropped) or one string
//               split at commas
//   PortList    an array joined with "," or one string, kept as text
//   Int32Range  "n", "a-b" (either order), "10--5", "-5-10"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tev::xray {

struct Int32Range {
  std::int32_t from = 0;
  std::int32_t to = 0;
  bool set = false;

  // "n" when from == to, "from-to" otherwise, "" when not set.
  std::string String() const;
  bool operator==(const Int32Range&) const = default;
};

Result<std::string> DecodeString(std::string_view json);
// Fails with "cannot parse %q as an integer".
Result<std::int64_t> DecodeInt(std::string_view json);
// Fails with "cannot parse %q as a boolean".
Result<bool> DecodeBool(std::string_view json);
Result<std::vector<std::string>> DecodeStringList(std::string_view json);
Result<std::string> DecodePortList(std::string_view json);
// Fails with "invalid range %q".
Result<Int32Range> DecodeInt32Range(std::string_view json);

}  // namespace tev::xray
