#include "Tools/Graphemes.hpp"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <memory>

namespace vorn::Graphemes {

namespace {

// Walks the character boundaries of `text` (UTF-8, read in place) until `limit`
// characters were passed; returns the characters passed and sets `end` to the byte
// offset after the last of them.
std::size_t walk(std::string_view text, std::size_t limit, std::size_t& end) {
  end = 0;
  if (text.empty()) return 0;
  // Plain ASCII without CR: one byte is one character, no break iterator needed.
  bool simple = true;
  for (unsigned char c : text) {
    if (c >= 0x80 || c == '\r') {
      simple = false;
      break;
    }
  }
  if (simple) {
    end = std::min(limit, text.size());
    return end;
  }
  UErrorCode status = U_ZERO_ERROR;
  thread_local std::unique_ptr<icu::BreakIterator> iterator(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status) || !iterator) {
    if (utext) utext_close(utext);
    end = text.size();
    return text.size();
  }
  iterator->setText(utext, status);
  std::size_t passed = 0;
  for (int32_t boundary = iterator->next(); boundary != icu::BreakIterator::DONE && passed < limit;
       boundary = iterator->next()) {
    ++passed;
    end = static_cast<std::size_t>(boundary);
  }
  utext_close(utext);
  return passed;
}

}  // namespace

std::size_t count(std::string_view text) {
  std::size_t end = 0;
  return walk(text, static_cast<std::size_t>(-1), end);
}

std::optional<std::string> prefix(std::string_view text, std::size_t limit) {
  std::size_t end = 0;
  walk(text, limit, end);
  if (end >= text.size()) return std::nullopt;
  return std::string(text.substr(0, end));
}

}  // namespace vorn::Graphemes
