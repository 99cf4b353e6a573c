#pragma once
// The user's settings store: one JSON value per key, shared by every part of the core
// and by the host application, which writes the same keys. Reads never fail: a key that
// is missing, or a store that cannot be read, gives none.
//
// UserDefaults::standard() is the store of this user on this machine (a file under the
// XDG configuration folder, see LinuxUserDefaults.cpp); tests use FakeUserDefaults.
// Every instance may be used from any thread.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorn {

class UserDefaults {
 public:
  virtual ~UserDefaults() = default;

  // The value stored under the key; none when there is none.
  virtual std::optional<nlohmann::json> object(std::string_view key) const = 0;
  // Stores the value under the key, replacing what was there. A value that cannot be
  // made durable stays visible to this process's later reads.
  virtual void set(std::string_view key, nlohmann::json value) = 0;
  // Removes the key; removing a missing key does nothing.
  virtual void remove(std::string_view key) = 0;

  // The process's standard store, created on first use and kept for the process's life.
  static UserDefaults& standard();
};

}  // namespace vorn
