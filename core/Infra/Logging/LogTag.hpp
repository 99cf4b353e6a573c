#pragma once
// A value that may be logged as a fixed word (LogValue::tag). A type takes part by
// declaring, in its own namespace, a function found by argument-dependent lookup:
//
//   std::string_view logTagValue(MeetingSource source);   // "zoom", "manual", ...
//
// For an enumeration whose raw value is text the word is that raw value; an enumeration
// whose cases carry values returns the case name alone, never the carried values.

#include <concepts>
#include <string_view>

namespace vorn {

template <class T>
concept LogTag = requires(const T& value) {
  { logTagValue(value) } -> std::convertible_to<std::string_view>;
};

}  // namespace vorn
