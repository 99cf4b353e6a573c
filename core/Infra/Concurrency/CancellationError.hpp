#pragma once
// The one error a cancelled operation ends with. Callers catch it apart from every other
// error: a cancellation is logged as such and changes no state.

#include <stdexcept>

namespace vorn {

class CancellationError : public std::runtime_error {
 public:
  CancellationError() : std::runtime_error("CancellationError") {}
};

}  // namespace vorn
