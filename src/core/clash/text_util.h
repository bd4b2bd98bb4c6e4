// Small text and path helpers private to the clash module.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tev::clash::detail {

// `s` without leading and trailing ASCII white space.
std::string_view Trim(std::string_view s);
std::string UpperASCII(std::string_view s);
// `s` split at every `sep`, each field trimmed; an empty `s` gives one empty field.
std::vector<std::string> SplitTrimmed(std::string_view s, char sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// A path from UTF-8 text, whatever the platform's narrow encoding is.
std::filesystem::path PathFromUtf8(std::string_view s);
std::string PathToUtf8(const std::filesystem::path& p);

}  // namespace tev::clash::detail
