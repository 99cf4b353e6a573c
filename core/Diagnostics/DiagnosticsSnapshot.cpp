/*
 * Collects facts about the application bundle, the process and the kernel, and gives the snapshot
 * and its nested parts their JSON form in both directions. currentApp and currentSystem fill two
 * of the parts, putting a fixed text or a clamped number where a fact is missing or out of range.
 * jsonData encodes the whole snapshot through the JsonCoding pairs at the end, then parses that
 * text again for the layout. Each encode and decode pair shares its key texts by hand, so the two
 * must change together.
 */
#include "Diagnostics/DiagnosticsSnapshot.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "Infra/Logging/VornLog.hpp"
#include "Infra/PrettyJSON.hpp"
#include "Infra/Text/Unicode.hpp"
#include "Platform/Locale.hpp"
#include "Platform/MainBundle.hpp"
#include "Platform/ProcessInfo.hpp"

namespace vorn {

namespace {

// The lookups in the bundle's dictionary and in the kernel variables both fall back to this text,
// so a missing fact reads the same in either part.
constexpr std::string_view kUnknown = "unknown";

// A missing key and a value of another type give the same result: the number 42 under
// "CFBundleVersion" yields "unknown", not "42". An empty string is still a string and is returned
// empty.
std::string textEntry(const nlohmann::json& info, const char* key) {
  const auto found = info.find(key);
  if (found == info.end() || !found->is_string()) return std::string(kUnknown);
  return found->get<std::string>();
}

// Whole seconds toward zero, held inside the 64-bit range (NaN as 0).
std::int64_t wholeSeconds(double seconds) {
  // 2^63 is exact as a double, while INT64_MAX is not and would round up to it; comparing against
  // this constant keeps the limits precise.
  constexpr double twoTo63 = 9223372036854775808.0;
  // NaN fails every comparison, so it would pass both range tests below and reach the cast, which
  // is undefined for it.
  if (std::isnan(seconds)) return 0;
  if (seconds >= twoTo63) return INT64_MAX;
  // The two tests differ on purpose: -2^63 itself fits in 64 bits and may be cast, whereas +2^63
  // is already one too many.
  if (seconds < -twoTo63) return INT64_MIN;
  // 12.9 becomes 12 and -0.5 becomes 0.
  return static_cast<std::int64_t>(std::trunc(seconds));
}

}  // namespace

// Parsing the encoder's text into a JSON value drops the order in which the fields were written,
// so "app" comes out ahead of "generatedAt" although encode writes it second.
std::string DiagnosticsSnapshot::jsonData() const {
  // The compact form leaves "/" alone; the layout sorts every object's keys.
  return prettyJSON(nlohmann::json::parse(encodeJSON(*this)));
}

DiagnosticsSnapshot::AppInfo DiagnosticsSnapshot::currentApp(const MainBundle& bundle) {
  std::optional<nlohmann::json> info = bundle.infoDictionary();
  // An absent dictionary becomes an empty object, so the dereferences below are valid and both
  // lookups end in "unknown".
  if (!info || !info->is_object()) info = nlohmann::json::object();
  return AppInfo{
      .bundleID = bundle.bundleIdentifier().value_or(std::string(VornLog::applicationBundleIdentifier)),
      .version = textEntry(*info, "CFBundleShortVersionString"),
      .build = textEntry(*info, "CFBundleVersion"),
      .configuration = "release",
      .locale = Locale::current().identifier(),
  };
}

DiagnosticsSnapshot::SystemInfo DiagnosticsSnapshot::currentSystem(const ProcessInfo& processInfo) {
  // The service counts memory without a sign, while the snapshot's field has one. A count above
  // INT64_MAX is held at that limit, because the plain cast would turn it negative.
  const std::uint64_t memory = processInfo.physicalMemory();
  return SystemInfo{
      .osVersion = processInfo.operatingSystemVersionString(),
      .kernel = sysctlString("kern.osrelease", processInfo),
      .model = sysctlString("hw.model", processInfo),
      .architecture = sysctlString("hw.machine", processInfo),
      .physicalMemoryBytes = memory > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                                            : static_cast<std::int64_t>(memory),
      .processorCount = processInfo.processorCount(),
      .uptimeSeconds = wholeSeconds(processInfo.systemUptime()),
  };
}

std::string DiagnosticsSnapshot::sysctlString(std::string_view name, const ProcessInfo& processInfo) {
  // The variable arrives as raw bytes, which may include the terminating zero of a C string.
  const std::optional<std::string> bytes = processInfo.kernelVariable(name);
  if (!bytes || bytes->empty()) return std::string(kUnknown);
  // Without a zero byte find returns npos, the largest size, and min then picks the full length.
  // The six bytes of "arm64" with its zero give a view of five. The view points into `bytes`,
  // which must outlive it.
  const std::string_view text(bytes->data(), std::min(bytes->find('\0'), bytes->size()));
  // The kernel does not promise UTF-8, but JSON text needs it, so the repair happens here, before
  // the value enters the snapshot.
  return Unicode::repairedUTF8(text);
}

// Shorthand for callers without a process service of their own: it asks the current one.
std::string DiagnosticsSnapshot::sysctlString(std::string_view name) {
  return sysctlString(name, ProcessInfo::current());
}

// The key texts here must match those in decode below, where each one is required; renaming a key
// on one side alone makes written snapshots unreadable.
void JsonCoding<DiagnosticsSnapshot::AppInfo>::encode(JsonWriter& out, const DiagnosticsSnapshot::AppInfo& app) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("bundleID", app.bundleID);
    o.field("version", app.version);
    o.field("build", app.build);
    o.field("configuration", app.configuration);
    o.field("locale", app.locale);
  });
}

// Designated initialisers must follow the order of the struct's members, so moving a member in the
// header means moving its line here too.
DiagnosticsSnapshot::AppInfo JsonCoding<DiagnosticsSnapshot::AppInfo>::decode(const JsonReader& in) {
  const auto o = in.object();
  return {.bundleID = o.required<std::string>("bundleID"),
          .version = o.required<std::string>("version"),
          .build = o.required<std::string>("build"),
          .configuration = o.required<std::string>("configuration"),
          .locale = o.required<std::string>("locale")};
}

void JsonCoding<DiagnosticsSnapshot::SystemInfo>::encode(JsonWriter& out,
                                                          const DiagnosticsSnapshot::SystemInfo& system) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("osVersion", system.osVersion);
    o.field("kernel", system.kernel);
    o.field("model", system.model);
    o.field("architecture", system.architecture);
    o.field("physicalMemoryBytes", system.physicalMemoryBytes);
    o.field("processorCount", system.processorCount);
    o.field("uptimeSeconds", system.uptimeSeconds);
  });
}

// The three counts are read as signed 64-bit integers, the type the struct holds and encode passes
// on, so values clamped by currentSystem fit when read back.
DiagnosticsSnapshot::SystemInfo JsonCoding<DiagnosticsSnapshot::SystemInfo>::decode(const JsonReader& in) {
  const auto o = in.object();
  return {.osVersion = o.required<std::string>("osVersion"),
          .kernel = o.required<std::string>("kernel"),
          .model = o.required<std::string>("model"),
          .architecture = o.required<std::string>("architecture"),
          .physicalMemoryBytes = o.required<std::int64_t>("physicalMemoryBytes"),
          .processorCount = o.required<std::int64_t>("processorCount"),
          .uptimeSeconds = o.required<std::int64_t>("uptimeSeconds")};
}

void JsonCoding<DiagnosticsSnapshot::ModelPackInfo>::encode(JsonWriter& out,
                                                             const DiagnosticsSnapshot::ModelPackInfo& pack) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("name", pack.name);
    o.field("version", pack.version);
    o.field("files", pack.files);
    o.field("bytesOnDisk", pack.bytesOnDisk);
  });
}

// A pack whose manifest could not be read needs no special case: it carries "unknown" and 0 as
// ordinary values, and all four keys are present.
DiagnosticsSnapshot::ModelPackInfo JsonCoding<DiagnosticsSnapshot::ModelPackInfo>::decode(const JsonReader& in) {
  const auto o = in.object();
  return {.name = o.required<std::string>("name"),
          .version = o.required<std::string>("version"),
          .files = o.required<std::int64_t>("files"),
          .bytesOnDisk = o.required<std::int64_t>("bytesOnDisk")};
}

// The nested parts and the packs have their own codings above. The field order chosen here is not
// the one seen in snapshot.json, since jsonData sorts the keys.
void JsonCoding<DiagnosticsSnapshot>::encode(JsonWriter& out, const DiagnosticsSnapshot& snapshot) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("generatedAt", snapshot.generatedAt);
    o.field("app", snapshot.app);
    o.field("system", snapshot.system);
    o.field("modelPacks", snapshot.modelPacks);
    o.field("settings", snapshot.settings);
    o.field("contents", snapshot.contents);
    o.field("skipped", snapshot.skipped);
  });
}

// An empty list or map must still be present under its key: a snapshot without model packs carries
// an empty "modelPacks", and leaving the key out is an error.
DiagnosticsSnapshot JsonCoding<DiagnosticsSnapshot>::decode(const JsonReader& in) {
  const auto o = in.object();
  return {.generatedAt = o.required<std::string>("generatedAt"),
          .app = o.required<DiagnosticsSnapshot::AppInfo>("app"),
          .system = o.required<DiagnosticsSnapshot::SystemInfo>("system"),
          .modelPacks = o.required<std::vector<DiagnosticsSnapshot::ModelPackInfo>>("modelPacks"),
          .settings = o.required<std::map<std::string, std::string>>("settings"),
          .contents = o.required<std::vector<std::string>>("contents"),
          .skipped = o.required<std::vector<std::string>>("skipped")};
}

}  // namespace vorn
