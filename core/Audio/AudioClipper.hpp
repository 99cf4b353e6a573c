#pragma once
// Cuts stretches of an audio file into 16-bit PCM WAV files at the source's own rate and
// channel count (no resampling, no down-mixing): the sample clips of voiceprints, the
// example clips of the speaker-enrolment wizard and the joined speech of one person that
// enrolment from a meeting embeds. Stateless and silent (no log events).
//
// Frames follow the source's rate exactly: a span (startMs, endMs) starts at frame
// trunc(startMs / 1000 × rate) and holds trunc((endMs − startMs) / 1000 × rate) frames,
// cut short at the end of the file. A start before 0 counts from the file's first frame.
//
// Sources are opened through AudioFileReader::current(), destinations written through
// FileIO::current() (an existing file is replaced). A failure throws the reader's
// AudioFileError, the file layer's filesystem_error or WavWriter::TooLarge, and leaves
// nothing at the destination. Long reads look at the calling work's cancellation between
// chunks and end with CancellationError (the destination then removed too).
//
// Any thread; any number of cuts may run at once on different destinations.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "Infra/Concurrency/Task.hpp"

namespace vorn {

// A stretch of an audio file in whole milliseconds from its start.
struct AudioSpan {
  std::int64_t startMs = 0;
  std::int64_t endMs = 0;
  friend bool operator==(const AudioSpan&, const AudioSpan&) = default;
};

namespace AudioClipper {

// Writes the span of `source` to `to`. False, with nothing written, when the span holds no
// frame (empty, reversed, shorter than a frame) or starts at or after the end of the file.
bool clip(const std::filesystem::path& source, std::int64_t startMs, std::int64_t endMs,
          const std::filesystem::path& to);

// Writes the spans of `source` one after another into `to`, ordered by their start (spans
// with equal starts in the given order): the gaps between them are dropped and
// overlapping audio is written twice. Spans that hold no frame are passed over, so the
// file may hold no audio at all; true whenever it returns.
bool clipSegments(const std::filesystem::path& source, const std::vector<AudioSpan>& segments,
                  const std::filesystem::path& to);

// The same on a task of their own, so the calling thread stays free; value() gives the
// result or rethrows the error. Dropping the handle cancels the cut and waits for it.
[[nodiscard]] Task<bool> clipAsync(std::filesystem::path source, std::int64_t startMs, std::int64_t endMs,
                                   std::filesystem::path to);
[[nodiscard]] Task<bool> clipSegmentsAsync(std::filesystem::path source, std::vector<AudioSpan> segments,
                                           std::filesystem::path to);

}  // namespace AudioClipper

}  // namespace vorn
