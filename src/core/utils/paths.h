// The data directory as the rest of the program sees it.
//
// The process decides its data directory once at start; until that is done,
// tests and tools set it here. Everything that stores files asks DataDir().
#pragma once

#include <filesystem>

namespace tev {

std::filesystem::path DataDir();
void SetDataDir(std::filesystem::path dir);

}  // namespace tev
