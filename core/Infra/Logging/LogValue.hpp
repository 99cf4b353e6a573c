#pragma once
// The value of one log pair. Values are made only by the constructors below, which reduce
// what they are given to counts, measurements, flags, short identifiers, fixed words and
// sanitised text: there is no way to put arbitrary run-time text into the log. A path
// keeps only its file name inside the application's own folders and only its extension
// elsewhere; an error keeps its error domain and code, or its type name.
//
// Every stored text is sanitised: control and format characters become spaces, the text
// is cut to its first 120 user-perceived characters, then blanks are trimmed from both
// ends. Invalid UTF-8 is replaced by U+FFFD. Pure functions; safe on any thread.
//
// Literals convert implicitly: 42 stores an integer, 0.5 a double (unrounded), true a
// flag, and "word" a sanitised text exactly as literal("word") does.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <ratio>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "Infra/Logging/LogStaticText.hpp"
#include "Infra/Logging/LogTag.hpp"
#include "Infra/UUID.hpp"

namespace vorn {

// An error that names itself in the log. Errors that do not adopt it are written by the
// name of their dynamic type, without namespaces, which is usually what is wanted; adopt
// it only to choose another name.
class LogNamedError {
 public:
  virtual ~LogNamedError() = default;
  virtual std::string_view logTypeName() const noexcept = 0;
};

struct LogValue {
  // The four stored kinds, in this order: int, double, bool, text.
  using Storage = std::variant<std::int64_t, double, bool, std::string>;
  Storage storage;

  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  LogValue(I value) : storage(static_cast<std::int64_t>(value)) {}  // NOLINT: literal form
  template <std::floating_point F>
  LogValue(F value) : storage(static_cast<double>(value)) {}  // NOLINT: literal form
  template <std::same_as<bool> B>
  LogValue(B value) : storage(value) {}  // NOLINT: literal form
  template <std::size_t N>
  LogValue(const char (&text)[N]) : LogValue(textValue(std::string_view(text, N - 1))) {}  // NOLINT: literal form
  template <std::size_t N>
  LogValue(char (&text)[N]) = delete;  // run-time text never enters the log

  static LogValue count(std::int64_t value) { return LogValue(std::in_place, value); }
  static LogValue bytes(std::int64_t value) { return LogValue(std::in_place, value); }
  static LogValue ms(std::int64_t milliseconds) { return LogValue(std::in_place, milliseconds); }
  // Rounded to 0.001 (halves away from zero).
  static LogValue seconds(double seconds);
  // Whole seconds plus attoseconds, as seconds rounded to 0.001.
  static LogValue duration(std::int64_t seconds, std::int64_t attoseconds);
  template <class Rep, class Period>
  static LogValue duration(std::chrono::duration<Rep, Period> d);
  // Rounded to 0.0001 (halves away from zero).
  static LogValue ratio(double value);
  static LogValue flag(bool value) { return LogValue(std::in_place, value); }
  // The short identifier (8 upper-case hexadecimal digits).
  static LogValue id(const UUID& id);
  // The file name inside the library folder or the log folder; elsewhere "*." and the
  // extension, or "*" when there is none.
  static LogValue path(const std::filesystem::path& path);
  // std::system_error (std::filesystem::filesystem_error among them): the error domain,
  // "#" and the code; errno values take the POSIX domain ("NSPOSIXErrorDomain#2"), other
  // categories their own name. A LogNamedError: its logTypeName(). Any other
  // exception: its dynamic type name without namespaces ("ProviderError").
  static LogValue error(const std::exception& error);
  static LogValue error(const std::error_code& code);
  // The exception held by `error` (as caught by catch (...)), reduced as above; an
  // exception of a type outside std::exception is named by its type.
  static LogValue error(const std::exception_ptr& error);
  template <LogTag T>
  static LogValue tag(const T& value) {
    return textValue(std::string_view(logTagValue(value)));
  }
  static LogValue literal(LogStaticText text) { return textValue(text.text()); }

  friend bool operator==(const LogValue&, const LogValue&) = default;

 private:
  // Stores `value` as the kind its type selects, built in place. Not from a Storage moved
  // in: GCC 12 with -fsanitize=address warns that moving a Storage that holds a number may
  // read an uninitialized text (-Wmaybe-uninitialized, a false positive of the move it
  // inlines), which fails a sanitizer build, where warnings are errors as in every build.
  template <class T>
  LogValue(std::in_place_t, T&& value) : storage(std::forward<T>(value)) {}
  // Sanitises `text` and stores it.
  static LogValue textValue(std::string_view text);
};

template <class Rep, class Period>
LogValue LogValue::duration(std::chrono::duration<Rep, Period> d) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto rest = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::atto>>(d - whole);
  return duration(static_cast<std::int64_t>(whole.count()), rest.count());
}

}  // namespace vorn
