// Record decoding over a parsed document, shared by the reader's entry points.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "core/xrayconv/xray/jsondoc.h"
#include "core/xrayconv/xray/records.h"

namespace tev::xray::detail {

// Decodes the record `T` from node `id` (an object, or null for an empty
// record). Instantiated for every record of records.h and ObfsObject.
template <class T>
Result<T> DecodeNode(const JDoc& doc, NodeId id);

// True when the object has `key`, matched the way record keys are matched.
bool HasKey(const JDoc& doc, NodeId object, std::string_view key);

// The object form of a hysteria `obfs` value.
struct ObfsObject {
  struct Salamander {
    std::string password;
  };
  std::string type;
  std::string password;
  Box<Salamander> salamander;
};

}  // namespace tev::xray::detail
