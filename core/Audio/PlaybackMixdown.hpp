#pragma once
// The listening file of a meeting: "playback.m4a" in the meeting folder, made once from
// the audio folder inside it and then reused. Both recorded tracks (the microphone's and
// the system audio's 30-second segments), or the imported audio file, are decoded to mono
// at 48 kHz, aligned by the recorder's host-time anchors, each normalised toward
// -19 LUFS, placed in a fixed stereo image (microphone left of centre, system audio right
// of centre, a lone track centred), soft-limited below 0.98 and encoded as AAC at
// 48 kHz, 2 channels, 128 kbit/s. The file is written under "playback.m4a.partial.m4a"
// and renamed into place when complete, so the final name only ever holds a finished
// file; its mere presence, whatever its content, makes every later request return it.
//
// Every caller goes through ensurePlaybackFileSerialized(), which lets one mixdown of a
// folder run at a time (see InFlightGate). The mixdown logs nothing: callers log the
// errors they receive.

#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "Audio/InFlightGate.hpp"

namespace vorn::PlaybackMixdown {

inline constexpr double kSampleRate = 48000;
inline constexpr std::string_view kOutputName = "playback.m4a";
inline constexpr std::string_view kTemporaryName = "playback.m4a.partial.m4a";
inline constexpr std::string_view kMicPrefix = "track-mic-";
inline constexpr std::string_view kSysPrefix = "track-sys-";

// The mixdown's own failures. Other errors (a file that cannot be opened, the writer's)
// pass through as they are.
class MixdownError : public std::runtime_error {
 public:
  enum class Kind {
    noAudioSegments,     // the audio folder holds no segment and no imported audio; url: the folder
    cannotCreateOutput,  // no mixing buffer could be made; url: the listening file
  };
  MixdownError(Kind kind, std::filesystem::path url);
  Kind kind() const { return kind_; }
  const std::filesystem::path& url() const { return url_; }

 private:
  Kind kind_;
  std::filesystem::path url_;
};

// The process-wide gate every caller goes through; it lives as long as the process.
InFlightGate& gate();

// The listening file of `sessionAudioDir`, made through the shared gate. Blocks; call it
// from a task, never the main thread. Throws what the mixdown threw.
std::filesystem::path ensurePlaybackFileSerialized(const std::filesystem::path& sessionAudioDir);

// The whole mixdown, unserialised; the gate's work. Blocks.
std::filesystem::path ensurePlaybackFile(const std::filesystem::path& sessionAudioDir);

// The sealed segment files of one track ("track-mic-" or "track-sys-", extension "caf";
// open segments end in ".partial" and are left out), sorted by name. Empty when the
// folder cannot be listed.
std::vector<std::filesystem::path> segmentFiles(const std::filesystem::path& folder, std::string_view prefix);

// The imported audio of an audio folder, sorted by name: files with an audio extension
// ("m4a", "mp3", "wav", "flac", "aac", "aiff", "aif", "caf", any case), except the
// temporary file of an audio extraction still running or failed. Empty when the folder
// cannot be listed.
std::vector<std::filesystem::path> importedAudioFiles(const std::filesystem::path& folder);

// The normalising gain of a track: toward -19 LUFS, at most 8; 1 for a track whose peak
// is at most 0.0001 or whose loudness cannot be measured. Throws when a file cannot be
// opened.
float gain(const std::vector<std::filesystem::path>& files);

// How many seconds the system-audio track starts after the microphone track in the
// listening file, from the first anchor line of each in the folder's "manifest.jsonl",
// less the paused time between them (its "pause" and "resume" lines with their host
// times; a track whose first sample was played while paused begins at the resume), and
// the host clock's time base. 0 when the journal or an anchor is missing, or the offset
// is not below 30 s in magnitude; except that a system track the journal says was armed
// late (a "sys-track-armed" line before its first anchor) may start later, up to the
// length of the microphone's sealed segments.
double sysOffsetSeconds(const std::filesystem::path& audioFolder);

// The limiter: |x| <= 0.85 passes unchanged; above, the excess is bent by tanh so the
// result stays below 0.98 in magnitude. Single precision throughout.
float softClip(float x);

}  // namespace vorn::PlaybackMixdown
