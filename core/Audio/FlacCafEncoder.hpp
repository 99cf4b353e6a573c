#pragma once
// Encodes 16-bit samples losslessly as FLAC inside a CAF container: 'desc' (format 'flac',
// 4,096 frames per packet), 'kuki' (a "dfLa" box holding the STREAMINFO block), 'pakt'
// (the size of every packet and the valid frame count) and 'data' (the FLAC frames). FLAC
// at level 5 in blocks of 4,096 frames, with libFLAC's verification on: the encoder
// decodes what it made and fails on any difference. Not thread-safe; one file per encoder.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorn {

class FlacCafEncoder {
 public:
  static constexpr std::uint32_t kFramesPerPacket = 4096;

  class Error : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  // Whether FLAC can hold audio at `sampleRate` (a whole number of hertz in FLAC's range)
  // with `channels` channels.
  static bool supports(double sampleRate, int channels);

  // Throws Error for an unsupported format or when the encoder cannot be set up.
  FlacCafEncoder(double sampleRate, int channels);
  ~FlacCafEncoder();
  FlacCafEncoder(const FlacCafEncoder&) = delete;
  FlacCafEncoder& operator=(const FlacCafEncoder&) = delete;

  // Encodes `frames` interleaved frames of 16-bit values (held in 32-bit integers).
  void encode(const std::int32_t* interleaved, std::int64_t frames);
  // Ends the stream and returns the whole CAF file.
  std::string finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vorn
