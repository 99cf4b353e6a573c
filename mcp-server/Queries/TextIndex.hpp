#pragma once
// Texts numbered in the order they were first added and found again by their text: the
// ids of a scan of thousands of rows, joined in memory with another scan's. Each text is
// copied once into one buffer; the table is flat (open addressing, the hash beside the
// number), so a lookup touches one slot and, for a match, the text itself. Not for
// untrusted keys: the hash is fast, not collision-resistant.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

class TextIndex {
 public:
  // Room for `count` texts of about `averageSize` bytes without growing.
  void reserve(std::size_t count, std::size_t averageSize = 36);
  // The number of `text`: a new one (the count so far) unless it was added before.
  std::uint32_t add(std::string_view text);
  std::optional<std::uint32_t> find(std::string_view text) const;
  std::string_view text(std::uint32_t number) const {
    return std::string_view(bytes_).substr(ends_[number] - length(number), length(number));
  }
  std::size_t size() const { return ends_.size(); }

  // Finds texts the way rows read in their table's order ask for them: the same text
  // several times running (a meeting's speakers), or the one added after it (the next
  // meeting's). Both are tried first, with one compare each against texts that sit side
  // by side, before a probe of the table, whose slots and texts are rarely in the
  // processor's cache.
  class Finder {
   public:
    explicit Finder(const TextIndex& index) : index_(index) {}
    std::optional<std::uint32_t> operator()(std::string_view text) {
      if (last_ < index_.size()) {
        if (index_.text(last_) == text) return last_;
        if (last_ + 1 < index_.size() && index_.text(last_ + 1) == text) return ++last_;
      }
      auto found = index_.find(text);
      if (found) last_ = *found;
      return found;
    }

   private:
    const TextIndex& index_;
    std::uint32_t last_ = UINT32_MAX;
  };

 private:
  static std::uint32_t hash(std::string_view text);
  std::size_t length(std::uint32_t number) const { return ends_[number] - (number == 0 ? 0 : ends_[number - 1]); }
  std::size_t slotOf(std::string_view text, std::uint32_t hash) const;
  void grow();

  struct Slot {
    std::uint32_t hash = 0;    // the text's hash, whose low bits place it
    std::uint32_t number = 0;  // the text's number + 1; 0 for an empty slot
  };
  std::string bytes_;                // every text, one after the other
  std::vector<std::uint32_t> ends_;  // where each text ends in bytes_
  std::vector<Slot> slots_;          // a power of two, at most half full
};

}  // namespace vorn
