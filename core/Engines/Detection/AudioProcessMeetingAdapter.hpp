#pragma once
// The classifier of one client profile. It weighs the snapshot in a fixed order: the
// client's audio processes and their activity (absent without any, present without the
// profile's activity), then the power assertion the profile asks for (present without
// it), and for a client in a meeting whether it shares the screen: by the screen-capture
// attributions when the snapshot knows them (even an empty list), else by the profile's
// window signature over the windows of the client's audio processes.

#include <vector>

#include "Engines/Detection/MeetingClientAdapter.hpp"
#include "Engines/Detection/MeetingClientProfile.hpp"

namespace vorn {

class AudioProcessMeetingAdapter final : public MeetingClientAdapter {
 public:
  explicit AudioProcessMeetingAdapter(MeetingClientProfile profile) : profile_(std::move(profile)) {}

  const MeetingClientProfile& profile() const { return profile_; }

  MeetingSource source() const override { return profile_.source; }
  ClientMeetingPresence classify(const MeetingProbeSnapshot& snapshot) const override;

 private:
  using Processes = std::vector<const MeetingProbeSnapshot::AudioProcess*>;
  bool isSharing(const MeetingProbeSnapshot& snapshot, const Processes& procs) const;

  MeetingClientProfile profile_;
};

}  // namespace vorn
