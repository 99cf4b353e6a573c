#pragma once
// The "snapshot.json" of the diagnostics archive: which build ran, on what machine, with
// which model packs and settings, and what the archive holds or left out. It carries
// nothing of the meetings and no secret.
//
// JSON: one object by field names, every key written and every key required when read
// back. jsonData() lays it out indented, the members of every object in ascending key
// order, "/" never escaped.
//
// Everything here is synchronous, keeps no state and may run on any thread; nothing but
// jsonData() throws: a fact that cannot be read becomes "unknown".

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Infra/JSON/JsonCoding.hpp"

namespace vorn {

class MainBundle;
class ProcessInfo;

struct DiagnosticsSnapshot {
  struct AppInfo {
    std::string bundleID;
    // The marketing version and the build number; "unknown" when the bundle has none.
    std::string version;
    std::string build;
    // Always "release".
    std::string configuration;
    // The identifier of the user's current locale.
    std::string locale;

    friend bool operator==(const AppInfo&, const AppInfo&) = default;
  };

  struct SystemInfo {
    std::string osVersion;
    std::string kernel;
    std::string model;
    std::string architecture;
    std::int64_t physicalMemoryBytes = 0;
    std::int64_t processorCount = 0;
    std::int64_t uptimeSeconds = 0;

    friend bool operator==(const SystemInfo&, const SystemInfo&) = default;
  };

  struct ModelPackInfo {
    std::string name;
    std::string version;
    // The number of files the pack's manifest lists.
    std::int64_t files = 0;
    // The pack folder's size on disk.
    std::int64_t bytesOnDisk = 0;

    friend bool operator==(const ModelPackInfo&, const ModelPackInfo&) = default;
  };

  std::string generatedAt;
  AppInfo app;
  SystemInfo system;
  std::vector<ModelPackInfo> modelPacks;
  // Settings label to value (SettingsSummary::capture).
  std::map<std::string, std::string> settings;
  // The archive's entry names below its top folder, and its lines about what stayed out.
  std::vector<std::string> contents;
  std::vector<std::string> skipped;

  friend bool operator==(const DiagnosticsSnapshot&, const DiagnosticsSnapshot&) = default;

  // The bytes of "snapshot.json". Throws JSONEncodingError when the writer fails; no
  // partial document is returned.
  std::string jsonData() const;

  // The application part: the bundle's identifier (the application's bundle identifier
  // when it has none), its "CFBundleShortVersionString" and "CFBundleVersion" when they
  // are texts (else "unknown"), "release", and the current locale.
  static AppInfo currentApp(const MainBundle& bundle);
  // The system part: the process service's version string, memory, processors and
  // uptime (whole seconds, toward zero), and the kernel variables "kern.osrelease",
  // "hw.model" and "hw.machine" through sysctlString.
  static SystemInfo currentSystem(const ProcessInfo& processInfo);
  // A kernel variable as text: its bytes up to the first zero byte, ill-formed UTF-8
  // replaced by U+FFFD; "unknown" when it is missing or empty.
  static std::string sysctlString(std::string_view name, const ProcessInfo& processInfo);
  static std::string sysctlString(std::string_view name);
};

VORN_JSON_CODING(DiagnosticsSnapshot::AppInfo);
VORN_JSON_CODING(DiagnosticsSnapshot::SystemInfo);
VORN_JSON_CODING(DiagnosticsSnapshot::ModelPackInfo);
VORN_JSON_CODING(DiagnosticsSnapshot);

}  // namespace vorn
