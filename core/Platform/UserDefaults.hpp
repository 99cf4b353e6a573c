#pragma once
// The user's settings store: one JSON value per key, shared by every part of the core
// and by the host application, which writes the same keys. Reads never fail: a key that
// is missing, or a store that cannot be read, gives none.
//
// UserDefaults::standard() is the store of this user on this machine (a file under the
// XDG configuration folder, see Linux/FileUserDefaults.hpp); tests use FakeUserDefaults.
// Every instance may be used from any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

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

  // Byte values (data) in a store of JSON values take one form, readable by every store
  // and the host alike: the object {"$data": "<bytes in standard Base64, padded>"}.
  // `data` gives the bytes of such a value, and none for any other value (missing, of
  // another type, an object with another key, text that is not padded standard Base64).
  // Both are built on object() and set(), so every store has them; they are defined in
  // core/Infra/UserDefaultsData.cpp, beside the Base64 codec.
  std::optional<std::string> data(std::string_view key) const;
  void setData(std::string_view key, std::string_view bytes);

  // The process's standard store, created on first use and kept for the process's life.
  static UserDefaults& standard();
};

// Receives, on the thread that made it and once per change, each change a store keeps in
// memory unwritten because its file could not be read this time (the store writes it at
// the next good read). It is given the file, never a key or a value. The logging runtime
// installs one at start; nothing else should.
using DeferredWriteObserver = void (*)(const std::filesystem::path& file);
void setDeferredWriteObserver(DeferredWriteObserver observer);

// Receives, on the thread that made the call or destroyed the store, each change a store
// could not write: `writeFailed` once per key when a write that should have taken its
// change fails (the store keeps the change and tries again), `notSaved` for each key
// whose change is still unwritten when the store is destroyed (it is lost). It is given
// the file, the key's name (never its value) and the error of the last failed write, or
// of the read that kept the store from writing. The logging runtime installs one at
// start; nothing else should.
enum class UnwrittenChange { writeFailed, notSaved };
using UnwrittenChangeObserver = void (*)(UnwrittenChange what, const std::filesystem::path& file, std::string_view key,
                                         std::error_code error);
void setUnwrittenChangeObserver(UnwrittenChangeObserver observer);

}  // namespace vorn
