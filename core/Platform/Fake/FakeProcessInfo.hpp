/*
 * Answers each query from a public field read at the moment of the call, so a change made by a
 * test shows in the next answer. The two keyed lookups, environment() and kernelVariable(), search
 * their maps and give none for a key that is not there. No lock guards the fields, so none may be
 * changed while another thread asks.
 */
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
  std::string osVersion = "Fake OS 1.0";
  std::uint64_t memory = 8589934592;
  std::int64_t processors = 8;
  double uptime = 3600.5;
  // The transparent std::less<> lets find() take kernelVariable()'s string_view without building a
  // std::string first.
  std::map<std::string, std::string, std::less<>> kernel = {
      {"kern.osrelease", "6.1.0-fake"}, {"hw.machine", "x86_64"}, {"hw.model", "Fake Machine"}};

  std::string processName() const override { return name; }
  std::optional<std::string> environment(const std::string& key) const override {
    auto found = variables.find(key);
    if (found == variables.end()) return std::nullopt;
    // A variable set to an empty string comes back as an empty string, which callers can tell from
    // none.
    return found->second;
  }
  std::filesystem::path temporaryDirectory() const override { return temporary; }
  std::filesystem::path executablePath() const override { return executable; }
  std::filesystem::path homeDirectory() const override { return home; }
  std::optional<std::string> bundleIdentifier() const override { return bundle; }
  std::int32_t processIdentifier() const override { return pid; }
  std::string operatingSystemVersionString() const override { return osVersion; }
  std::uint64_t physicalMemory() const override { return memory; }
  std::int64_t processorCount() const override { return processors; }
  double systemUptime() const override { return uptime; }
  std::optional<std::string> kernelVariable(std::string_view name) const override {
    auto found = kernel.find(name);
    if (found == kernel.end()) return std::nullopt;
    return found->second;
  }
};

}  // namespace vorn
