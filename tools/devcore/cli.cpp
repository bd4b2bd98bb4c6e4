/*
 * Turns devcore's argument list into a CommandLine, and builds the usage and version texts.
 * ParseCommandLine walks the arguments left to right and looks each flag name up in the flags
 * table to learn whether it takes text or a boolean. It then hands the name and value to setFlag,
 * which stores them in the matching field. Parsing stops at the first argument that is not a flag,
 * and any failure returns at once.
 */
#include "cli.h"

#include <sodium.h>

#include <map>

#include "base/format.h"
#include "controller.h"

namespace devcore {
namespace {

enum class FlagKind { Text, Bool };

// Flag names without their dashes; a Text flag needs a value, and a Bool flag given bare counts as
// true.
const std::map<std::string, FlagKind>& flags() {
  static const std::map<std::string, FlagKind> f = {
      {"d", FlagKind::Text},       {"f", FlagKind::Text},      {"config", FlagKind::Text},
      {"ext-ctl", FlagKind::Text}, {"secret", FlagKind::Text}, {"t", FlagKind::Bool},
      {"v", FlagKind::Bool},       {"h", FlagKind::Bool},      {"help", FlagKind::Bool}};
  return f;
}

// Only called with names from the flags table, so each name matches exactly one branch; a repeated
// text flag keeps its last value.
tev::Status setFlag(CommandLine& cl, const std::string& name, const std::string& value) {
  if (name == "d") cl.homeDir = value;
  if (name == "f") cl.configFile = value;
  if (name == "config") cl.configBase64 = value;
  if (name == "ext-ctl") cl.extCtl = value;
  if (name == "secret") cl.secret = value;
  if (name == "t" || name == "v" || name == "h" || name == "help") {
    // Only these six spellings count as true and six as false; anything else, such as "-t=yes",
    // fails.
    bool on = value == "true" || value == "1" || value == "t" || value == "T" || value == "TRUE" ||
              value == "True";
    bool off = value == "false" || value == "0" || value == "f" || value == "F" ||
               value == "FALSE" || value == "False";
    if (!on && !off) {
      return tev::Fail(tev::Errorf("invalid boolean value %q for -%s: parse error", value, name));
    }
    (name == "t" ? cl.test : name == "v" ? cl.version : cl.help) = on;
  }
  return {};
}

}  // namespace

tev::Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is shorter than two characters, so it ends the flags too.
    if (a.size() < 2 || a[0] != '-') break;  // flags end at the first other argument
    if (a == "--") break;
    // One or two leading dashes mean the same: "--config=abc" gives name "config" and, after the
    // split below, value "abc".
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    if (std::size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.erase(eq);
    }
    auto it = flags().find(name);
    if (it == flags().end())
      return tev::Fail(tev::Errorf("flag provided but not defined: -%s", name));
    if (!value) {
      if (it->second == FlagKind::Bool) {
        value = "true";
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return tev::Fail(tev::Errorf("flag needs an argument: -%s", name));
      }
    }
    if (auto st = setFlag(cl, name, *value); !st) return tev::Fail(st.error());
  }
  return cl;
}

std::string Usage() {
  return "Usage of devcore:\n"
         "  -config string\n"
         "    \tbase64-encoded configuration text\n"
         "  -d string\n"
         "    \tset configuration directory\n"
         "  -ext-ctl string\n"
         "    \toverride external controller address\n"
         "  -f string\n"
         "    \tspecify configuration file\n"
         "  -secret string\n"
         "    \toverride secret for RESTful API\n"
         "  -t\ttest configuration and exit\n"
         "  -v\tshow current version of devcore\n";
}

std::string VersionLine() {
#if defined(_WIN32)
  const char* os = "windows";
#elif defined(__APPLE__)
  const char* os = "darwin";
#else
  const char* os = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  const char* arch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  const char* arch = "arm64";
#else
  const char* arch = "unknown";
#endif
  return tev::Sprintf("Devcore %s %s %s (development stand-in for the proxy core)", Version(), os,
                      arch);
}

tev::Result<std::string> DecodeBase64(const std::string& text) {
  // Decoded bytes never outnumber the text's characters, so this buffer is large enough; it is cut
  // to len afterwards.
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                             text.size(), " \t\r\n", &len, &end, sodium_base64_VARIANT_ORIGINAL);
  // libsodium stops at the first character it cannot use and reports where through end; requiring
  // end to reach the text's end rejects trailing junk.
  if (rc != 0 || end != text.data() + text.size()) {
    return tev::Fail("illegal base64 data");
  }
  out.resize(len);
  return out;
}

}  // namespace devcore
