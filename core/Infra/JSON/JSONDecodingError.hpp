#pragma once
// The one error of reading a model type's JSON form: the bytes are no JSON, or a value
// is missing, null where it is required, of the wrong type, or not one of the texts an
// enumeration accepts. Any such failure fails the whole document that holds the value.

#include <stdexcept>
#include <string>

namespace vorn {

class JSONDecodingError : public std::runtime_error {
 public:
  // `path` names the failing value from the document's root, e.g. "utterances[2].words"
  // (empty for the root itself); `description` says what is wrong with it.
  JSONDecodingError(std::string path, std::string description);

  const std::string& path() const { return path_; }
  const std::string& description() const { return description_; }

 private:
  std::string path_;
  std::string description_;
};

}  // namespace vorn
