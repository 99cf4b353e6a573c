/*
 * Cuts one stream of 16-bit samples into consecutive segment files and keeps a journal of the
 * finished ones. append() opens a file when the first sample for it arrives, fills it up to the
 * frame limit and calls sealCurrent(), which finalizes, renames and records it, then hands its
 * path to a shared background queue. The index, start sample and total frame count carry over from
 * file to file, and the optional seal state lets a seal that threw resume at the step that failed.
 */
#include "Audio/SegmentedTrackWriter.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "Audio/LosslessCompressor.hpp"
#include "Audio/Manifest.hpp"
#include "Platform/FileIO.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

// Converts a duration to whole frames, rounding down: 48000 Hz for 30 s gives 1,440,000, and 11025
// Hz for 0.5 s gives 5,512. The range is checked before the cast, because casting NaN or an
// out-of-range double to an integer is undefined.
std::int64_t framesFor(double sampleRate, double seconds) {
  const double frames = sampleRate * seconds;
  // Below 2^62 every product converts exactly enough and leaves room for the counters.
  if (!std::isfinite(frames) || frames < 1 || frames >= 4.6e18) {
    throw std::invalid_argument("unusable sample rate for a segmented track");
  }
  return static_cast<std::int64_t>(frames);
}

}  // namespace

void JsonCoding<SegmentedTrackWriter::SegmentRecord>::encode(JsonWriter& out,
                                                            const SegmentedTrackWriter::SegmentRecord& r) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("track", r.track);
    o.field("index", r.index);
    o.field("file", r.file);
    o.field("frames", r.frames);
    o.field("startSample", r.startSample);
  });
}

SegmentedTrackWriter::SegmentRecord JsonCoding<SegmentedTrackWriter::SegmentRecord>::decode(const JsonReader& in) {
  const auto o = in.object();
  return {.track = o.required<std::string>("track"),
          .index = o.required<std::int64_t>("index"),
          .file = o.required<std::string>("file"),
          .frames = o.required<std::int64_t>("frames"),
          .startSample = o.required<std::int64_t>("startSample")};
}

// Pads to at least four digits, so index 7 becomes 0007, while 12345 keeps all five.
std::string SegmentedTrackWriter::partialName(const std::string& track, std::int64_t index) {
  char number[32];
  std::snprintf(number, sizeof number, "%04lld", static_cast<long long>(index));
  return "track-" + track + "-" + number + ".caf.partial";
}

SerialWorker& SegmentedTrackWriter::compressionQueue() {
  // Never destroyed: a compression still running at exit is simply cut off (the segment
  // it works on is untouched until its atomic replacement).
  static SerialWorker* queue = new SerialWorker("vorn.segment.compress");
  return *queue;
}

SegmentedTrackWriter::SegmentedTrackWriter(fs::path directory, std::string trackName, double sampleRate,
                                           double segmentSeconds, double flushSeconds)
    : directory_(std::move(directory)),
      trackName_(std::move(trackName)),
      sampleRate_(sampleRate),
      segmentFrames_(framesFor(sampleRate, segmentSeconds)),
      flushFrames_(framesFor(sampleRate, flushSeconds)) {}

fs::path SegmentedTrackWriter::partialPath() const { return directory_ / partialName(trackName_, currentIndex_); }

fs::path SegmentedTrackWriter::sealedPath() const {
  // The sealed name drops the last extension: track-mic-0000.caf.
  return partialPath().replace_extension();
}

void SegmentedTrackWriter::append(const std::int16_t* samples, std::int64_t count) {
  if (count <= 0) return;
  // A seal that failed part-way finishes first; until it does, nothing more is written.
  if (seal_) sealCurrent();
  std::int64_t done = 0;
  while (done < count) {
    if (!current_) current_ = std::make_unique<CAFWriter>(partialPath(), sampleRate_);
    // Takes what still fits: with a limit of 1,440,000 frames, 1,439,000 written and 2,000
    // arriving, the first round writes 1,000 and seals, and the second puts the other 1,000 into a
    // new file.
    const std::int64_t k = std::min(segmentFrames_ - current_->framesWritten(), count - done);
    if (k > 0) {
      current_->append(samples + done, k);
      totalFrames_ += k;
      framesSinceFlush_ += k;
    }
    if (current_->framesWritten() >= segmentFrames_) {
      sealCurrent();
    } else if (framesSinceFlush_ >= flushFrames_) {
      // The counter is cleared only after the flush returns, so a flush that throws is due again
      // at the next append.
      flush();
      framesSinceFlush_ = 0;
    }
    done += k;
  }
}

void SegmentedTrackWriter::flush() { current_->flush(); }

void SegmentedTrackWriter::sealCurrent() {
  if (!current_) return;
  if (!seal_) seal_.emplace();
  if (!seal_->frames) seal_->frames = current_->finalize();
  if (!seal_->renamed) {
    FileIO::current().rename(partialPath(), sealedPath());
    seal_->renamed = true;
  }
  SegmentRecord record{.track = trackName_,
                       .index = currentIndex_,
                       .file = sealedPath().filename().string(),
                       .frames = *seal_->frames,
                       .startSample = currentStartSample_};
  // Prevents a second entry when the journal write below threw and the seal is tried again.
  if (!seal_->recorded) {
    sealedSegments_.push_back(record);
    seal_->recorded = true;
  }
  appendManifest(record);

  // Taken before the index moves on, since sealedPath() is derived from it; the job holds its own
  // copy and needs nothing from this writer.
  const fs::path sealed = sealedPath();
  current_.reset();
  seal_.reset();
  currentIndex_ += 1;
  currentStartSample_ = totalFrames_;
  framesSinceFlush_ = 0;
  compressionQueue().post([sealed] { LosslessCompressor::compressInPlace(sealed); });
}

void SegmentedTrackWriter::appendManifest(const SegmentRecord& record) {
  Manifest::append(directory_, encodeJSON(record), true);
}

}  // namespace vorn
