// clash: everything that knows the proxy core's configuration format.
//
//   yaml_doc.h  profile documents: parsing and writing YAML without changing
//               what a value means
//   profiles.h  the profile index and each profile's files: paths, reading,
//               checking, import, rename, delete, recovery
//   rules.h     rule storage: the rule-storage lock, overlays, rule lines,
//               the reference check, the rule form, the legacy-rule migration
//   runtime_settings.h   network, TUN, DNS, application and service routing,
//                        proxy chains: the settings the runtime file is built from
//   runtime_config.h     BuildRuntimeConfig, the core's ports, the offline view
//   controller_access.h  the controller's secret and base URL
//   tun_probe.h  whether the core accepts the "mips" TUN stack; the core-probe lock
//   warp.h       the WARP exit node
//
// Lock order inside the module, outermost first: the build lock; then,
// never two at once, the rule-storage lock (with the index file lock and
// the index list lock inside it), the core-probe lock (with the probe cache
// lock inside it) and the port lock. The settings store's lock is innermost.
#pragma once

#include "core/clash/controller_access.h"
#include "core/clash/profiles.h"
#include "core/clash/rules.h"
#include "core/clash/runtime_config.h"
#include "core/clash/runtime_settings.h"
#include "core/clash/tun_probe.h"
#include "core/clash/warp.h"
#include "core/clash/yaml_doc.h"
