// clash: everything that knows the proxy core's configuration format.
//
//   yaml_doc.h  profile documents: parsing and writing YAML without changing
//               what a value means
//   profiles.h  the profile index and each profile's files: paths, reading,
//               checking, import, rename, delete, recovery
//   rules.h     rule storage: the rule-storage lock, overlays, rule lines,
//               the reference check, the rule form, the legacy-rule migration
//
// Lock order inside the module, outermost first: the rule-storage lock,
// the index file lock, the index list lock.
#pragma once

#include "core/clash/profiles.h"
#include "core/clash/rules.h"
#include "core/clash/yaml_doc.h"
