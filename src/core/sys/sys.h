// sys: the platform layer. Everything that differs between Windows and the
// Linux development build sits behind these headers, with one implementation
// in win32/ and one in posix/.
//
//   file.h   durable file primitives (create with a mode, flush, replace)
//   environment.h   the environment as a value, user folders, executable path
//   process.h       child processes from an argument vector, process facts
//   permissions.h   granting local users access to a folder tree
//   net.h           whether a local TCP port can be listened on
#pragma once

#include "core/sys/environment.h"
#include "core/sys/file.h"
#include "core/sys/net.h"
#include "core/sys/permissions.h"
#include "core/sys/process.h"
