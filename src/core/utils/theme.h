// The global theme name, kept as plain text in "theme_setting.txt" of the
// data directory so the window can pick its background before anything else
// is loaded.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tev {

// The stored theme name trimmed of white space, or "dark" when the file
// cannot be read. An empty file gives an empty name.
std::string GetGlobalTheme();
Status SaveGlobalTheme(std::string_view theme);

}  // namespace tev
