#pragma once
// The user's current locale: which language texts are shown in and how numbers are
// written. Code reads it through Locale::current(), which tests replace with a
// FakeLocale (see ScopedLocale). Safe to call from any thread.

#include <string>

namespace vorn {

class Locale {
 public:
  virtual ~Locale() = default;

  // The locale identifier in ICU form: language, then optional script and region,
  // joined by "_" ("en_US", "zh_Hans_CN", "de"). The C and POSIX locales are "en_US_POSIX".
  // Never empty. Read afresh on every call, so a change of the environment shows at once.
  virtual std::string identifier() const = 0;

  // The instance in force: the real environment unless a test has put a fake in place.
  static const Locale& current();
  // The locale the process's environment names (LC_ALL, else LC_MESSAGES, else LANG).
  static const Locale& system();

 private:
  friend class ScopedLocale;
  static void setCurrent(const Locale* locale);
};

// Puts a Locale in force for its lifetime, restoring the previous one after.
// Tests only; not for use while other threads read Locale::current().
class ScopedLocale {
 public:
  explicit ScopedLocale(const Locale& locale);
  ~ScopedLocale();
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;

 private:
  const Locale* previous_;
};

}  // namespace vorn
