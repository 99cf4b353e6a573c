#pragma once
// Reading audio files as mono float samples at a target rate: one file at a time
// (decodeMono, streamMono), or a list of files as one continuous stream after a number of
// silent samples (TrackStream, a track of the listening-file mixdown). Channels are mixed
// by their mean, so a call recorded one side per channel keeps both sides.
//
// Files are decoded piecewise: memory stays bounded however long a file is, and the
// samples are the same however the reading is cut. Used by one thread at a time.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace vorn {

class MonoFileDecoder;

namespace PlaybackMixdown {

class TrackStream {
 public:
  // The largest piece streamMono hands out at once.
  static constexpr std::int64_t kChunkSamples = 65536;

  // A stream over `files` in this order, at `targetRate`, starting with `leadingSilence`
  // zero samples.
  TrackStream(std::vector<std::filesystem::path> files, double targetRate, std::int64_t leadingSilence = 0);
  ~TrackStream();
  TrackStream(TrackStream&&) noexcept;
  TrackStream& operator=(TrackStream&&) noexcept;

  // Replaces `out` with up to `frames` samples: fewer only at the end of the stream, none
  // once it is exhausted. Files follow one another without gaps. A file that cannot be
  // opened throws the reader's error (the stream is then abandoned); a file whose data
  // fails part-way ends there, without an error.
  void read(std::int64_t frames, std::vector<float>& out);
  std::vector<float> read(std::int64_t frames);

  // Decodes `file` to mono at `targetRate` and hands the samples to `onChunk` in order, in
  // pieces of at most kChunkSamples; `onChunk` returns false to stop the reading. Throws
  // the reader's error when the file cannot be opened; data that fails part-way ends the
  // reading without an error. A target rate or a file format that cannot be converted
  // gives no samples and no error.
  static void streamMono(const std::filesystem::path& file, double targetRate,
                         const std::function<bool(std::span<const float>)>& onChunk);
  // All samples of `file` as streamMono gives them.
  static std::vector<float> decodeMono(const std::filesystem::path& file, double targetRate);

 private:
  std::deque<std::filesystem::path> remaining_;
  double targetRate_;
  std::unique_ptr<MonoFileDecoder> decoder_;
  std::vector<float> buffer_;
  std::size_t cursor_ = 0;
  std::int64_t pendingSilence_;
};

}  // namespace PlaybackMixdown

}  // namespace vorn
