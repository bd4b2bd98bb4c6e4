// Repairing the access rights of an installation's folders, for the
// maintenance tasks that run with administrator rights.
#pragma once

#include "base/error.h"

namespace tev {

// Gives every local user modify rights on AppDir/data (created first),
// recursively. Fails with "icacls failed: %v, output: %s".
Status RepairDataDirPermission();
// Gives every local user read and execute rights on AppDir/core,
// recursively. Fails with "icacls (core RX) failed: %v, output: %s".
Status RepairCoreBinPermission();

}  // namespace tev
