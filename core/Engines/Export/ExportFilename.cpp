#include "Engines/Export/ExportFilename.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>

#include "Infra/L10n/DateFormatting.hpp"
#include "Infra/Text/TextTrimming.hpp"

namespace vorn::ExportFilename {

namespace {

std::string formatDay(Date date) { return formatDate(date, "yyyy-MM-dd", "en_US_POSIX").value_or("1970-01-01"); }

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t position = 0;
  while (true) {
    size_t found = text.find(from, position);
    if (found == std::string::npos) break;
    out.append(text, position, found - position);
    out.append(to);
    position = found + from.size();
  }
  out.append(text, position);
  text = std::move(out);
}

// The longest prefix of `text` that fits in `limit` bytes and ends on a user-perceived
// character boundary; on a code point boundary when even the first character is longer
// than the limit.
std::string_view cutToBytes(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  // Over UTF-8 text the iterator's boundaries are byte offsets into `text` itself.
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, decltype(&utext_close)> utext(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status), &utext_close);
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  size_t best = 0;
  if (U_SUCCESS(status)) {
    characters->setText(utext.get(), status);
    for (int32_t boundary = characters->first(); U_SUCCESS(status) && boundary != icu::BreakIterator::DONE;
         boundary = characters->next()) {
      if (static_cast<size_t>(boundary) > limit) break;
      best = static_cast<size_t>(boundary);
    }
  }
  if (best > 0) return text.substr(0, best);
  // One character longer than the limit (a pathological run of combining marks): cut
  // between code points instead.
  size_t position = 0;
  const auto* data = reinterpret_cast<const uint8_t*>(text.data());
  while (position < text.size()) {
    int32_t next = static_cast<int32_t>(position);
    UChar32 c;
    U8_NEXT(data, next, static_cast<int32_t>(text.size()), c);
    if (static_cast<size_t>(next) > limit) break;
    position = static_cast<size_t>(next);
  }
  return text.substr(0, position);
}

}  // namespace

std::string render(std::string_view templateText, Date date, std::string_view title) {
  const std::string day = formatDay(date);
  std::string name(templateText);
  replaceAll(name, "{date}", day);
  replaceAll(name, "{title}", title);
  replaceAll(name, "/", "-");
  replaceAll(name, ":", "-");

  std::string_view result = detail::trimmed(name, detail::TrimSet::blanksAndLineBreaks);
  // Dots and blanks are stripped until neither leads, so that " . .x" cannot come out as
  // the hidden file ".x".
  while (!result.empty() && result.front() == '.') {
    while (!result.empty() && result.front() == '.') result.remove_prefix(1);
    result = detail::trimmed(result, detail::TrimSet::blanks);
  }
  result = detail::trimmed(result, detail::TrimSet::blanks);

  if (result.size() > kMaxBaseNameBytes) {
    result = detail::trimmed(cutToBytes(result, kMaxBaseNameBytes), detail::TrimSet::blanksAndLineBreaks);
  }
  if (result.empty()) return day;
  return std::string(result);
}

}  // namespace vorn::ExportFilename
