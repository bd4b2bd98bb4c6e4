// runtimeassets: the files the core needs next to it (the core executable,
// the Wintun DLL, four geodata files), their seed copies shipped with the
// installation, and the data-directory report of the diagnostics page.
//
//   assets.h        the asset table, canonical names, the health records and
//                   checks, the core version probe, stable version comparison
//   store.h         the seed manifest and catalog, asset-state.json
//   repair.h        status, EnsureReady, the repair from the seed, MergeStatus,
//                   the move of assets left by older layouts
//   stock.h         the journalled, crash-safe replacement of the runtime core
//                   by the seed core
//   datadir_info.h  the data-directory report
//
// Locks, outermost first: the caller's core-probe lock (held around the
// stock transaction), the asset lock (repairs, the bundled reconcile, the
// legacy move), the version probe's lock.
#pragma once

#include "core/runtimeassets/assets.h"
#include "core/runtimeassets/datadir_info.h"
#include "core/runtimeassets/repair.h"
#include "core/runtimeassets/stock.h"
#include "core/runtimeassets/store.h"
