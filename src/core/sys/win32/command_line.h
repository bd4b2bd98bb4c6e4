// The one command line CreateProcessW takes, built from an argument vector
// with the quoting that CommandLineToArgvW and the C runtime undo exactly.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tev::sys::win32 {

std::wstring CommandLine(const std::filesystem::path& program,
                         const std::vector<std::string>& args);

}  // namespace tev::sys::win32
