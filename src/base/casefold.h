// Unicode case folding, for comparing texts without regard to letter case
// in any script (Cyrillic user and folder names included, not only ASCII).
//
//   FoldCase   the full case folding of CaseFolding.txt ("ß" becomes "ss")
//   EqualFold  equal after FoldCase
//
// Bytes that are not valid UTF-8 are kept as they are, so two texts that
// differ there never compare equal.
#pragma once

#include <string>
#include <string_view>

namespace tev {

std::string FoldCase(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace tev
