#include "core/utils/theme.h"

#include <fstream>

#include "base/format.h"
#include "core/sys/file.h"
#include "core/utils/files.h"
#include "core/utils/paths.h"

namespace tev {
namespace {

std::filesystem::path themePath() { return DataDir() / "theme_setting.txt"; }

std::string trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::string GetGlobalTheme() {
  auto text = ReadFile(themePath());
  if (!text) return "dark";
  return trimSpace(*text);
}

Status SaveGlobalTheme(std::string_view theme) {
  auto file =
      sys::OutputFile::Open(themePath(), sys::OutputFile::Mode::kCreateOrTruncate, kFileMode);
  if (!file) return Fail(file.error());
  if (auto s = file->Write(theme); !s) return s;
  return file->Close();
}

}  // namespace tev
