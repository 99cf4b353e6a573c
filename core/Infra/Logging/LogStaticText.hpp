#pragma once
// A word written in the program's source: an event name, a metadata key, a signpost name
// or a fixed text value. It can be made only from a string literal (the constructor runs
// at compile time), which is how the log keeps run-time text out of keys and names.
// Plain value; the characters live in static storage for the life of the process.

#include <cstddef>
#include <string_view>

namespace vorn {

class LogStaticText {
 public:
  template <std::size_t N>
  consteval LogStaticText(const char (&text)[N]) : text_(text, N - 1) {}  // NOLINT: implicit by design

  constexpr std::string_view text() const { return text_; }

  friend constexpr bool operator==(const LogStaticText& a, const LogStaticText& b) { return a.text_ == b.text_; }

 private:
  std::string_view text_;
};

}  // namespace vorn
