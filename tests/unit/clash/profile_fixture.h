// A temporary data directory with the profile store pointed at it, and
// helpers that lay down profiles the way the program stores them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/clash/profiles.h"
#include "core/utils/paths.h"
#include "support/test_support.h"

namespace tev::clash::test {

namespace fs = std::filesystem;

class ProfileDir : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDataDir(dir_.path());
    ASSERT_TRUE(LoadIndex());  // no index.json yet: an empty list
  }

  fs::path subs(const std::string& name) const { return dir_ / "Subscriptions" / name; }
  fs::path working(const std::string& id) const { return subs(id + ".yaml"); }
  fs::path origin(const std::string& id) const { return subs("origin/" + id + ".yaml"); }
  fs::path overlay(const std::string& id) const { return subs(id + "_overlay.json"); }
  fs::path legacy(const std::string& id) const { return subs(id + "_rules.json"); }

  // Writes working and origin copies and appends an index entry.
  void addProfile(const std::string& id, const std::string& type, const std::string& text,
                  const std::string& name = "") {
    tev::test::WriteText(working(id), text);
    tev::test::WriteText(origin(id), text);
    SubIndexItem item;
    item.id = id;
    item.name = name.empty() ? "profile " + id : name;
    item.type = type;
    ASSERT_TRUE(UpdateSubIndex([&](std::vector<SubIndexItem>& list) -> Status {
      list.push_back(item);
      return {};
    }));
  }

  tev::test::TempDir dir_;
};

// A small valid profile whose rules are given.
inline std::string ProfileWithRules(const std::vector<std::string>& rules) {
  std::string text =
      "mixed-port: 7890\n"
      "proxies:\n"
      "  - {name: node-a, type: ss, server: 1.2.3.4, port: 443, cipher: aes-128-gcm, password: "
      "\"0123\"}\n"
      "  - {name: node-b, type: ss, server: 5.6.7.8, port: 443, cipher: aes-128-gcm, password: x}\n"
      "proxy-groups:\n"
      "  - name: PROXY\n"
      "    type: select\n"
      "    proxies: [node-a, node-b, DIRECT]\n"
      "rules:\n";
  for (const std::string& r : rules) text += "  - " + r + "\n";
  if (rules.empty()) text = text.substr(0, text.size() - 7) + "rules: []\n";
  return text;
}

}  // namespace tev::clash::test
