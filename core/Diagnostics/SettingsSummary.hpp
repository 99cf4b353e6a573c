#pragma once
// The user's settings as the diagnostics snapshot reports them: always the same 21
// labels, each a key of the user-defaults store without its "vorn." prefix, plus the
// model-service profiles reduced to their number, the reported profile's protocol kind
// and model (never a name, address or key), and whether the log file is switched on.
//
// Values tell what is stored, not what the application would use: "default" means the
// key holds nothing usable, and the preferences' own defaults are never applied.
//   switches: "true" / "false" for a JSON boolean or a number equal to 1 / 0;
//   texts:    a string as it is, a number as its text;
//   profiles: "aiProvider.profileCount" (decimal), "aiProvider.kind" and
//             "aiProvider.model" of the default profile, else the first, else "none";
//   "logFileSink": the shared log runtime's configured file switch.

#include <map>
#include <string>

namespace vorn {

class UserDefaults;

namespace SettingsSummary {

// Never fails; any thread.
std::map<std::string, std::string> capture(const UserDefaults& defaults);

}  // namespace SettingsSummary

}  // namespace vorn
