#pragma once
// The AAC-in-M4A encoding that the AAC writer and the media export share: FFmpeg's
// native "aac" encoder and the MP4 muxer in its M4A form ("ipod"). The encoder takes whole
// frames of 1024 samples, so written samples wait in a FIFO until a frame is full;
// finish() sends the last, shorter frame. The muxer records the encoder's priming in an
// edit list, so the file's stated length is exactly what was written.
//
// Internal to the Linux platform layer. Failures throw AudioWriteError naming the step,
// EncoderSetupError when the encoder or the muxer refuses the settings.

extern "C" {
#include <libavformat/avio.h>
}

#include <cstdint>
#include <filesystem>
#include <memory>

#include "Platform/AACFileWriter.hpp"

namespace vorn::ffmpeg {

// No encoder or container could be set up (as opposed to the file failing to be written).
class EncoderSetupError : public AudioWriteError {
 public:
  using AudioWriteError::AudioWriteError;
};

class M4AEncoder {
 public:
  // Creates `file` for `channels` channels at `sampleRate` (a rate AAC knows) and
  // `bitRate`. `interrupt`, when given, is polled during output I/O: an answer of
  // non-zero aborts it.
  M4AEncoder(const std::filesystem::path& file, int sampleRate, int channels, std::int64_t bitRate,
             const AVIOInterruptCB* interrupt = nullptr);
  ~M4AEncoder();
  M4AEncoder(const M4AEncoder&) = delete;
  M4AEncoder& operator=(const M4AEncoder&) = delete;

  // Encodes `frames` planar frames (planes[c] for channel c).
  void write(const float* const* planes, std::int64_t frames);
  // Encodes what is held back and finishes the file. Once only.
  void finish();

  int channels() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vorn::ffmpeg
