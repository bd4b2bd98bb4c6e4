// Feeds arbitrary bytes to the Xray-to-mihomo conversion: it must never
// crash, and every profile it produces must read back with yaml-cpp as a
// map whose proxy and group names are unique and whose groups list only
// names that exist. The first byte also picks conversion options, so that
// strict mode, name prefixes and the other group types run too.
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <set>
#include <string>
#include <string_view>

#include "core/xrayconv/convert/convert.h"
#include "core/xrayconv/xray/xray.h"
#include "fuzz_check.h"

namespace {

using namespace tev;

// Parses `text` (aborting on a YAML error) and checks the names.
void checkProfile(const std::string& text) {
  YAML::Node doc;
  try {
    doc = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    std::cerr << "the profile does not parse: " << e.what() << "\n" << text;
    std::abort();
  }
  FUZZ_CHECK(doc.IsMap());
  std::set<std::string> names = {"DIRECT"};
  for (const char* section : {"proxies", "proxy-groups"}) {
    for (const YAML::Node& n : doc[section]) {
      FUZZ_CHECK(n.IsMap() && n["name"].IsScalar());
      std::string name = n["name"].as<std::string>();
      FUZZ_CHECK(name != "REJECT" && name != "GLOBAL" && name != "PASS");
      if (!names.insert(name).second) {
        std::cerr << "duplicate name " << name << "\n" << text;
        std::abort();
      }
    }
  }
  for (const YAML::Node& g : doc["proxy-groups"]) {
    FUZZ_CHECK(g["proxies"].IsSequence() && g["proxies"].size() > 0);
    for (const YAML::Node& m : g["proxies"]) {
      if (!names.contains(m.as<std::string>())) {
        std::cerr << "unknown group member " << m.as<std::string>() << "\n" << text;
        std::abort();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // The entry point, as the subscription code calls it.
  if (auto yaml = convert::ToMihomoYAML(input)) {
    FUZZ_CHECK(yaml->starts_with("# "));
    checkProfile(*yaml);
  }

  // Convert with options picked by the first byte.
  if (size == 0) return 0;
  auto configs = xray::ParseConfigs(input.substr(1));
  if (!configs) return 0;
  std::uint8_t pick = data[0];
  convert::Options o;
  o.UDP = pick & 1;
  o.SkipCertVerify = pick & 2;
  o.Strict = pick & 4;
  if (pick & 8) o.NamePrefix = "\x01 ";
  if (pick & 16) o.ClientFingerprint = "qq";
  static const char* kTypes[] = {"", "load-balance", "fallback", "select"};
  o.BalancerGroupType = kTypes[(pick >> 5) & 3];
  o.ReservedNames = {"PROXY", "AUTO"};
  auto r = convert::Convert(*configs, o);
  if (!r) {
    FUZZ_CHECK(o.Strict);
    return 0;
  }
  FUZZ_CHECK(r->Converted == static_cast<int>(r->Proxies.size()));
  bool skipsFirst = true;
  for (const convert::Diagnostic& d : r->Diagnostics) {
    if (d.Fatal) FUZZ_CHECK(skipsFirst);
    skipsFirst = skipsFirst && d.Fatal;
  }
  if (r->Proxies.empty()) return 0;
  auto doc = convert::Build(r->Proxies, r->Groups, r->Selectable(), {});
  auto text = convert::Render(doc, {"fuzz"});
  if (!text) {
    std::cerr << "render failed: " << text.error().Text() << "\n";
    std::abort();
  }
  checkProfile(*text);
  return 0;
}
