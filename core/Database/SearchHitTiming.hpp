#pragma once
// Times a transcript search hit to the word in which the query occurs: the query is found
// in the hit's text ignoring case and diacritics, and the character position of that
// occurrence is mapped through the word alignment of the text to a timed word.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Models/Transcript.hpp"

namespace vorn {

class HitTimer {
 public:
  // The query as the user typed it; spaces and tabs at either end do not count.
  explicit HitTimer(std::string_view query);
  ~HitTimer();
  HitTimer(const HitTimer&) = delete;
  HitTimer& operator=(const HitTimer&) = delete;

  // The start of the word in which the query first occurs in `text`; none when the query
  // is blank, there are no words, the query does not occur as one piece, or it starts in
  // text that no word covers.
  std::optional<std::int64_t> hitWordStartMs(const std::string& text, const std::vector<Word>& words) const;

  // The position, in user-perceived characters, of the first occurrence of `query` in
  // `text`, ignoring case and diacritics; none when it does not occur or is blank.
  static std::optional<std::size_t> characterOffset(std::string_view text, std::string_view query);

 private:
  std::string query_;
};

}  // namespace vorn
