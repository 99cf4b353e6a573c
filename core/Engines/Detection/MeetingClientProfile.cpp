/*
 * Decides whether a power assertion belongs to a client and is of the kind its profile asks for;
 * satisfied() applies that test to a snapshot's assertions and stops at the first match.
 */
#include "Engines/Detection/MeetingClientProfile.hpp"

#include <algorithm>

#include "Infra/Text/Unicode.hpp"

namespace vorn {

namespace {

// An empty list matches nothing, whereas an empty string in the list would match every text.
bool beginsWithAny(std::string_view text, const std::vector<std::string>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const std::string& prefix) { return text.starts_with(prefix); });
}

bool equalsAny(std::string_view text, const std::vector<std::string>& candidates) {
  return std::find(candidates.begin(), candidates.end(), text) != candidates.end();
}

}  // namespace

bool AssertionSignature::matches(const MeetingProbeSnapshot::PowerAssertion& assertion) const {
  const bool identified = (assertion.bundleID && beginsWithAny(*assertion.bundleID, bundlePrefixes)) ||
                          equalsAny(assertion.processName, processNames);
  if (!identified) return false;
  // Lower-casing allocates, so it waits until the identity is settled.
  if (!nameKeywords.empty()) {
    const std::string name = Unicode::lowercased(assertion.name);
    for (const std::string& keyword : nameKeywords) {
      if (name.find(keyword) != std::string::npos) return true;
    }
  }
  // Also reached when keywords exist but none was found, since name and type are alternatives. A
  // signature with both lists empty therefore matches no assertion.
  return equalsAny(assertion.type, types);
}

bool AssertionSignature::satisfied(const MeetingProbeSnapshot& snapshot) const {
  return std::any_of(snapshot.powerAssertions.begin(), snapshot.powerAssertions.end(),
                     [&](const auto& assertion) { return matches(assertion); });
}

}  // namespace vorn
