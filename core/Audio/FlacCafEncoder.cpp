/*
 * Feeds samples to libFLAC, keeps the compressed frames in memory and builds the CAF file around
 * them at the end. libFLAC calls back into State while it encodes: one callback gathers each FLAC
 * frame as a packet, the other keeps the stream's closing STREAMINFO for the cookie. Calls run
 * from the constructor through encode(), as often as needed, to a single finish(). The output is
 * built only there, because the packet sizes and frame total that precede the audio are not known
 * sooner.
 */
#include "Audio/FlacCafEncoder.hpp"

#include <FLAC/stream_encoder.h>

#include <bit>
#include <cmath>

#include "Audio/BigEndian.hpp"

namespace vorn {

namespace {

// STREAMINFO's 34 bytes, as FLAC lays them out bit by bit.
std::string streamInfoBytes(const FLAC__StreamMetadata_StreamInfo& info) {
  std::string out;
  BigEndian::append(out, info.min_blocksize, 2);
  BigEndian::append(out, info.max_blocksize, 2);
  BigEndian::append(out, info.min_framesize, 3);
  BigEndian::append(out, info.max_framesize, 3);
  // Fills 64 bits exactly: 20 for the rate, 3 for channels less one, 5 for bits less one, 36 for
  // the sample total. 16-bit stereo stores 1 and 15.
  const std::uint64_t packed = (static_cast<std::uint64_t>(info.sample_rate) << 44) |
                               (static_cast<std::uint64_t>(info.channels - 1) << 41) |
                               (static_cast<std::uint64_t>(info.bits_per_sample - 1) << 36) |
                               (info.total_samples & 0xFFFFFFFFFull);
  BigEndian::append(out, packed, 8);
  out.append(reinterpret_cast<const char*>(info.md5sum), 16);
  return out;
}

// A packet size as CAF writes it: base-128 digits, most significant first, all but the
// last flagged with the high bit.
void putVariableLength(std::string& out, std::uint64_t value) {
  // Ten digits of 7 bits cover any 64-bit value.
  char digits[10];
  int count = 0;
  do {
    digits[count++] = static_cast<char>(value & 0x7F);
    value >>= 7;
  } while (value);
  // The digits were collected lowest first, so they go out backwards: 300 is 2 * 128 + 44 and
  // becomes 0x82 0x2C. Zero still gives one byte.
  for (int i = count - 1; i >= 0; --i) out.push_back(static_cast<char>(digits[i] | (i > 0 ? 0x80 : 0)));
}

}  // namespace

struct FlacCafEncoder::State {
  FLAC__StreamEncoder* encoder = nullptr;
  double sampleRate = 0;
  int channels = 0;
  std::int64_t frames = 0;
  std::vector<std::string> packets;
  std::uint32_t lastFrameNumber = 0;
  bool haveStreamInfo = false;
  FLAC__StreamMetadata_StreamInfo streamInfo{};
  bool finished = false;

  static FLAC__StreamEncoderWriteStatus write(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes,
                                              uint32_t samples, uint32_t currentFrame, void* client) {
    auto* self = static_cast<State*>(client);
    if (samples == 0) return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;  // metadata: the cookie carries it
    // Bytes with the same frame number belong to one packet. The empty test is needed for the
    // first frame, whose number 0 equals the initial lastFrameNumber.
    if (self->packets.empty() || currentFrame != self->lastFrameNumber) self->packets.emplace_back();
    self->lastFrameNumber = currentFrame;
    self->packets.back().append(reinterpret_cast<const char*>(buffer), bytes);
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
  }

  static void metadata(const FLAC__StreamEncoder*, const FLAC__StreamMetadata* block, void* client) {
    auto* self = static_cast<State*>(client);
    if (block->type == FLAC__METADATA_TYPE_STREAMINFO) {
      self->streamInfo = block->data.stream_info;
      self->haveStreamInfo = true;
    }
  }
};

bool FlacCafEncoder::supports(double sampleRate, int channels) {
  // 1048575 is the largest rate 20 bits can hold. NaN, infinity and fractions are refused before
  // the cast to an integer below.
  if (!std::isfinite(sampleRate) || sampleRate != std::floor(sampleRate) || sampleRate < 1 || sampleRate > 1048575) {
    return false;
  }
  return channels >= 1 && channels <= 8 && FLAC__format_sample_rate_is_valid(static_cast<uint32_t>(sampleRate));
}

FlacCafEncoder::FlacCafEncoder(double sampleRate, int channels) : state_(std::make_unique<State>()) {
  if (!supports(sampleRate, channels)) throw Error("FLAC cannot hold this audio format");
  state_->sampleRate = sampleRate;
  state_->channels = channels;
  state_->encoder = FLAC__stream_encoder_new();
  if (!state_->encoder) throw Error("cannot make a FLAC encoder");
  FLAC__StreamEncoder* e = state_->encoder;
  bool set = FLAC__stream_encoder_set_verify(e, true) && FLAC__stream_encoder_set_compression_level(e, 5) &&
             FLAC__stream_encoder_set_blocksize(e, kFramesPerPacket) &&
             FLAC__stream_encoder_set_channels(e, static_cast<uint32_t>(channels)) &&
             FLAC__stream_encoder_set_bits_per_sample(e, 16) &&
             FLAC__stream_encoder_set_sample_rate(e, static_cast<uint32_t>(sampleRate));
  // Settings are accepted only before this call. Without seek and tell callbacks libFLAC cannot go
  // back to fill in the STREAMINFO it wrote first, so the final one arrives through the metadata
  // callback.
  if (!set || FLAC__stream_encoder_init_stream(e, &State::write, nullptr, nullptr, &State::metadata, state_.get()) !=
                  FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
    // A constructor that throws never reaches the destructor, so the encoder is freed here.
    FLAC__stream_encoder_delete(e);
    state_->encoder = nullptr;
    throw Error("cannot set up the FLAC encoder");
  }
}

FlacCafEncoder::~FlacCafEncoder() {
  if (state_->encoder) {
    // Finishing can still invoke the callbacks; state_ is alive until this body ends.
    if (!state_->finished) FLAC__stream_encoder_finish(state_->encoder);
    FLAC__stream_encoder_delete(state_->encoder);
  }
}

void FlacCafEncoder::encode(const std::int32_t* interleaved, std::int64_t frames) {
  if (frames <= 0) return;
  if (!FLAC__stream_encoder_process_interleaved(state_->encoder, interleaved, static_cast<uint32_t>(frames))) {
    throw Error("FLAC encoding failed");
  }
  state_->frames += frames;
}

std::string FlacCafEncoder::finish() {
  // Set first, so that the destructor does not finish the stream again even if this throws.
  state_->finished = true;
  // Finishing flushes the last, possibly short block and delivers STREAMINFO, so haveStreamInfo is
  // tested after it.
  if (!FLAC__stream_encoder_finish(state_->encoder) || !state_->haveStreamInfo) {
    throw Error("FLAC encoding failed");
  }
  const std::uint64_t packetCount = state_->packets.size();
  // Rounds up: 10,000 frames need 3 packets, and no frames need none.
  const std::uint64_t expected = (static_cast<std::uint64_t>(state_->frames) + kFramesPerPacket - 1) / kFramesPerPacket;
  if (packetCount != expected) throw Error("FLAC encoder produced unexpected frames");

  std::string out = "caff";
  BigEndian::append(out, 1, 2);
  BigEndian::append(out, 0, 2);
  out += "desc";
  BigEndian::append(out, 32, 8);
  BigEndian::append(out, std::bit_cast<std::uint64_t>(state_->sampleRate), 8);
  out += "flac";
  BigEndian::append(out, 1, 4);  // from 16-bit source data
  BigEndian::append(out, 0, 4);  // packets vary in size
  BigEndian::append(out, kFramesPerPacket, 4);
  BigEndian::append(out, static_cast<std::uint64_t>(state_->channels), 4);
  BigEndian::append(out, 0, 4);

  std::string cookie;
  // The box counts itself: 4 bytes of size, 4 of type, 4 of version and flags, 4 of block header
  // and 34 of STREAMINFO.
  BigEndian::append(cookie, 50, 4);
  cookie += "dfLa";
  BigEndian::append(cookie, 0, 4);                // box version and flags
  BigEndian::append(cookie, 0x80000022, 4);       // the last metadata block: STREAMINFO, 34 bytes
  cookie += streamInfoBytes(state_->streamInfo);
  out += "kuki";
  BigEndian::append(out, cookie.size(), 8);
  out += cookie;

  std::string table;
  BigEndian::append(table, packetCount, 8);
  BigEndian::append(table, static_cast<std::uint64_t>(state_->frames), 8);
  BigEndian::append(table, 0, 4);  // priming frames
  // The unused tail of the last packet: 3 * 4096 - 10,000 = 2,288 frames.
  BigEndian::append(table, packetCount * kFramesPerPacket - static_cast<std::uint64_t>(state_->frames), 4);
  // Starts at 4 because the chunk's size includes the edit count.
  std::uint64_t dataBytes = 4;
  // Sizes are listed in the order the packets are written below; a reader locates a packet by
  // adding up those before it.
  for (const auto& packet : state_->packets) {
    putVariableLength(table, packet.size());
    dataBytes += packet.size();
  }
  out += "pakt";
  BigEndian::append(out, table.size(), 8);
  out += table;

  out += "data";
  BigEndian::append(out, dataBytes, 8);
  BigEndian::append(out, 0, 4);  // edit count
  out.reserve(out.size() + dataBytes);
  for (const auto& packet : state_->packets) out += packet;
  return out;
}

}  // namespace vorn
