#pragma once
// One track of a recording ("mic" or "sys") as consecutive segment files in the audio
// folder: CAF files of mono 16-bit PCM named "track-<track>-<index>.caf.partial" while
// open and without ".partial" once sealed, each `segmentSeconds` long (the last before a
// pause or the end shorter), handed to the drive every `flushSeconds` of audio. A sealed
// segment is recorded in the journal (Manifest) and queued for lossless compression.
// Segments never overlap and leave no gaps: the track is their concatenation by index.
//
// Used from one thread at a time (the capture engine's). Every file error is thrown; the
// writer stays usable:
//   - a failed append leaves the open segment ending on its last whole sample;
//   - a failed seal keeps the segment open and remembers the steps it has done (finalize,
//     rename, record, journal line): the next sealCurrent() or append() does only the
//     steps still missing, and an append meanwhile reports the seal's error.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Audio/CAFWriter.hpp"
#include "Audio/SerialWorker.hpp"
#include "Infra/JSON/JsonCoding.hpp"

namespace vorn {

class SegmentedTrackWriter {
 public:
  // A sealed segment's journal line (JSON by field names, all five required).
  struct SegmentRecord {
    std::string track;
    std::int64_t index = 0;
    std::string file;              // the sealed file's name, without folder
    std::int64_t frames = 0;
    std::int64_t startSample = 0;  // frames of the track written before this segment
    friend bool operator==(const SegmentRecord&, const SegmentRecord&) = default;
  };

  // The name of segment `index` of `track` while it is open: "track-mic-0000.caf.partial".
  static std::string partialName(const std::string& track, std::int64_t index);
  // The shared queue that compresses sealed segments, one at a time, in sealing order
  // ("vorn.segment.compress"); made on first use, never torn down.
  static SerialWorker& compressionQueue();

  // Nothing is created on disk until the first sample arrives. Throws
  // std::invalid_argument for a sample rate whose segment or flush length is not a
  // positive 64-bit frame count (NaN, infinite, not positive, absurdly large).
  SegmentedTrackWriter(std::filesystem::path directory, std::string trackName, double sampleRate,
                       double segmentSeconds = 30, double flushSeconds = 5);

  // Appends `count` samples, splitting them across segments as they fill.
  void append(const std::int16_t* samples, std::int64_t count);
  // Seals the open segment, if any.
  void sealCurrent();
  // Appends one record as a line of the journal, flushed to the drive.
  void appendManifest(const SegmentRecord& record);

  std::int64_t totalFrames() const { return totalFrames_; }
  const std::vector<SegmentRecord>& sealedSegments() const { return sealedSegments_; }
  double sampleRate() const { return sampleRate_; }
  std::int64_t segmentFrames() const { return segmentFrames_; }
  std::int64_t flushFrames() const { return flushFrames_; }
  const std::string& trackName() const { return trackName_; }
  const std::filesystem::path& directory() const { return directory_; }

 private:
  // What a seal in progress has done so far.
  struct Seal {
    std::optional<std::int64_t> frames;  // finalized
    bool renamed = false;
    bool recorded = false;
  };

  std::filesystem::path partialPath() const;
  std::filesystem::path sealedPath() const;
  void flush();

  std::filesystem::path directory_;
  std::string trackName_;
  double sampleRate_;
  std::int64_t segmentFrames_;
  std::int64_t flushFrames_;
  std::unique_ptr<CAFWriter> current_;
  std::int64_t currentIndex_ = 0;
  std::int64_t currentStartSample_ = 0;
  std::int64_t framesSinceFlush_ = 0;
  std::int64_t totalFrames_ = 0;
  std::vector<SegmentRecord> sealedSegments_;
  std::optional<Seal> seal_;
};

VORN_JSON_CODING(SegmentedTrackWriter::SegmentRecord);

}  // namespace vorn
