#pragma once
// When to offer the user to send crash reports that are new since the last offer, and
// what was offered. The host loads the state, scans the report folders, asks decide();
// when it says prompt, it shows the offer and stores newWatermark with advance(), so the
// same reports are not offered again; disablePrompt() records "never ask again".
// Everything here is synchronous, throws nothing and may run on any thread.

#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "Diagnostics/CrashReportScan.hpp"
#include "Infra/Date.hpp"
#include "Platform/UserDefaults.hpp"

namespace vorn {

struct CrashPromptState {
  // The modification date of the newest report already offered; none before the first.
  std::optional<Date> watermark;
  // The user switched the offer off.
  bool disabled = false;

  friend bool operator==(const CrashPromptState&, const CrashPromptState&) = default;
};

namespace CrashPromptPolicy {

struct Decision {
  // Offer `count` new reports, the newest modified at `latest`; store `newWatermark`
  // (always `latest`) once the offer was shown.
  struct prompt {
    int count = 0;
    Date latest;
    Date newWatermark;
    friend bool operator==(const prompt&, const prompt&) = default;
  };
  struct stayQuiet {
    friend bool operator==(const stayQuiet&, const stayQuiet&) = default;
  };
  using Case = std::variant<prompt, stayQuiet>;

  Case value;

  Decision(prompt decision) : value(decision) {}
  Decision(stayQuiet decision) : value(decision) {}

  template <class C>
  bool is() const { return std::holds_alternative<C>(value); }
  // The case's values, or null for the other case.
  template <class C>
  const C* as() const { return std::get_if<C>(&value); }

  friend bool operator==(const Decision&, const Decision&) = default;
};

// The standard window: seven days, in seconds.
inline constexpr double maxAge = 604800;

// A report is new when modified after both the watermark and `now` - maxAge, and not
// after `now` (one dated exactly `now` is new, one in the future is not). Nothing is new
// while the offer is disabled. Names, sizes and the retired flag play no part; every
// report of the list counts, duplicates included. Pure: `now` is the only clock.
Decision decide(const std::vector<CrashReportRef>& reports, const CrashPromptState& state, Date now,
                double maxAge = CrashPromptPolicy::maxAge);

}  // namespace CrashPromptPolicy

// The state in the user-defaults store: the watermark as seconds since 1970 (any JSON
// number; anything else is no watermark) and the switch as a JSON boolean (anything else
// is false).
namespace CrashPromptStore {

inline constexpr std::string_view watermarkKey = "vorn.diagnostics.crashWatermark";
inline constexpr std::string_view disabledKey = "vorn.diagnostics.crashPromptDisabled";

CrashPromptState load(const UserDefaults& defaults);
// Raises the stored watermark to `date`; an equal or earlier date leaves it as it is.
void advance(Date date, UserDefaults& defaults);
// Stores the switch on; nothing here turns it off again.
void disablePrompt(UserDefaults& defaults);

}  // namespace CrashPromptStore

}  // namespace vorn
