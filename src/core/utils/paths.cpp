#include "core/utils/paths.h"

#include <mutex>

namespace tev {
namespace {

std::mutex& dirMu() {
  static std::mutex mu;
  return mu;
}

std::filesystem::path& dataDir() {
  static std::filesystem::path dir;
  return dir;
}

}  // namespace

std::filesystem::path DataDir() {
  std::lock_guard lock(dirMu());
  return dataDir();
}

void SetDataDir(std::filesystem::path dir) {
  std::lock_guard lock(dirMu());
  dataDir() = std::move(dir);
}

}  // namespace tev
