#pragma once
// Where a recorded 1 kHz tone is missing, compared with recordings of it made apart from
// the code under test: the tone's level in blocks of 5 ms, in the track and in each
// recording, each counted from its own onset. A block's level is the mean of its five
// milliseconds', each read by a single-bin DFT: at 48 kHz a millisecond holds exactly one
// period of the tone and three of the 3 kHz tone another application plays beside it, so
// it reads the tone's amplitude whatever its phase, and nothing of the other tone. A lost
// 21 ms quantum empties at least three whole blocks, and a gap shows wherever it falls, not
// only when it fills most of a larger window: 3 ms of silence leave a block under half.
// Where the tone only jumps in phase, nothing is missing, and it costs the one millisecond
// that holds the jump: a busy PipeWire answers a player's dropout by playing a quantum of
// it a quantum early, then a quantum of silence, and a DFT over the whole block would read
// that jump as half the tone, just over half in one recording and just under in another.
//
// A block of the track is a hole when every independent recording of the tone heard it
// there in full (at least three quarters of the recording's median level: a block a
// recording heard only in part, a silence running into it, reads about half in the track
// too, on either side of half by a few frames) and the track has under half the tone's
// level. A capture test has two recordings: the room (the output's monitor) and its own
// monitor of the application's stream, which shares the track's count, so audio the
// server never handed to any monitor of the stream is not held against the track. Where
// one of them did not hear the tone (the player itself went silent, or the server lost
// it), the track is not judged: that block and five either side, and no further. A busy
// PipeWire hands each monitor of a stream its own copy of a dropout: the same silence,
// but a quantum or a few apart (15 ms, in the runs that showed it), and now and then a
// second one in one monitor alone, beside the first.
//
// Nothing excused so may hide a loss: the track must hold as much of the tone as the
// listener's monitor of the stream heard (a track that lost its first quantum or a stretch
// taken out whole sits on its own onset with no hole in sight), and a run whose blocks were
// mostly left unjudged shows too little to pass.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorn::testing {

inline constexpr std::size_t kToneBlockFrames = 240;  // 5 ms at 48 kHz
inline constexpr double kToneBlockRate = 48000;

inline constexpr std::size_t kToneMillisecondFrames = 48;
inline constexpr std::size_t kToneBlocksAroundADropout = 5;  // 25 ms either side of what a recording missed

// The 1 kHz level of `blocks` blocks of `samples` from `first` on, the mean of each
// millisecond's amplitude (a sine of peak p reads p); frames past the end count as silence.
// `kiloHertz` reads another whole multiple of 1 kHz instead (the 2 kHz a player may play
// while a recording is paused, the 3 kHz of the other application), as orthogonal to the
// rest over one millisecond.
inline std::vector<double> toneBlockLevels(const std::vector<std::int16_t>& samples, std::size_t first,
                                           std::size_t blocks, int kiloHertz = 1) {
  std::vector<double> cosines(kToneMillisecondFrames), sines(kToneMillisecondFrames);
  for (std::size_t i = 0; i < kToneMillisecondFrames; ++i) {
    const double phase = 2 * std::numbers::pi * kiloHertz * static_cast<double>(i) /
                         static_cast<double>(kToneMillisecondFrames);
    cosines[i] = std::cos(phase);
    sines[i] = std::sin(phase);
  }
  constexpr std::size_t perBlock = kToneBlockFrames / kToneMillisecondFrames;
  std::vector<double> levels;
  levels.reserve(blocks);
  for (std::size_t b = 0; b < blocks; ++b) {
    double sum = 0;
    for (std::size_t m = 0; m < perBlock; ++m) {
      double re = 0, im = 0;
      for (std::size_t i = 0; i < kToneMillisecondFrames; ++i) {
        const std::size_t at = first + (b * perBlock + m) * kToneMillisecondFrames + i;
        if (at >= samples.size()) break;
        const double x = samples[at] / 32768.0;
        re += x * cosines[i];
        im += x * sines[i];
      }
      sum += 2 * std::hypot(re, im) / static_cast<double>(kToneMillisecondFrames);
    }
    levels.push_back(sum / perBlock);
  }
  return levels;
}

// Seconds of the tone in samples[first, end): its 5-ms blocks at `atLeast` or above.
inline double secondsOfTone(const std::vector<std::int16_t>& samples, std::size_t first, std::size_t end,
                            double atLeast, int kiloHertz = 1) {
  end = std::min(end, samples.size());
  if (end <= first) return 0;
  const std::vector<double> levels = toneBlockLevels(samples, first, (end - first) / kToneBlockFrames, kiloHertz);
  const auto blocks = std::count_if(levels.begin(), levels.end(), [&](double level) { return level >= atLeast; });
  return static_cast<double>(blocks) * kToneBlockFrames / kToneBlockRate;
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

// Frames [first, end) from the tone's onset.
struct Stretch {
  std::size_t first = 0, end = 0;
};

// The blocks for which `marked` holds, joined into stretches of frames.
template <class Marked>
std::vector<Stretch> stretchesOf(std::size_t blocks, Marked marked) {
  std::vector<Stretch> stretches;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (!marked(b)) continue;
    if (!stretches.empty() && stretches.back().end == b * kToneBlockFrames) {
      stretches.back().end += kToneBlockFrames;
    } else {
      stretches.push_back({b * kToneBlockFrames, (b + 1) * kToneBlockFrames});
    }
  }
  return stretches;
}

inline std::size_t framesIn(const std::vector<Stretch>& stretches) {
  std::size_t frames = 0;
  for (const Stretch& s : stretches) frames += s.end - s.first;
  return frames;
}

// "4.320-4.345 s, 5.050-5.150 s", or "none".
inline std::string describe(const std::vector<Stretch>& stretches) {
  if (stretches.empty()) return "none";
  std::string text;
  for (const Stretch& s : stretches) {
    char part[64];
    std::snprintf(part, sizeof part, "%s%.3f-%.3f s", text.empty() ? "" : ", ",
                  static_cast<double>(s.first) / kToneBlockRate, static_cast<double>(s.end) / kToneBlockRate);
    text += part;
  }
  return text;
}

// One past the last frame of the tone in `samples`, found as onsetIndex() finds its first
// (a frame over a quarter of full scale), so that a track and a recording of one stream at
// one level are measured from the same phase at both ends.
inline std::size_t toneEnd(const std::vector<std::int16_t>& samples) {
  for (std::size_t i = samples.size(); i > 0; --i) {
    if (std::abs(static_cast<int>(samples[i - 1])) > 8192) return i;
  }
  return 0;
}

// Frames of samples[first, end) in runs of silence: at least a quarter of the tone's period
// under an eighth of `level`, which the tone itself never is for more than two frames.
inline std::size_t silentFrames(const std::vector<std::int16_t>& samples, std::size_t first, std::size_t end,
                                double level) {
  constexpr std::size_t kShortestSilence = kToneMillisecondFrames / 4;
  const double quiet = level / 8 * 32768;
  std::size_t silent = 0, run = 0;
  for (std::size_t i = first; i < std::min(end, samples.size()); ++i) {
    if (std::abs(static_cast<double>(samples[i])) < quiet) {
      ++run;
      continue;
    }
    if (run >= kShortestSilence) silent += run;
    run = 0;
  }
  return run >= kShortestSilence ? silent + run : silent;
}

// A recording of the tone, and where the tone begins in it.
struct Heard {
  const std::vector<std::int16_t>* samples;
  std::size_t onset;
};

// The judged share of a tone below which a run shows too little of the track to pass.
// Each stretch a recording missed costs its own length and 50 ms around it; the busiest
// runs seen leave over 98% judged, and nine tenths still lets twenty such dropouts pass
// while no run is passed on less than 9 s of a 10-s tone.
inline constexpr double kJudgedFloor = 0.9;

struct ToneHoles {
  std::vector<Stretch> holes;                 // heard in full in every recording, under half the tone in the track
  std::vector<std::vector<Stretch>> unheard;  // not heard in full: in the room, then in the stream's monitor
  std::size_t toneBlocks = 0;                 // the tone's blocks, as played
  std::size_t judged = 0;                     // blocks of the track judged
  // Frames of the tone the stream's monitor heard and the track lacks: each one's span from
  // its onset to the tone's end, less the silences in it. A silence the server gave one
  // copy of the stream and not the other moves that copy's end, not its count of tone.
  std::int64_t shortBy = 0;
  // And the room lacks, counted so too. A room as short of the stream's monitor as the
  // track shows the server handing its copies of the stream different audio: then how much
  // of it the track should hold is not known.
  std::int64_t roomShortBy = 0;
  double trackMedian = 0;            // the tone's median level in the track
  std::vector<double> heardMedians;  // and in the room, then in the stream's monitor
  bool judgedEnough() const {
    return static_cast<double>(judged) >= kJudgedFloor * static_cast<double>(toneBlocks);
  }
  bool lengthUnknown() const;
};

// How far the track may fall short of the stream's monitor: the ends and the silences are
// found to within a few frames of the same phase in each.
inline constexpr std::int64_t kShortByTolerance = static_cast<std::int64_t>(kToneMillisecondFrames);

inline bool ToneHoles::lengthUnknown() const {
  return shortBy > kShortByTolerance && roomShortBy >= shortBy - kShortByTolerance;
}

// The holes in a tone of `toneFrames` frames and peak `peak` in `track` from `trackOnset`
// on, against the room and the listener's own monitor of the application's stream, each
// counted from its own onset. The stream's monitor shares the track's count, so it alone
// says how far the tone runs: the track is judged up to the tone's end there, less the
// silences heard in it, since a player's dropout may be silence in that copy of the stream
// and nothing in the tap's.
inline ToneHoles findToneHoles(const std::vector<std::int16_t>& track, std::size_t trackOnset, const Heard& room,
                               const Heard& stream, std::size_t toneFrames, double peak) {
  ToneHoles found;
  found.toneBlocks = toneFrames / kToneBlockFrames;
  const auto fromOnset = [](const Heard& heard) {
    const std::size_t end = toneEnd(*heard.samples);
    return end - std::min(end, heard.onset);
  };
  // The frames of tone in a recording: its span less the silences in it.
  const auto toneIn = [&](const Heard& heard) {
    const std::size_t span = fromOnset(heard);
    const double level = median(toneBlockLevels(*heard.samples, heard.onset, span / kToneBlockFrames));
    return static_cast<std::int64_t>(span - silentFrames(*heard.samples, heard.onset, heard.onset + span, level));
  };
  const std::int64_t streamTone = toneIn(stream);
  const std::size_t blocks = static_cast<std::size_t>(streamTone) / kToneBlockFrames;
  found.roomShortBy = streamTone - toneIn(room);

  const std::vector<double> inTrack = toneBlockLevels(track, trackOnset, blocks);
  found.trackMedian = median(inTrack);
  const std::size_t trackSpan = fromOnset({&track, trackOnset});
  const std::size_t trackSilent = silentFrames(track, trackOnset, trackOnset + trackSpan, found.trackMedian);
  found.shortBy = streamTone - static_cast<std::int64_t>(trackSpan - trackSilent);

  std::vector<bool> judged(blocks, true);
  for (const Heard* recording : {&room, &stream}) {
    const std::vector<double> levels = toneBlockLevels(*recording->samples, recording->onset, blocks);
    found.heardMedians.push_back(median(levels));
    const auto missed = [&](std::size_t b) { return levels[b] < found.heardMedians.back() * 3 / 4; };
    found.unheard.push_back(stretchesOf(blocks, missed));
    for (std::size_t b = 0; b < blocks; ++b) {
      if (!missed(b)) continue;
      const std::size_t from = b - std::min(b, kToneBlocksAroundADropout);
      const std::size_t to = std::min(blocks, b + kToneBlocksAroundADropout + 1);
      std::fill(judged.begin() + static_cast<std::ptrdiff_t>(from), judged.begin() + static_cast<std::ptrdiff_t>(to),
                false);
    }
  }
  found.judged = static_cast<std::size_t>(std::count(judged.begin(), judged.end(), true));
  found.holes = stretchesOf(blocks, [&](std::size_t b) { return judged[b] && inTrack[b] < peak / 2; });
  return found;
}

// Runs of exact zeros of at least 5 ms between sound, in samples[first, first + frames):
// a tone that plays throughout has none, so each is a dropout, wherever it came from.
inline std::vector<Stretch> zeroRunsIn(const std::vector<std::int16_t>& samples, std::size_t first,
                                       std::size_t frames) {
  std::vector<Stretch> runs;
  const std::size_t end = std::min(samples.size(), first + frames);
  std::size_t run = 0;
  bool sound = false;
  for (std::size_t i = first; i < end; ++i) {
    if (samples[i] == 0) {
      ++run;
      continue;
    }
    if (sound && run >= kToneBlockFrames) runs.push_back({i - run - first, i - first});
    run = 0;
    sound = true;
  }
  return runs;
}

// The runs of zeros in the tone of a track, and which of them the stream itself had. A
// dropout of the player or of the server's stream reaches every monitor of that stream, a
// quantum or a few apart (so a monitor's run within 25 ms either way counts as the same),
// and is what the application played: the track keeps it as it was. A run that the
// listener's own monitor of the stream did not have was lost on the way to the track, and
// the track's log must count it. The room is no witness here: it hears another
// application under the tone, and the server gives its monitor dropouts of its own.
struct ZeroRuns {
  std::vector<Stretch> runs;        // in the track, from its onset
  std::vector<Stretch> lostOnTheWay;  // of which the stream's monitor had none near
};

// `lengthWithin`, when given, also asks the monitor's run to be as long as the track's, to
// within that many frames: a recording that got the stream's own dropout has it to the
// sample, so a run that is longer in the track lost the difference on the way. Without it
// any run near enough counts, as where a monitor may get a second quantum beside the
// first that another did not.
inline ZeroRuns findZeroRuns(const std::vector<std::int16_t>& track, std::size_t trackOnset, const Heard& stream,
                             std::size_t toneFrames, std::optional<std::size_t> lengthWithin = std::nullopt) {
  ZeroRuns found;
  found.runs = zeroRunsIn(track, trackOnset, toneFrames);
  const std::vector<Stretch> heard = zeroRunsIn(*stream.samples, stream.onset, toneFrames);
  constexpr std::size_t kNear = kToneBlocksAroundADropout * kToneBlockFrames;
  for (const Stretch& run : found.runs) {
    const bool fromTheStream = std::any_of(heard.begin(), heard.end(), [&](const Stretch& h) {
      const std::size_t length = run.end - run.first, heardLength = h.end - h.first;
      const bool asLong = !lengthWithin || std::max(length, heardLength) - std::min(length, heardLength) <= *lengthWithin;
      return asLong && h.first < run.end + kNear && run.first < h.end + kNear;
    });
    if (!fromTheStream) found.lostOnTheWay.push_back(run);
  }
  return found;
}

// A count of dropped frames the capture logged ("systrack.dropped"), and where the track
// stood when it was logged: the frame, counted from the tone's onset, that played at that
// moment by the track's own timeline (its anchor). The log says how much, not where: a
// count is logged once the tap has counted it, which is after the audio it counts played,
// by up to as long as the tap waits for held audio.
struct LoggedDrop {
  std::int64_t at;
  std::int64_t frames;
};

// How one run of zeros of the track is accounted for.
struct AccountedRun {
  enum class By { theStream, counts, nothing };
  Stretch run;
  By by = By::nothing;
  std::vector<std::size_t> counts;  // the logged drops whose frames cover it, by index
};

// Each of the track's runs of zeros, held against the stream's own runs and then against
// the counts the capture logged. A run the stream had is the stream's. Any other must be
// covered by the frames of counts logged near it: from `before` frames before it began to
// `after` frames after it ended. A count's frames cover one run's frames once, so a count
// that covered one run does not excuse another, unless it is as large as both (a pass of
// the capture logs together all it counted since the last); a loss counted over two passes
// is covered by both counts. Runs take counts in the track's order, each the earliest
// counts it may: as every run's window is as wide, no other choice covers more runs.
inline std::vector<AccountedRun> accountForRuns(const ZeroRuns& zeros, const std::vector<LoggedDrop>& drops,
                                                std::int64_t before, std::int64_t after) {
  std::vector<std::size_t> byTime(drops.size());
  for (std::size_t i = 0; i < drops.size(); ++i) byTime[i] = i;
  std::stable_sort(byTime.begin(), byTime.end(), [&](std::size_t a, std::size_t b) { return drops[a].at < drops[b].at; });
  std::vector<std::int64_t> left(drops.size());
  for (std::size_t i = 0; i < drops.size(); ++i) left[i] = drops[i].frames;

  std::vector<AccountedRun> accounted;
  for (const Stretch& run : zeros.runs) {
    AccountedRun account{run, AccountedRun::By::nothing, {}};
    const bool lost = std::any_of(zeros.lostOnTheWay.begin(), zeros.lostOnTheWay.end(),
                                  [&](const Stretch& s) { return s.first == run.first && s.end == run.end; });
    if (!lost) {
      account.by = AccountedRun::By::theStream;
      accounted.push_back(account);
      continue;
    }
    const auto first = static_cast<std::int64_t>(run.first), end = static_cast<std::int64_t>(run.end);
    std::int64_t owed = end - first;
    std::vector<std::pair<std::size_t, std::int64_t>> taken;
    for (const std::size_t i : byTime) {
      if (owed == 0 || drops[i].at > end + after) break;
      if (drops[i].at < first - before || left[i] == 0) continue;
      const std::int64_t take = std::min(left[i], owed);
      left[i] -= take;
      owed -= take;
      taken.emplace_back(i, take);
    }
    if (owed > 0) {
      for (const auto& [i, take] : taken) left[i] += take;  // left for the runs after it
    } else {
      account.by = AccountedRun::By::counts;
      for (const auto& piece : taken) account.counts.push_back(piece.first);
    }
    accounted.push_back(account);
  }
  return accounted;
}

// The runs that nothing accounts for.
inline std::vector<Stretch> unaccounted(const std::vector<AccountedRun>& accounted) {
  std::vector<Stretch> runs;
  for (const AccountedRun& account : accounted) {
    if (account.by == AccountedRun::By::nothing) runs.push_back(account.run);
  }
  return runs;
}

// "4.320-4.331 s the stream's; 7.100-7.121 s counted (1024 frames logged 0.52 s after it
// began); 9.000-9.011 s not counted", or "none".
inline std::string describe(const std::vector<AccountedRun>& accounted, const std::vector<LoggedDrop>& drops) {
  if (accounted.empty()) return "none";
  std::string text;
  for (const AccountedRun& account : accounted) {
    char part[96];
    std::snprintf(part, sizeof part, "%s%.3f-%.3f s ", text.empty() ? "" : "; ",
                  static_cast<double>(account.run.first) / kToneBlockRate,
                  static_cast<double>(account.run.end) / kToneBlockRate);
    text += part;
    if (account.by == AccountedRun::By::theStream) {
      text += "the stream's";
    } else if (account.by == AccountedRun::By::nothing) {
      text += "not counted";
    } else {
      text += "counted (";
      for (std::size_t n = 0; n < account.counts.size(); ++n) {
        const LoggedDrop& drop = drops[account.counts[n]];
        std::snprintf(part, sizeof part, "%s%lld frames logged %.2f s after it began", n == 0 ? "" : ", ",
                      static_cast<long long>(drop.frames),
                      static_cast<double>(drop.at - static_cast<std::int64_t>(account.run.first)) / kToneBlockRate);
        text += part;
      }
      text += ")";
    }
  }
  return text;
}

}  // namespace vorn::testing
