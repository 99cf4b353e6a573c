/*
 * Delegates to UUID::shortID, so both give the same text.
 */
#include "Infra/ShortID.hpp"

namespace vorn::ShortID {

std::string of(const UUID& id) { return id.shortID(); }

}  // namespace vorn::ShortID
