// Helpers of the converter suites: converting one outbound or a whole
// document, the emitted YAML of a proxy map, and the structural checks every
// converted profile must pass when yaml-cpp reads it back.
#pragma once

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/xrayconv/convert/convert.h"
#include "core/xrayconv/xray/xray.h"
#include "core/xrayconv/yamlx/yamlx.h"

namespace tev::convert::testing {

inline Options udpOptions() {
  Options o;
  o.UDP = true;
  return o;
}

// Converts the configurations read from `json`; a reader error fails the test.
inline Result convertText(std::string_view json, const Options& options = udpOptions()) {
  auto configs = xray::ParseConfigs(json);
  EXPECT_TRUE(configs.has_value()) << (configs ? "" : configs.error().Text()) << "\n" << json;
  if (!configs) return {};
  auto r = Convert(*configs, options);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? std::move(*r) : Result{};
}

// Converts one outbound inside {"outbounds": [...]}, a configuration
// without a label.
inline Result convertOutbound(std::string_view outbound, const Options& options = udpOptions()) {
  return convertText("{\"outbounds\": [" + std::string(outbound) + "]}", options);
}

inline std::string yamlOf(const yamlx::MapPtr& m) {
  auto text = yamlx::EncodeToString(m);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().Text());
  return text ? *text : std::string();
}

inline std::vector<std::string> messages(const Result& r, bool fatal) {
  std::vector<std::string> out;
  for (const Diagnostic& d : r.Diagnostics) {
    if (d.Fatal == fatal) out.push_back(d.Message);
  }
  return out;
}

inline std::string diagnosticsText(const Result& r) {
  std::string out;
  for (const Diagnostic& d : r.Diagnostics) out += d.String() + "\n";
  return out;
}

// Every proxy and group name unique and no built-in name taken; every group
// member a proxy, a group or DIRECT; every rule target known; each group
// listing at least one member.
inline void expectSoundProfile(const std::string& text) {
  YAML::Node doc;
  try {
    doc = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    ADD_FAILURE() << "the profile does not parse: " << e.what() << "\n" << text;
    return;
  }
  ASSERT_TRUE(doc.IsMap()) << text;
  std::set<std::string> names;
  const std::set<std::string> builtin = {"DIRECT",     "REJECT", "REJECT-DROP",
                                         "COMPATIBLE", "PASS",   "GLOBAL"};
  for (const char* section : {"proxies", "proxy-groups"}) {
    for (const YAML::Node& n : doc[section]) {
      std::string name = n["name"].as<std::string>();
      EXPECT_FALSE(builtin.contains(name)) << "reserved name " << name;
      EXPECT_TRUE(names.insert(name).second) << "duplicate name " << name << "\n" << text;
    }
  }
  for (const YAML::Node& g : doc["proxy-groups"]) {
    ASSERT_TRUE(g["proxies"].IsSequence() && g["proxies"].size() > 0) << text;
    for (const YAML::Node& m : g["proxies"]) {
      std::string member = m.as<std::string>();
      EXPECT_TRUE(names.contains(member) || member == "DIRECT")
          << "group " << g["name"].as<std::string>() << " lists unknown " << member;
    }
  }
  for (const YAML::Node& r : doc["rules"]) {
    std::string rule = r.as<std::string>();
    std::string target = rule.starts_with("MATCH,") ? rule.substr(6) : "";
    if (!rule.starts_with("MATCH,")) {
      std::size_t a = rule.find(','), b = rule.find(',', a + 1);
      std::size_t c = rule.find(',', b + 1);
      target = rule.substr(b + 1, c == std::string::npos ? std::string::npos : c - b - 1);
    }
    EXPECT_TRUE(names.contains(target) || target == "DIRECT") << rule;
  }
}

}  // namespace tev::convert::testing
