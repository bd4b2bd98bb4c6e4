/*
 * Reads and writes the theme name as a whole file under DataDir, with no lock, truncating the file
 * in place on each save.
 */
#include "core/utils/theme.h"

#include <fstream>

#include "base/format.h"
#include "base/text.h"
#include "core/sys/file.h"
#include "core/utils/files.h"
#include "core/utils/paths.h"

namespace tev {
namespace {

std::filesystem::path themePath() { return DataDir() / "theme_setting.txt"; }

}  // namespace

std::string GetGlobalTheme() {
  auto text = ReadFile(themePath());
  // Any read failure, including a missing file, gives the default name.
  if (!text) return "dark";
  return std::string(TrimSpace(*text));
}

Status SaveGlobalTheme(std::string_view theme) {
  auto file =
      sys::OutputFile::Open(themePath(), sys::OutputFile::Mode::kCreateOrTruncate, kFileMode);
  if (!file) return Fail(file.error());
  if (auto s = file->Write(theme); !s) return s;
  // The result of Close is returned, so a failure there is still reported.
  return file->Close();
}

}  // namespace tev
