// sys: the platform layer. Everything that differs between Windows and the
// Linux development build sits behind these headers, with one implementation
// in win32/ and one in posix/.
//
//   file.h   durable file primitives (create with a mode, flush, replace)
#pragma once

#include "core/sys/file.h"
