#pragma once
// The small enumerations of the summary board. Each case's raw text is its name; the
// JSON form is that text, and reading any other text (another case, a capital letter,
// a blank) fails. rawValue, fromRawValue<E> and allCases<E> come from RawValueEnum.hpp.
// How a tone, icon, direction or state looks is the user interface's business alone.

#include <array>
#include <string_view>

#include "Infra/JSON/RawValueEnum.hpp"

namespace vorn {

// The colour of a topic card.
enum class BoardTone { indigo, teal, amber, violet, slate };
// The icon of a topic card.
enum class BoardIcon { search, people, data, spark, bolt, flask };
// The trend of a figure.
enum class BoardDirection { up, down, flat };
// Whether an option's cell counts for or against the option.
enum class CellTone { good, bad };
// Whether a milestone is done, under way or still to come.
enum class TimelineState { past, active, future };
// The position a stance takes. `for` is a keyword; its raw text is still "for".
enum class StanceTone { for_, against, neutral };

template <>
struct RawValues<BoardTone> {
  static constexpr std::array<std::string_view, 5> texts{"indigo", "teal", "amber", "violet", "slate"};
};
template <>
struct RawValues<BoardIcon> {
  static constexpr std::array<std::string_view, 6> texts{"search", "people", "data", "spark", "bolt", "flask"};
};
template <>
struct RawValues<BoardDirection> {
  static constexpr std::array<std::string_view, 3> texts{"up", "down", "flat"};
};
template <>
struct RawValues<CellTone> {
  static constexpr std::array<std::string_view, 2> texts{"good", "bad"};
};
template <>
struct RawValues<TimelineState> {
  static constexpr std::array<std::string_view, 3> texts{"past", "active", "future"};
};
template <>
struct RawValues<StanceTone> {
  static constexpr std::array<std::string_view, 3> texts{"for", "against", "neutral"};
};

}  // namespace vorn
