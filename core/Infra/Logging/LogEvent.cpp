#include "Infra/Logging/LogEvent.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "Infra/JSON/JsonQuoting.hpp"
#include "Infra/Logging/LogText.hpp"

namespace vorn {

namespace {

void appendJSONValue(std::string& out, const LogValue& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::int64_t>) {
          out.append(std::to_string(v));
        } else if constexpr (std::is_same_v<T, double>) {
          if (std::isfinite(v)) {
            detail::appendDoubleText(out, v);
          } else {
            out.append("null");
          }
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(v ? "true" : "false");
        } else {
          appendJsonQuoted(out, v);
        }
      },
      value.storage);
}

void appendPlainValue(std::string& out, const LogValue& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::int64_t>) {
          out.append(std::to_string(v));
        } else if constexpr (std::is_same_v<T, double>) {
          detail::appendDoubleText(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(v ? "true" : "false");
        } else {
          out.append(v);
        }
      },
      value.storage);
}

bool isReserved(std::string_view key) {
  return std::find(LogEvent::reservedKeys.begin(), LogEvent::reservedKeys.end(), key) != LogEvent::reservedKeys.end();
}

}  // namespace

std::string LogEvent::jsonLine() const {
  std::string out;
  out.reserve(96 + 32 * metadata.pairs().size());
  out.append("{\"ts\":\"");
  out.append(iso8601(timestamp));
  out.append("\",\"level\":\"");
  out.append(logTagValue(level));
  out.append("\",\"category\":\"");
  out.append(rawValue(category));
  out.push_back('"');
  if (meeting) {
    // Always a short identifier in practice, and then these are its very bytes; quoting
    // keeps the line sound whatever text a caller put there.
    out.append(",\"meeting\":");
    appendJsonQuoted(out, *meeting);
  }
  out.append(",\"event\":");
  appendJsonQuoted(out, event.text());
  for (const LogPair& pair : metadata.pairs()) {
    out.push_back(',');
    if (isReserved(pair.key.text())) {
      std::string suffixed(pair.key.text());
      suffixed.push_back('_');
      appendJsonQuoted(out, suffixed);
    } else {
      appendJsonQuoted(out, pair.key.text());
    }
    out.push_back(':');
    appendJSONValue(out, pair.value);
  }
  out.push_back('}');
  return out;
}

std::string LogEvent::message() const {
  std::string out(event.text());
  if (meeting) {
    out.append(" meeting=");
    out.append(*meeting);
  }
  for (const LogPair& pair : metadata.pairs()) {
    out.push_back(' ');
    out.append(pair.key.text());
    out.push_back('=');
    appendPlainValue(out, pair.value);
  }
  return out;
}

std::string LogEvent::standardErrorLine() const {
  std::string out = "[";
  out.append(logTagValue(level));
  out.push_back(' ');
  out.append(rawValue(category));
  out.append("] ");
  out.append(message());
  out.push_back('\n');
  return out;
}

std::string LogEvent::iso8601(Date instant) {
  using namespace std::chrono;
  // Counted in microseconds from the reference date, where a double still resolves
  // them: an instant made from whole milliseconds then prints those milliseconds rather
  // than the one below, while the fraction is still cut, never rounded, to milliseconds.
  double sinceReference = std::round(instant.timeIntervalSinceReferenceDate * 1e6);
  // Far outside any time the program logs, but the conversion below must stay defined.
  constexpr double kLimit = 1e17;  // about 3,000 years either side, in microseconds
  if (!(sinceReference > -kLimit && sinceReference < kLimit)) sinceReference = sinceReference > 0 ? kLimit : -kLimit;
  const auto micros = static_cast<long long>(sinceReference) + static_cast<long long>(Date::kReferenceDateSince1970) * 1000000;
  const sys_time<microseconds> time{microseconds{micros}};
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss<microseconds> clock{time - day};
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count() / 1000));
  return buffer;
}

}  // namespace vorn
