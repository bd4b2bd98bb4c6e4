// The scalar kinds applied to nodes of a parsed document, for the record
// decoders. A string node's decoded text is used where the kind reads text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/xrayconv/xray/flex.h"
#include "core/xrayconv/xray/jsondoc.h"

namespace tev::xray::detail {

std::string NodeString(const JDoc& doc, NodeId id);
Result<std::int64_t> NodeInt(const JDoc& doc, NodeId id);
Result<bool> NodeBool(const JDoc& doc, NodeId id);
Result<Int32Range> NodeRange(const JDoc& doc, NodeId id);
std::vector<std::string> NodeStringList(const JDoc& doc, NodeId id);
std::string NodePortList(const JDoc& doc, NodeId id);

}  // namespace tev::xray::detail
