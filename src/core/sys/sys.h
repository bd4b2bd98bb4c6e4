// sys: the platform layer. Everything that differs between Windows and the
// Linux development build sits behind these headers, with one implementation
// in win32/ and one in posix/.
//
//   file.h               durable file primitives (create with a mode, flush, replace)
//   environment.h        the environment as a value, user folders, executable path
//   process.h            child processes from an argument vector, process facts
//   child.h              a long-running child (the core) and processes found by id
//   permissions.h        granting local users access to a folder tree
//   net.h                whether a local TCP port can be listened on
//   lock_file.h          exclusive, non-waiting file locks
//   named_objects.h      named mutexes and events shared between processes
//   internet_settings.h  the user's system proxy settings (WinINet / a stand-in store)
//   window.h             finding, focusing and flashing top-level windows
//   shell.h              opening a file with its associated program
//   file_version.h       the version resource of a Windows executable image
//   device.h             the device identity sent with subscription requests
//   error_text.h         operating-system error texts as UTF-8
#pragma once

#include "core/sys/child.h"
#include "core/sys/device.h"
#include "core/sys/environment.h"
#include "core/sys/error_text.h"
#include "core/sys/file.h"
#include "core/sys/file_version.h"
#include "core/sys/internet_settings.h"
#include "core/sys/lock_file.h"
#include "core/sys/named_objects.h"
#include "core/sys/net.h"
#include "core/sys/permissions.h"
#include "core/sys/process.h"
#include "core/sys/shell.h"
#include "core/sys/window.h"
