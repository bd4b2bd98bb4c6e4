// Version texts as the program compares them.
#pragma once

#include <string>
#include <string_view>

namespace tev {

// Trims white space, then drops one leading "v" and then one leading "V":
// "v1.2.3", " 1.2.3 " and "V1.2.3" all compare as "1.2.3".
std::string NormalizeVersion(std::string_view text);

}  // namespace tev
