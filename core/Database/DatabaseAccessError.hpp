#pragma once
// Why the server cannot use the library: no database file, or a schema other than the
// one this build expects. what() is the user-facing description, shown by the server as
// its blocked-state message.

#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

namespace vorn {

class DatabaseAccessError : public std::runtime_error {
 public:
  // The database file does not exist; `path` is the file that was looked for.
  struct LibraryNotFound {
    std::string path;
    friend bool operator==(const LibraryNotFound&, const LibraryNotFound&) = default;
  };
  // The library is at a later schema than this build.
  struct SchemaTooNew {
    std::string found;
    std::string expected;
    friend bool operator==(const SchemaTooNew&, const SchemaTooNew&) = default;
  };
  // The library is at an earlier schema, or has none (`found` absent).
  struct SchemaTooOld {
    std::optional<std::string> found;
    std::string expected;
    friend bool operator==(const SchemaTooOld&, const SchemaTooOld&) = default;
  };
  using Reason = std::variant<LibraryNotFound, SchemaTooNew, SchemaTooOld>;

  explicit DatabaseAccessError(Reason reason);

  const Reason& reason() const { return reason_; }
  // The description, always present (the same text as what()).
  std::string errorDescription() const { return what(); }

  friend bool operator==(const DatabaseAccessError& a, const DatabaseAccessError& b) {
    return a.reason_ == b.reason_;
  }

 private:
  Reason reason_;
};

}  // namespace vorn
