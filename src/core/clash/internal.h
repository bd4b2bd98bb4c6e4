// Helpers shared by the files of the clash module; not part of its
// interface (the module's own tests use them too).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "core/clash/tun_probe.h"

namespace tev::clash {

// Probes `executable`, each test run limited to `limit`. Definite answers
// are cached for the executable's path and content hash.
TunCapabilities probeTunCapabilities(const Context& ctx, const std::filesystem::path& executable,
                                     std::chrono::milliseconds limit);

}  // namespace tev::clash

namespace tev::clash::detail {

// --- text --------------------------------------------------------------------

std::string UpperASCII(std::string_view s);
// `s` split at every `sep`, each field trimmed (TrimSpace); an empty `s`
// gives one empty field.
std::vector<std::string> SplitTrimmed(std::string_view s, char sep);
// `s` split at every `sep`, fields as they are.
std::vector<std::string> SplitAt(std::string_view s, char sep);
// The offset of the first byte that does not start a valid UTF-8 sequence
// (overlong forms, surrogates and values above U+10FFFF are invalid), or
// std::string_view::npos when all of `s` is valid.
std::size_t InvalidUTF8At(std::string_view s);
// The offset of the first character that a profile's YAML text may not
// hold, or npos: C0 controls other than tab, line feed and carriage return,
// DEL, C1 controls other than NEL, and the Unicode noncharacters (which
// yaml-cpp's writer turns into U+FFFD). `s` must be valid UTF-8.
std::size_t NonPrintableAt(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// The bytes of standard Base64 (with padding); nothing when `text` is not
// that, all of it.
std::optional<std::string> DecodeBase64Std(std::string_view text);

// --- rules -------------------------------------------------------------------

// The index of a rule's target among its comma-separated `fields`, where
// the core reads it: the last field for AND, OR, NOT, SUB-RULE and the
// *-REGEX types (whose payload may itself hold commas), the second for
// MATCH, the third for every other type; npos when there are too few.
std::size_t RuleTargetIndex(const std::vector<std::string>& fields);

// --- ports -------------------------------------------------------------------

struct ResolvedPorts {
  int port = 0;
  std::string controller;  // host:port
};
// The ports of this build, under the port lock: a resolution once made is
// kept for the life of the process (waiting up to 6 s for the previous
// ports to be released); otherwise busy wanted ports are replaced by free
// ones, never by a `reserved` one (ports the document's other listeners
// open). The controller address is kept even when the proxy port is 0 (the
// port-only mode); a zero proxy port is resolved again at the next build.
ResolvedPorts resolveRuntimePorts(int wantPort, const std::string& wantController,
                                  const std::set<int>& reserved = {});
// The first port from `start` (below start+30 and 65535), not `reserved`,
// that a listener can open on `host`; else one the system assigns; else
// `start`.
int pickFreePort(std::string_view host, int start, const std::set<int>& reserved = {});
// Go's net.SplitHostPort: "host:port" or "[v6 host]:port", the port required.
bool SplitHostPort(std::string_view hostPort, std::string& host, std::string& port);
// A port number 0..65535 written in decimal, else 0.
int PortNumber(std::string_view text);
// Forgets the resolved ports, as a new process would start without them.
void resetResolvedPorts();

// --- the TUN probe -------------------------------------------------------------

// Forgets the cached answer.
void resetTunProbeCache();

}  // namespace tev::clash::detail
