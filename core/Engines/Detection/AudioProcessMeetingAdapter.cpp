/*
 * Decides from one snapshot what a client is doing and whether it shares its screen. classify()
 * first gathers the audio processes whose bundle identifier starts with a prefix of the profile;
 * that list then feeds the activity test and, through isSharing(), the window test. The adapter
 * keeps nothing between calls, so debouncing is left to whoever consumes the verdicts.
 */
#include "Engines/Detection/AudioProcessMeetingAdapter.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>

namespace vorn {

namespace {

bool beginsWithAny(std::string_view text, const std::vector<std::string>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const std::string& prefix) { return text.starts_with(prefix); });
}

bool showsActivity(const MeetingProbeSnapshot::AudioProcess& p, AudioActivityCriterion criterion) {
  switch (criterion) {
    case AudioActivityCriterion::anyAudioIO: return p.isRunning;
    // Both directions must run in the same process; one process that only records and another that
    // only plays do not add up to duplex audio.
    case AudioActivityCriterion::duplexAudio: return p.isRunningInput && p.isRunningOutput;
    case AudioActivityCriterion::capturingMic: return p.isRunningInput;
  }
  return false;
}

}  // namespace

ClientMeetingPresence AudioProcessMeetingAdapter::classify(const MeetingProbeSnapshot& snapshot) const {
  Processes procs;
  for (const auto& p : snapshot.audioProcesses) {
    // Stores a pointer into the snapshot, so the list must not outlive it.
    if (beginsWithAny(p.bundleID, profile_.audioBundlePrefixes)) procs.push_back(&p);
  }
  if (procs.empty()) return ClientMeetingPresence::absent{};

  const bool active = std::any_of(procs.begin(), procs.end(),
                                  [&](const auto* p) { return showsActivity(*p, profile_.criterion); });
  if (!active) return ClientMeetingPresence::present{};
  if (profile_.assertion && !profile_.assertion->satisfied(snapshot)) return ClientMeetingPresence::present{};
  return ClientMeetingPresence::inMeeting{.sharing = isSharing(snapshot, procs)};
}

bool AudioProcessMeetingAdapter::isSharing(const MeetingProbeSnapshot& snapshot, const Processes& procs) const {
  if (snapshot.screenCaptureAttributions) {
    const auto& attributions = *snapshot.screenCaptureAttributions;
    return std::any_of(attributions.begin(), attributions.end(), [&](const std::string& attribution) {
      return beginsWithAny(attribution, profile_.attributionBundlePrefixes);
    });
  }
  if (!profile_.sharing) return false;

  const SharingSignature& sharing = *profile_.sharing;
  std::unordered_set<std::int32_t> pids;
  for (const auto* p : procs) pids.insert(p->pid);
  // An unknown screen counts as area 0, which makes screenUsable false and keeps the ratio below
  // from dividing by zero.
  const double screenArea = snapshot.screen ? snapshot.screen->area() : 0;
  const bool screenUsable = screenArea > 0;

  return std::any_of(snapshot.windows.begin(), snapshot.windows.end(), [&](const MeetingProbeSnapshot::Window& w) {
    if (!pids.contains(w.ownerPID) || w.layer < sharing.minLayer) return false;
    // Without a ratio, owner and layer are enough, even when the screen size is unknown.
    if (!sharing.minScreenAreaRatio) return true;
    // A 1000 x 800 window on a 1600 x 1000 screen covers 0.5 of it and passes a minimum of 0.5.
    return screenUsable && (w.width * w.height) / screenArea >= *sharing.minScreenAreaRatio;
  });
}

}  // namespace vorn
