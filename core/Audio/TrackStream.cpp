/*
 * Pulls audio files through a reader and a mono converter, piece by piece, so that no whole file
 * sits in memory unless decodeMono() collects it. TrackStream::read() serves leading zeros first,
 * then copies from buffer_, refills it from the current decoder and opens the next file when that
 * decoder runs dry. What one read leaves over in buffer_ waits at cursor_ for the next.
 * streamMono() runs a decoder of its own and touches no stream state.
 */
#include "Audio/TrackStream.hpp"

#include <algorithm>
#include <stdexcept>

#include "Platform/AudioFileReader.hpp"
#include "Platform/MonoConverter.hpp"

namespace vorn {

// One open file decoded to mono at the target rate, one piece at a time.
class MonoFileDecoder {
 public:
  // Frames read from the file per piece.
  static constexpr std::int64_t kReadFrames = 65536;

  // Opens `file`; throws the reader's error.
  MonoFileDecoder(const std::filesystem::path& file, double targetRate)
      : file_(AudioFileReader::current().open(file)) {
    const AudioProcessingFormat format = file_->processingFormat();
    try {
      converter_ = MonoConverter::make(format.sampleRate, format.channelCount, targetRate);
    } catch (const std::invalid_argument&) {
      // A format the converter cannot take (a rate of zero, say) yields no samples.
      finished_ = true;
      // converter_ stays null here; next() never reaches it because finished_ is already set.
      return;
    }
    channels_ = format.channelCount;
    interleaved_.resize(static_cast<std::size_t>(kReadFrames * channels_));
  }

  // Replaces `out` with the next samples; false, with `out` empty, at the end.
  bool next(std::vector<float>& out) {
    out.clear();
    // The converter may take a piece in without giving a sample yet. Reading goes on until some
    // come out, since an empty `out` means the end to the caller.
    while (out.empty() && !finished_) {
      std::int64_t got = 0;
      try {
        got = file_->read(interleaved_.data(), kReadFrames);
      } catch (const AudioFileError&) {
        // Data that cannot be decoded ends the file where it is; what came before stands.
        got = 0;
      }
      if (got > 0) {
        converter_->push(interleaved_.data(), got, out);
      } else {
        // finish() may still add samples, so this call can return true; the one after it returns
        // false.
        converter_->finish(out);
        finished_ = true;
      }
    }
    return !out.empty();
  }

 private:
  std::unique_ptr<ReadableAudioFile> file_;
  std::unique_ptr<MonoConverter> converter_;
  std::vector<float> interleaved_;
  int channels_ = 1;
  bool finished_ = false;
};

namespace PlaybackMixdown {

TrackStream::TrackStream(std::vector<std::filesystem::path> files, double targetRate, std::int64_t leadingSilence)
    : remaining_(files.begin(), files.end()), targetRate_(targetRate), pendingSilence_(std::max<std::int64_t>(0, leadingSilence)) {}

// Defined here because unique_ptr needs the complete MonoFileDecoder to destroy it, and the header
// only declares it.
TrackStream::~TrackStream() = default;
TrackStream::TrackStream(TrackStream&&) noexcept = default;
TrackStream& TrackStream::operator=(TrackStream&&) noexcept = default;

void TrackStream::read(std::int64_t frames, std::vector<float>& out) {
  out.clear();
  if (frames <= 0) return;
  const auto wanted = static_cast<std::size_t>(frames);
  if (pendingSilence_ > 0) {
    // With 100 silent samples pending, a read of 60 gives 60 zeros and the next gives 40 zeros
    // followed by 20 file samples.
    const auto silence = static_cast<std::size_t>(std::min<std::int64_t>(pendingSilence_, frames));
    out.assign(silence, 0.0f);
    pendingSilence_ -= static_cast<std::int64_t>(silence);
  }
  while (out.size() < wanted) {
    if (cursor_ < buffer_.size()) {
      const std::size_t take = std::min(wanted - out.size(), buffer_.size() - cursor_);
      out.insert(out.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(cursor_),
                 buffer_.begin() + static_cast<std::ptrdiff_t>(cursor_ + take));
      cursor_ += take;
      continue;
    }
    cursor_ = 0;
    if (decoder_ && decoder_->next(buffer_)) continue;
    decoder_.reset();
    buffer_.clear();
    if (remaining_.empty()) break;
    std::filesystem::path next = std::move(remaining_.front());
    remaining_.pop_front();
    // A file is opened only when the stream gets to it, so an error for a later file appears in
    // the middle of reading.
    decoder_ = std::make_unique<MonoFileDecoder>(next, targetRate_);
  }
}

std::vector<float> TrackStream::read(std::int64_t frames) {
  std::vector<float> out;
  read(frames, out);
  return out;
}

void TrackStream::streamMono(const std::filesystem::path& file, double targetRate,
                             const std::function<bool(std::span<const float>)>& onChunk) {
  MonoFileDecoder decoder(file, targetRate);
  std::vector<float> piece;
  while (decoder.next(piece)) {
    // Raising the rate makes a piece longer than what was read: 65,536 frames from 8 kHz to 48 kHz
    // become about 393,216 samples, handed out in about six chunks.
    for (std::size_t start = 0; start < piece.size(); start += kChunkSamples) {
      const std::size_t count = std::min<std::size_t>(kChunkSamples, piece.size() - start);
      if (!onChunk(std::span<const float>(piece.data() + start, count))) return;
    }
  }
}

std::vector<float> TrackStream::decodeMono(const std::filesystem::path& file, double targetRate) {
  std::vector<float> all;
  streamMono(file, targetRate, [&](std::span<const float> chunk) {
    all.insert(all.end(), chunk.begin(), chunk.end());
    return true;
  });
  return all;
}

}  // namespace PlaybackMixdown

}  // namespace vorn
