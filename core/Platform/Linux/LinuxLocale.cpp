#include <atomic>
#include <string_view>

#include "Platform/Locale.hpp"
#include "Platform/ProcessInfo.hpp"

namespace vorn {

namespace {

constexpr const char* kPosixLocale = "en_US_POSIX";

// "zh_CN.UTF-8" → "zh_CN", "sr_RS@latin" → "sr_RS", "C.UTF-8" or "POSIX" → "en_US_POSIX".
// Anything that is not letters, digits, "_" or "-" is not a locale we can name, and
// falls back to the POSIX locale rather than reach ICU as garbage.
std::string identifierFromPosix(std::string_view name) {
  name = name.substr(0, name.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return kPosixLocale;
  std::string id;
  for (char c : name) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '_' && c != '-') return kPosixLocale;
    id.push_back(c == '-' ? '_' : c);
  }
  return id;
}

class LinuxLocale final : public Locale {
 public:
  std::string identifier() const override {
    // The order in which the C library itself picks the locale of messages: the first
    // of these that is set and not empty wins.
    const ProcessInfo& process = ProcessInfo::current();
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      if (auto value = process.environment(variable); value && !value->empty()) return identifierFromPosix(*value);
    }
    return kPosixLocale;
  }
};

std::atomic<const Locale*> currentLocale{nullptr};

}  // namespace

const Locale& Locale::system() {
  static const LinuxLocale instance;
  return instance;
}

const Locale& Locale::current() {
  const Locale* locale = currentLocale.load(std::memory_order_acquire);
  return locale ? *locale : system();
}

void Locale::setCurrent(const Locale* locale) { currentLocale.store(locale, std::memory_order_release); }

ScopedLocale::ScopedLocale(const Locale& locale) : previous_(&Locale::current()) { Locale::setCurrent(&locale); }

ScopedLocale::~ScopedLocale() { Locale::setCurrent(previous_ == &Locale::system() ? nullptr : previous_); }

}  // namespace vorn
