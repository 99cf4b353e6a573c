#include "Audio/PlaybackMixdown.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Audio/LoudnessMeter.hpp"
#include "Audio/Manifest.hpp"
#include "Audio/NormalPath.hpp"
#include "Audio/TrackStream.hpp"
#include "Platform/AACFileWriter.hpp"
#include "Platform/AudioFileReader.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/FileSystem.hpp"
#include "Platform/FolderListing.hpp"
#include "Platform/HostClock.hpp"

namespace vorn::PlaybackMixdown {

namespace {

namespace fs = std::filesystem;

// Four seconds of a track per step: the mix buffer never holds more.
constexpr std::int64_t kChunkFrames = 192000;
constexpr float kMaxGain = 8.0f;
constexpr float kSilentPeak = 1e-4f;
// Offsets this large or larger come from a journal that does not describe one recording.
constexpr double kMaxOffsetSeconds = 30.0;
// The temporary file of an audio extraction: audio by its extension, but never complete.
constexpr std::string_view kExtractionTemporary = "extract-partial.m4a";

constexpr std::array<std::string_view, 8> kImportedExtensions = {"m4a", "mp3", "wav", "flac",
                                                                  "aac", "aiff", "aif", "caf"};

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The extension without its dot ("" for none).
std::string extensionOf(const fs::path& path) {
  std::string extension = path.extension().string();
  return extension.empty() ? extension : extension.substr(1);
}

// The files of `folder` that `keep` accepts, sorted by name (stable).
template <class Keep>
std::vector<fs::path> filesSortedByName(const fs::path& folder, Keep keep) {
  std::vector<ListedEntry> kept;
  if (auto listed = listFolder(folder)) {
    for (auto& entry : *listed) {
      if (!entry.isFolder && keep(entry)) kept.push_back(std::move(entry));
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
  std::vector<fs::path> files;
  files.reserve(kept.size());
  for (auto& entry : kept) files.push_back(std::move(entry.path));
  return files;
}

// "hostTime" as a signed 64-bit integer; none for any other value.
std::optional<std::int64_t> hostTimeOf(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double v = value.get<double>();
    if (std::trunc(v) != v || v < -9.2233720368547758e18 || v >= 9.2233720368547758e18) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  return std::nullopt;
}

// What the journal says about where each track begins on the host clock.
struct JournalTimes {
  std::map<std::string, std::int64_t> anchors;  // the first anchor of each track
  // A "sys-track-armed" line before the system track's first anchor: the track was not
  // there at the start, and began when the application first played.
  bool sysArmedLate = false;
  // The paused stretches, as [begin, end) in host ticks; a pause never resumed ends at the
  // largest tick. Known only when every pause and resume line carries a readable host
  // time and no stretch ends before it began; otherwise the journal reads as if nothing
  // was paused, as one whose pause lines carry wall-clock times alone must.
  std::vector<std::pair<std::int64_t, std::int64_t>> paused;
  bool pausesKnown = true;
};

JournalTimes readJournalTimes(std::string_view text) {
  JournalTimes times;
  // The open pause's start, while one is open.
  bool pausedNow = false;
  std::int64_t pausedSince = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const bool mayBeAnchor = line.find("\"anchor\"") != std::string_view::npos;
    const bool mayBeEvent = line.find("\"pause\"") != std::string_view::npos ||
                            line.find("\"resume\"") != std::string_view::npos ||
                            line.find("\"sys-track-armed\"") != std::string_view::npos;
    if (!mayBeAnchor && !mayBeEvent) continue;
    const nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
    if (!object.is_object()) continue;
    auto hostTime = object.find("hostTime");
    const std::optional<std::int64_t> ticks = hostTime == object.end() ? std::nullopt : hostTimeOf(*hostTime);
    if (mayBeAnchor) {
      auto track = object.find("track");
      if (track != object.end() && track->is_string() && ticks) {
        times.anchors.emplace(track->get<std::string>(), *ticks);  // the first line of a track counts
      }
    }
    auto event = object.find("event");
    if (!mayBeEvent || event == object.end() || !event->is_string()) continue;
    const std::string& name = event->get_ref<const std::string&>();
    if (name == "sys-track-armed") {
      if (!times.anchors.contains("sys")) times.sysArmedLate = true;
      continue;
    }
    if (name != "pause" && name != "resume") continue;
    if (!ticks) {
      times.pausesKnown = false;
      continue;
    }
    // As the engine keeps them: a pause while paused, or a resume while not, changes nothing.
    if (name == "pause") {
      if (!pausedNow) pausedSince = *ticks;
      pausedNow = true;
    } else if (pausedNow) {
      if (*ticks < pausedSince) {
        times.pausesKnown = false;
      } else {
        times.paused.emplace_back(pausedSince, *ticks);
      }
      pausedNow = false;
    }
  }
  if (pausedNow) times.paused.emplace_back(pausedSince, std::numeric_limits<std::int64_t>::max());
  if (!times.pausesKnown) times.paused.clear();
  return times;
}

// The paused ticks within [from, to], each counted once however the stretches overlap.
std::int64_t pausedTicksWithin(std::vector<std::pair<std::int64_t, std::int64_t>> paused, std::int64_t from,
                               std::int64_t to) {
  std::sort(paused.begin(), paused.end());
  std::int64_t total = 0;
  std::int64_t reached = from;
  for (const auto& [begin, end] : paused) {
    const std::int64_t first = std::max(begin, reached);
    const std::int64_t last = std::min(end, to);
    if (last <= first) continue;
    total += last - first;
    reached = last;
  }
  return total;
}

// The seconds the microphone's sealed segments hold; 0 when one cannot be opened.
double micTrackSeconds(const fs::path& audioFolder) {
  double seconds = 0;
  try {
    for (const fs::path& file : segmentFiles(audioFolder, kMicPrefix)) {
      const auto reader = AudioFileReader::current().open(file);
      const double rate = reader->processingFormat().sampleRate;
      if (!(rate > 0)) return 0;
      seconds += static_cast<double>(reader->length()) / rate;
    }
  } catch (const std::exception&) {
    return 0;
  }
  return seconds;
}

void removeIgnoringErrors(const fs::path& file) {
  try {
    FileIO::current().remove(file);
  } catch (const std::exception&) {
  }
}

}  // namespace

MixdownError::MixdownError(Kind kind, std::filesystem::path url)
    : std::runtime_error(kind == Kind::noAudioSegments ? "no audio segments in " + url.string()
                                                       : "cannot create output " + url.string()),
      kind_(kind),
      url_(std::move(url)) {}

InFlightGate& gate() {
  // Never destroyed: a recording's stop leaves its mixdown running on a thread of its own,
  // which may still leave the gate while the process exits.
  static InFlightGate* shared = new InFlightGate(&ensurePlaybackFile);
  return *shared;
}

fs::path ensurePlaybackFileSerialized(const fs::path& sessionAudioDir) { return gate().run(sessionAudioDir); }

std::vector<fs::path> segmentFiles(const fs::path& folder, std::string_view prefix) {
  return filesSortedByName(folder, [&](const ListedEntry& entry) {
    return entry.name.starts_with(prefix) && extensionOf(entry.name) == "caf";
  });
}

std::vector<fs::path> importedAudioFiles(const fs::path& folder) {
  return filesSortedByName(folder, [](const ListedEntry& entry) {
    if (entry.name == kExtractionTemporary) return false;
    const std::string extension = lowered(extensionOf(entry.name));
    return std::find(kImportedExtensions.begin(), kImportedExtensions.end(), extension) != kImportedExtensions.end();
  });
}

float gain(const std::vector<fs::path>& files) {
  TrackStream stream(files, kSampleRate);
  LoudnessAccumulator accumulator(kSampleRate);
  float peak = 0;
  std::vector<float> chunk;
  for (;;) {
    stream.read(kChunkFrames, chunk);
    if (chunk.empty()) break;
    for (float sample : chunk) peak = std::max(peak, std::fabs(sample));
    accumulator.append(chunk);
  }
  if (!(peak > kSilentPeak)) return 1.0f;
  return LoudnessMeter::gain(LoudnessMeter::speechTargetLUFS, accumulator.integrated(), kMaxGain);
}

double sysOffsetSeconds(const fs::path& audioFolder) {
  std::string text;
  try {
    text = readFile(audioFolder / Manifest::kFileName, kOwnFileReadLimit);
  } catch (const std::exception&) {
    return 0;
  }
  const JournalTimes times = readJournalTimes(text);
  auto mic = times.anchors.find("mic");
  auto sys = times.anchors.find("sys");
  if (mic == times.anchors.end() || sys == times.anchors.end()) return 0;
  std::int64_t ticks = 0;
  // Anchors so far apart that their difference overflows describe no recording.
  if (__builtin_sub_overflow(sys->second, mic->second, &ticks)) return 0;
  // Neither track keeps paused time, and a track whose first sample was played while
  // paused begins at the resume: what lies between the two anchors counts only where the
  // recording ran.
  if (ticks >= 0) {
    ticks -= pausedTicksWithin(times.paused, mic->second, sys->second);
  } else {
    ticks += pausedTicksWithin(times.paused, sys->second, mic->second);
  }
  const HostTimeBase base = HostClock::current().timeBase();
  if (base.denom == 0) return 0;
  const double seconds = static_cast<double>(ticks) * base.numer / base.denom / 1e9;
  if (!std::isfinite(seconds)) return 0;
  if (std::fabs(seconds) < kMaxOffsetSeconds) return seconds;
  // A system track armed once its application first played may begin any time after the
  // microphone, though never after the microphone's track has ended.
  if (times.sysArmedLate && seconds > 0 && seconds <= micTrackSeconds(audioFolder)) return seconds;
  return 0;
}

float softClip(float x) {
  constexpr float knee = 0.85f;
  const float magnitude = std::fabs(x);
  if (magnitude <= knee) return x;
  const float bent = knee + 0.13f * std::tanh((magnitude - knee) / (1.0f - knee));
  return std::copysign(bent, x);
}

fs::path ensurePlaybackFile(const fs::path& givenAudioDir) {
  // "<session>/audio/" and "<session>/./audio" have other parents by name: the listening
  // file goes beside the audio folder however it was spelled.
  const fs::path sessionAudioDir = normalPath(givenAudioDir);
  const fs::path folder = sessionAudioDir.parent_path();
  const fs::path output = folder / kOutputName;
  std::error_code error;
  if (fs::symlink_status(output, error).type() != fs::file_type::not_found && !error) return output;

  const std::vector<fs::path> mic = segmentFiles(sessionAudioDir, kMicPrefix);
  const std::vector<fs::path> sys = segmentFiles(sessionAudioDir, kSysPrefix);
  std::vector<fs::path> micTrack = mic;
  std::vector<fs::path> sysTrack = sys;
  if (mic.empty() && sys.empty()) {
    micTrack = importedAudioFiles(sessionAudioDir);
    if (micTrack.empty()) throw MixdownError(MixdownError::Kind::noAudioSegments, sessionAudioDir);
  }
  const bool hasMic = !micTrack.empty();
  const bool hasSys = !sysTrack.empty();
  const float micGain = hasMic ? gain(micTrack) : 1.0f;
  const float sysGain = hasSys ? gain(sysTrack) : 1.0f;

  const double offset = sysOffsetSeconds(sessionAudioDir);
  std::int64_t micDelay = 0;
  std::int64_t sysDelay = 0;
  if (offset > 0) sysDelay = static_cast<std::int64_t>(offset * kSampleRate);
  if (offset < 0) micDelay = static_cast<std::int64_t>(-offset * kSampleRate);

  const fs::path temporary = folder / kTemporaryName;
  removeIgnoringErrors(temporary);
  auto writer = AACFileWriter::current().create(temporary, AACSettings{kSampleRate, 2, 128000});

  TrackStream micStream(micTrack, kSampleRate, hasMic ? micDelay : 0);
  TrackStream sysStream(sysTrack, kSampleRate, hasSys ? sysDelay : 0);
  // A lone track is centred; with both, each leans to its own side.
  const float near = 0.85f;
  const float sysIntoLeft = hasMic ? 0.35f : 0.85f;
  const float micIntoRight = hasSys ? 0.35f : 0.85f;

  std::vector<float> micChunk;
  std::vector<float> sysChunk;
  std::vector<float> left;
  std::vector<float> right;
  micStream.read(kChunkFrames, micChunk);
  for (;;) {
    sysStream.read(kChunkFrames, sysChunk);
    const std::size_t n = std::max(micChunk.size(), sysChunk.size());
    if (n == 0) break;
    try {
      left.resize(n);
      right.resize(n);
    } catch (const std::bad_alloc&) {
      throw MixdownError(MixdownError::Kind::cannotCreateOutput, output);
    }
    for (std::size_t i = 0; i < n; ++i) {
      const float a = micGain * (i < micChunk.size() ? micChunk[i] : 0.0f);
      const float b = sysGain * (i < sysChunk.size() ? sysChunk[i] : 0.0f);
      left[i] = softClip(near * a + sysIntoLeft * b);
      right[i] = softClip(micIntoRight * a + near * b);
    }
    const float* planes[2] = {left.data(), right.data()};
    writer->write(planes, static_cast<std::int64_t>(n));
    micStream.read(kChunkFrames, micChunk);
  }
  writer->close();
  writer.reset();

  // The listening file is never rewritten once it exists, so it must be whole on the
  // disk before it takes its name.
  {
    auto synced = FileIO::current().open(temporary, FileIO::Open::update);
    synced->fullSync();
    synced->close();
  }
  FileIO::current().rename(temporary, output);
  return output;
}

}  // namespace vorn::PlaybackMixdown
