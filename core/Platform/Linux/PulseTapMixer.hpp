#pragma once
// The sum of the playback streams a per-application tap records, paced by a clock: each
// stream's audio waits in its own queue until the clock asks for the next frames, which
// are the sum of what every queue holds for them, or silence where a queue holds nothing.
// So the tap delivers exactly as many frames as its clock, whether no stream, one or
// several play, and a stream that joins or leaves changes the sum, not the length.
//
// Streams and clock deliver at their own moments, a fragment at a time; a queue only
// starts feeding the sum once it holds `jitterFrames`, so a fragment that comes a moment
// after the clock's still finds its place. A queue that runs dry pads its share with
// silence and waits to fill up again; one that runs far ahead (more than four times the
// margin) drops its oldest frames down to the margin.
//
// Not thread-safe: the tap calls push() and render() on the sound server's thread and
// changes the set of inputs with that thread's lock held. Neither push() nor render()
// allocates.

#include <cstdint>
#include <algorithm>
#include <vector>

namespace vorn::pulse {

class TapMixer {
 public:
  // One stream's queue of interleaved frames.
  class Input {
   public:
    Input(int channels, std::int64_t capacityFrames);
    // Adds frames; when the queue is full its oldest frames make room.
    void push(const float* samples, std::int64_t frames);
    std::int64_t available() const { return size_; }

   private:
    friend class TapMixer;
    void addTo(float* mix, std::int64_t frames);  // adds and consumes `frames` (≤ available)
    void drop(std::int64_t frames);

    int channels_;
    std::int64_t capacity_;
    std::vector<float> buffer_;
    std::int64_t head_ = 0;  // first queued frame
    std::int64_t size_ = 0;
    bool primed_ = false;
  };

  TapMixer(int channels, std::int64_t jitterFrames, std::int64_t pieceFrames);

  void add(Input* input);
  void remove(Input* input);
  std::size_t inputCount() const { return inputs_.size(); }

  // Mixes the next `frames` frames, handing them to `output(const float* samples,
  // std::int64_t frames)` in pieces of at most `pieceFrames`.
  template <class Output>
  void render(std::int64_t frames, Output&& output) {
    while (frames > 0) {
      const std::int64_t piece = std::min(frames, pieceFrames_);
      mixPiece(piece);
      output(static_cast<const float*>(mix_.data()), piece);
      frames -= piece;
    }
  }

  int channels() const { return channels_; }
  std::int64_t jitterFrames() const { return jitterFrames_; }

 private:
  void mixPiece(std::int64_t frames);

  int channels_;
  std::int64_t jitterFrames_;
  std::int64_t pieceFrames_;
  std::vector<Input*> inputs_;
  std::vector<float> mix_;
};

}  // namespace vorn::pulse
