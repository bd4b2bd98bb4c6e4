// devcore's command line, read the way the real core reads its own (Go's
// flag syntax: "-flag value", "-flag=value", "--flag"; flags end at the first
// other argument):
//   -d <dir>            home directory
//   -f <file>           configuration file
//   -config <base64>    configuration text (wins over -f)
//   -ext-ctl <addr>     overrides external-controller
//   -secret <text>      overrides secret
//   -t                  test the configuration and exit
//   -v                  print the version and exit
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace devcore {

struct CommandLine {
  std::string homeDir;
  std::string configFile;
  std::optional<std::string> configBase64;
  std::optional<std::string> extCtl;
  std::optional<std::string> secret;
  bool test = false;
  bool version = false;
  bool help = false;
};

// `args` without the program name. Errors read like Go's flag package.
tev::Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args);
std::string Usage();

// The one line -v prints.
std::string VersionLine();

// Standard Base64 with padding; whitespace is ignored.
tev::Result<std::string> DecodeBase64(const std::string& text);

}  // namespace devcore
