#include "Queries/TextIndex.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

namespace vorn {

// Each word of the text multiplied on its own, so the multiplies run side by side, then
// folded and mixed once: every byte counts (ids that share long runs, like
// "5EED0000-0000-4000-8000-00000000001x", still spread) at a few nanoseconds for an id.
std::uint32_t TextIndex::hash(std::string_view text) {
  constexpr std::uint64_t kOdd[4] = {0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull,
                                     0xD6E8FEB86659FD93ull};
  auto word = [&](std::size_t at) {
    std::uint64_t value;
    std::memcpy(&value, text.data() + at, 8);
    return value;
  };
  const std::size_t size = text.size();
  std::uint64_t h = size * 0xFF51AFD7ED558CCDull;
  if (size >= 8) {
    std::size_t at = 0;
    for (unsigned lane = 0; at + 8 <= size; at += 8, lane = (lane + 1) & 3) h ^= std::rotl(word(at) * kOdd[lane], 8 * lane + 5);
    if (at < size) h ^= std::rotl(word(size - 8) * 0xA0761D6478BD642Full, 37);  // the last bytes, read again
  } else {
    std::uint64_t value = 0;
    std::memcpy(&value, text.data(), size);
    h ^= value * kOdd[0];
  }
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 29;
  return static_cast<std::uint32_t>(h);
}

void TextIndex::reserve(std::size_t count, std::size_t averageSize) {
  bytes_.reserve(count * averageSize);
  ends_.reserve(count);
  if (slots_.size() < 2 * count) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::bit_ceil(std::max<std::size_t>(2 * count, 16)), Slot{});
    for (const Slot& slot : old) {
      if (slot.number == 0) continue;
      std::size_t at = slot.hash & (slots_.size() - 1);
      while (slots_[at].number != 0) at = (at + 1) & (slots_.size() - 1);
      slots_[at] = slot;
    }
  }
}

// The slot holding `text`, or the empty slot where it would go.
std::size_t TextIndex::slotOf(std::string_view text, std::uint32_t h) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = h & mask;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.number == 0) return at;
    if (slot.hash == h && this->text(slot.number - 1) == text) return at;
  }
}

void TextIndex::grow() { reserve(std::max<std::size_t>(size() * 2, 8), bytes_.size() / std::max<std::size_t>(size(), 1)); }

std::uint32_t TextIndex::add(std::string_view text) {
  if (2 * (size() + 1) > slots_.size()) grow();
  const std::uint32_t h = hash(text);
  Slot& slot = slots_[slotOf(text, h)];
  if (slot.number != 0) return slot.number - 1;
  if (bytes_.size() + text.size() > UINT32_MAX) throw std::length_error("TextIndex: over 4 GiB of texts");
  bytes_ += text;
  ends_.push_back(static_cast<std::uint32_t>(bytes_.size()));
  slot = Slot{h, static_cast<std::uint32_t>(ends_.size())};
  return slot.number - 1;
}

std::optional<std::uint32_t> TextIndex::find(std::string_view text) const {
  if (slots_.empty()) return std::nullopt;
  const Slot& slot = slots_[slotOf(text, hash(text))];
  if (slot.number == 0) return std::nullopt;
  return slot.number - 1;
}

}  // namespace vorn
