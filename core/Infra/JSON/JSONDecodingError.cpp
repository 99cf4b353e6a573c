/*
 * Builds the what() text as "path: description", or the description alone when the path is empty.
 */
#include "Infra/JSON/JSONDecodingError.hpp"

namespace vorn {

JSONDecodingError::JSONDecodingError(std::string path, std::string description)
    : std::runtime_error(path.empty() ? description : path + ": " + description),
      path_(std::move(path)),
      description_(std::move(description)) {}

}  // namespace vorn
