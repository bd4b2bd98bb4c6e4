// appcore: the application core. The Controller owns the user's preferences,
// the desired and the running state, and publishes the page's snapshot.
//
//   controller.h      Controller, AppState, NewController; the user's core,
//                     the system proxy and the two toggles
//   supervisor.h      CoreSupervisor and the plan of a reconciliation
//   probe.h           why a starting core never answered
//   delay.h           delay tests of nodes; the controller's delay core
//   guard.h           restarts deferred while long-lived connections are open
//   behavior.h        AppBehavior and its store
//   state.h           DesiredState, CoreRuntimeState and their stores
//   log_dispatcher.h  the application log on its way to the page
//   legacy.h          settings and files left by older versions
#pragma once

#include "core/appcore/behavior.h"
#include "core/appcore/controller.h"
#include "core/appcore/delay.h"
#include "core/appcore/guard.h"
#include "core/appcore/legacy.h"
#include "core/appcore/log_dispatcher.h"
#include "core/appcore/probe.h"
#include "core/appcore/state.h"
#include "core/appcore/supervisor.h"
