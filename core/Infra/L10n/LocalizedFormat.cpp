/*
 * Fills placeholders by parsing them here and rendering each value to text. formatLocalized copies
 * the literal text up to a percent sign, lets parsePlaceholder read what follows, chooses a value
 * by position or in sequence, and has render convert, sign and pad it. snprintf sees only fixed
 * formats with matching arguments, never the caller's text. The functions share no state.
 */
#include "Infra/L10n/LocalizedFormat.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>

namespace vorn {

namespace {

// One parsed placeholder. Length letters such as "ll" are skipped and not stored, because the
// value's own type decides how it is read.
struct Placeholder {
  std::optional<std::size_t> position;  // 1-based, when written as "%n$"
  bool leftAlign = false, plus = false, space = false, zeroPad = false;
  std::size_t width = 0;
  std::optional<int> precision;
  char conversion = 0;
  std::size_t length = 0;  // bytes of the whole placeholder, "%" included
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Leaves `at` on the first non-digit; without digits the result is 0. From 100000 on, further
// digits are skipped but not added, so the value stays at or below 999999 and cannot overflow.
std::size_t readNumber(std::string_view text, std::size_t& at) {
  std::size_t value = 0;
  while (at < text.size() && isDigit(text[at])) {
    if (value < 100000) value = value * 10 + static_cast<std::size_t>(text[at] - '0');
    ++at;
  }
  return value;
}

// Parses the placeholder that begins at `text[0] == '%'`; none when it is not one we fill.
std::optional<Placeholder> parsePlaceholder(std::string_view text) {
  Placeholder p;
  std::size_t at = 1;
  // "%n$": digits followed by "$" address a value; digits without it are a width.
  std::size_t digitsEnd = at;
  while (digitsEnd < text.size() && isDigit(text[digitsEnd])) ++digitsEnd;
  // The look-ahead has not moved `at`: in "%08d" the digits must still be read below, as a zero
  // flag and a width of 8.
  if (digitsEnd > at && digitsEnd < text.size() && text[digitsEnd] == '$') {
    std::size_t position = readNumber(text, at);
    // Positions start at 1; the caller subtracts 1, which would wrap around for 0.
    if (position == 0) return std::nullopt;
    p.position = position;
    ++at;
  }
  for (; at < text.size(); ++at) {
    char c = text[at];
    if (c == '-') p.leftAlign = true;
    else if (c == '+') p.plus = true;
    else if (c == ' ') p.space = true;
    else if (c == '0') p.zeroPad = true;
    else break;
  }
  // Bounded, so that a faulty translation cannot ask for megabytes of padding.
  p.width = std::min<std::size_t>(readNumber(text, at), 1024);
  if (at < text.size() && text[at] == '.') {
    ++at;
    // A point without digits means precision 0, as in printf: "%.f" shows 2.7 as "3".
    p.precision = static_cast<int>(std::min<std::size_t>(readNumber(text, at), 64));
  }
  std::size_t lengthStart = at;
  while (at < text.size() && std::string_view("hlqztjL").find(text[at]) != std::string_view::npos) ++at;
  // At most two length letters pass, so "%lld" is accepted and "%llld" is not. A text that ends
  // before the conversion letter is refused too.
  if (at - lengthStart > 2 || at >= text.size()) return std::nullopt;
  char conversion = text[at];
  bool integer = conversion == 'd' || conversion == 'i' || conversion == 'u';
  bool number = conversion == 'f' || conversion == 'F';
  bool object = conversion == '@';
  if (!integer && !number && !object) return std::nullopt;
  if (object && at != lengthStart) return std::nullopt;  // "%l@" means nothing
  p.conversion = conversion;
  p.length = at + 1;
  return p;
}

// Casting a double outside the range of long long is undefined, so large values and infinities are
// clamped first. The limit 9.2e18 lies a little below 2^63, so numbers between the two also give
// the maximum. The cast drops the fraction: -2.7 becomes -2.
long long toInteger(double number) {
  if (std::isnan(number)) return 0;
  if (number >= 9.2e18) return std::numeric_limits<long long>::max();
  if (number <= -9.2e18) return std::numeric_limits<long long>::min();
  return static_cast<long long>(number);
}

std::string fixed(double number, int precision) {
  // The largest double has 309 digits before the point; with sign, point and 64 decimals that is
  // 375 characters, so this holds the precisions that render passes. A longer result is printed
  // again at its reported size.
  char buffer[400];
  int written = std::snprintf(buffer, sizeof buffer, "%.*f", precision, number);
  if (written < 0) return {};
  if (static_cast<std::size_t>(written) < sizeof buffer) return std::string(buffer, static_cast<std::size_t>(written));
  std::string big(static_cast<std::size_t>(written) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%.*f", precision, number);
  big.resize(static_cast<std::size_t>(written));
  return big;
}

// The shortest text that reads back as the same number ("0.5", "3", "1e+20").
std::string plainNumber(double number) {
  char buffer[32];
  // Seventeen significant digits reproduce any finite double, so the loop ends with an exact text
  // at the latest there; 0.5 already stops at 1. A NaN never equals itself, so it runs through all
  // the rounds and keeps the last text.
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buffer, sizeof buffer, "%.*g", precision, number);
    if (std::strtod(buffer, nullptr) == number) break;
  }
  return buffer;
}

std::size_t codePoints(std::string_view text) {
  std::size_t count = 0;
  // UTF-8 continuation bytes (10xxxxxx) are not counted, so "é" takes one column of the width
  // although it has two bytes.
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

std::string render(const Placeholder& p, const L10nArg& value) {
  std::string body;
  bool numeric = false;
  if (p.conversion == '@') {
    if (auto text = std::get_if<std::string>(&value.value)) body = *text;
    else if (auto integer = std::get_if<long long>(&value.value)) body = std::to_string(*integer);
    else body = plainNumber(std::get<double>(value.value));
  } else if (auto text = std::get_if<std::string>(&value.value)) {
    body = *text;
  } else {
    numeric = true;
    if (p.conversion == 'f' || p.conversion == 'F') {
      double number = std::holds_alternative<double>(value.value)
                          ? std::get<double>(value.value)
                          : static_cast<double>(std::get<long long>(value.value));
      body = fixed(number, p.precision.value_or(6));
    } else {
      long long integer = std::holds_alternative<long long>(value.value) ? std::get<long long>(value.value)
                                                                         : toInteger(std::get<double>(value.value));
      body = std::to_string(integer);
    }
    // Plus wins over space when both flags are set, and a negative number keeps just its minus.
    if (body[0] != '-' && (p.plus || p.space)) body.insert(body.begin(), p.plus ? '+' : ' ');
  }
  std::size_t shown = codePoints(body);
  if (shown >= p.width) return body;
  std::size_t pad = p.width - shown;
  if (p.leftAlign) return body + std::string(pad, ' ');
  if (p.zeroPad && numeric) {
    // Zeros go behind the sign: -42 under "%06d" has 3 characters, gets 3 zeros and becomes
    // "-00042". Left alignment, tested earlier, overrides zero padding.
    std::size_t sign = (body[0] == '-' || body[0] == '+' || body[0] == ' ') ? 1 : 0;
    body.insert(sign, pad, '0');
    return body;
  }
  return std::string(pad, ' ') + body;
}

}  // namespace

std::string formatLocalized(std::string_view format, std::span<const L10nArg> values) {
  std::string out;
  out.reserve(format.size() + 16 * values.size());
  std::size_t next = 0;  // the value the next sequential placeholder takes
  std::size_t at = 0;
  while (at < format.size()) {
    std::size_t percent = format.find('%', at);
    if (percent == std::string_view::npos) {
      out.append(format.substr(at));
      break;
    }
    out.append(format.substr(at, percent - at));
    std::string_view rest = format.substr(percent);
    if (rest.size() >= 2 && rest[1] == '%') {
      out.push_back('%');
      at = percent + 2;
      continue;
    }
    std::optional<Placeholder> placeholder = parsePlaceholder(rest);
    if (!placeholder) {
      // Only the percent sign is consumed, and scanning resumes right after it, so "100% sure"
      // comes out unchanged.
      out.push_back('%');
      at = percent + 1;
      continue;
    }
    // A positional placeholder does not advance `next`: "%2$@ %@" shows the second value, then the
    // first.
    std::size_t index = placeholder->position ? *placeholder->position - 1 : next++;
    if (index < values.size()) out.append(render(*placeholder, values[index]));
    else out.append(rest.substr(0, placeholder->length));
    at = percent + placeholder->length;
  }
  return out;
}

}  // namespace vorn
