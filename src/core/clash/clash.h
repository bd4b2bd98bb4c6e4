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
//   controller_client.h  the client of the core's HTTP controller
//   core_process.h       the one core process: start, stop, watch
//   tun_probe.h  whether the core accepts the "mips" TUN stack; the core-probe lock
//   warp.h       the WARP exit node
//   subscription.h  subscriptions: download into the profile store, the probe
//   sub_meta.h   what a subscription's answer tells besides the profile
//   sub_dns.h    a profile published in a DNS TXT record
//
// internal.h holds the helpers the module's files share; it is no part of
// this interface.
//
// Lock order inside the module, outermost first: the build lock; then,
// never two at once, the rule-storage lock (with the index file lock and
// the index list lock inside it), the core-probe lock (with the probe cache
// lock inside it) and the port lock. The settings store's lock is innermost.
#pragma once

#include "core/clash/controller_access.h"
#include "core/clash/controller_client.h"
#include "core/clash/core_process.h"
#include "core/clash/profiles.h"
#include "core/clash/rules.h"
#include "core/clash/runtime_config.h"
#include "core/clash/runtime_settings.h"
#include "core/clash/sub_dns.h"
#include "core/clash/sub_meta.h"
#include "core/clash/subscription.h"
#include "core/clash/tun_probe.h"
#include "core/clash/warp.h"
#include "core/clash/yaml_doc.h"
