#pragma once
// The status a key store call failed with, for tables of expected outcomes.

#include <cstdint>
#include <functional>
#include <optional>

#include "Services/KeychainStore.hpp"

namespace vorn::testing {

// The status of the KeychainError `call` throws; none when it returns.
inline std::optional<std::int32_t> statusOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const KeychainStore::KeychainError& error) {
    return error.status();
  }
  return std::nullopt;
}

}  // namespace vorn::testing
