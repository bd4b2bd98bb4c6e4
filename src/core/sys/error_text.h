// The text of an operating-system error, for messages people read and for
// JSON: UTF-8 on every platform. On Windows std::error_code::message() is
// written in the ANSI code page (Windows-1251 on a Russian system), which
// shows as mojibake and cannot be encoded as JSON; this module's texts come
// from the system's UTF-16 ones instead.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"

namespace tev::sys {

// `ec`'s description. For a Windows error code (the system category on
// Windows) it is "<description> (code <n>)", as every other Windows error
// text of this program.
std::string ErrorText(const std::error_code& ec);

// "<op> <path>: <ErrorText(ec)>", the form of every file error shown to people.
Error PathError(std::string_view op, const std::filesystem::path& path, const std::error_code& ec);

}  // namespace tev::sys
