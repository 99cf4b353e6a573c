#include "Engines/KaraokeAlignment.hpp"

#include <algorithm>

#include "Infra/Text/Unicode.hpp"

namespace vorn::KaraokeAlignment {

namespace {

// How far past the cursor a word may begin.
constexpr std::size_t kMaxSkip = 8;
// The longest gap of punctuation, spaces or symbols that joins the token before it.
constexpr std::size_t kMaxJoinedGap = 3;

// A character as matching compares it: lower-cased on its own, in canonical form.
std::string foldedCharacter(std::string_view character) { return Unicode::nfc(Unicode::lowercased(character)); }

bool isJoinable(std::string_view character) {
  char32_t first = Unicode::firstScalar(character);
  return Unicode::isPunctuation(first) || Unicode::isWhiteSpace(first) || Unicode::isSymbol(first);
}

class Builder {
 public:
  explicit Builder(std::string_view text) : characters_(Unicode::characters(text)) {
    folded_.reserve(characters_.size());
    for (std::string_view character : characters_) folded_.push_back(foldedCharacter(character));
  }

  void addWord(const Word& word) {
    std::vector<std::string> wanted;
    for (std::string_view character : Unicode::characters(word.text)) wanted.push_back(foldedCharacter(character));
    const std::size_t length = wanted.size();
    if (length == 0) return;
    const std::size_t limit = std::min(characters_.size(), cursor_ + kMaxSkip + length);
    if (limit < cursor_ + length) return;
    for (std::size_t start = cursor_; start + length <= limit; ++start) {
      if (std::equal(wanted.begin(), wanted.end(), folded_.begin() + static_cast<std::ptrdiff_t>(start))) {
        handOutGap(start);
        result_.push_back(Token{nextID(), join(start, start + length), word});
        cursor_ = start + length;
        return;
      }
    }
  }

  std::vector<Token> finish() {
    handOutGap(characters_.size());
    return std::move(result_);
  }

 private:
  std::int64_t nextID() const { return static_cast<std::int64_t>(result_.size()); }

  std::string join(std::size_t from, std::size_t to) const {
    std::string text;
    for (std::size_t i = from; i < to; ++i) text.append(characters_[i]);
    return text;
  }

  // Hands out the characters from the cursor up to `end`: a short run of punctuation,
  // spaces or symbols joins the last token; anything else is a token of its own.
  void handOutGap(std::size_t end) {
    if (end <= cursor_) return;
    const std::size_t count = end - cursor_;
    bool joinable = count <= kMaxJoinedGap && !result_.empty() &&
                    std::all_of(characters_.begin() + static_cast<std::ptrdiff_t>(cursor_),
                                characters_.begin() + static_cast<std::ptrdiff_t>(end), isJoinable);
    if (joinable) {
      result_.back().text += join(cursor_, end);
    } else {
      result_.push_back(Token{nextID(), join(cursor_, end), std::nullopt});
    }
    cursor_ = end;
  }

  std::vector<std::string_view> characters_;
  std::vector<std::string> folded_;
  std::size_t cursor_ = 0;
  std::vector<Token> result_;
};

}  // namespace

std::vector<Token> tokens(std::string_view displayText, const std::vector<Word>& words) {
  if (words.empty()) {
    if (displayText.empty()) return {};
    return {Token{0, std::string(displayText), std::nullopt}};
  }
  Builder builder(displayText);
  for (const Word& word : words) builder.addWord(word);
  return builder.finish();
}

}  // namespace vorn::KaraokeAlignment
