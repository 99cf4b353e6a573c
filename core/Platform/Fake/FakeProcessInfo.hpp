#pragma once
// An in-memory ProcessInfo for tests: every fact is a plain field to set.

#include <map>

#include "Platform/ProcessInfo.hpp"

namespace vorn {

class FakeProcessInfo final : public ProcessInfo {
 public:
  std::string name = "FakePackageTests";
  std::map<std::string, std::string> variables;
  std::filesystem::path temporary = "/tmp";
  std::filesystem::path executable = "/usr/local/bin/fake";
  std::filesystem::path home = "/home/fake";
  std::optional<std::string> bundle;
  std::int32_t pid = 4242;

  std::string processName() const override { return name; }
  std::optional<std::string> environment(const std::string& key) const override {
    auto found = variables.find(key);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  }
  std::filesystem::path temporaryDirectory() const override { return temporary; }
  std::filesystem::path executablePath() const override { return executable; }
  std::filesystem::path homeDirectory() const override { return home; }
  std::optional<std::string> bundleIdentifier() const override { return bundle; }
  std::int32_t processIdentifier() const override { return pid; }
};

}  // namespace vorn
