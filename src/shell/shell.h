// shell: the desktop shell, the layer between the page and the application.
//
//   bridge_server.h  BridgeServer: the loopback HTTP server that serves the
//                    page, runs facade calls and streams events, and locks
//                    out everything that is not our window
//   call.h           the wire form of a call, its answer and an event frame
//   event_hub.h      the fan-out of events to the open event streams
//   assets.h         the page's files built into the executable
//   window.h         the window backends and the operations the page asks of them
//   run.h            RunShell and the ShellContext the application holds
#pragma once

#include "shell/assets.h"
#include "shell/bridge_server.h"
#include "shell/call.h"
#include "shell/event_hub.h"
#include "shell/run.h"
#include "shell/window.h"
