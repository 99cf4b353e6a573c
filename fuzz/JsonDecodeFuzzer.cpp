// libFuzzer target over the strict readers of the model values: any input must either
// decode or throw JSONDecodingError, and whatever decodes must write and read back to an
// equal value.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Models/Meeting.hpp"
#include "Models/SummaryDoc.hpp"
#include "Models/Transcript.hpp"
#include "Models/VoiceprintStoreFile.hpp"

namespace {

template <class T>
void roundTrip(std::string_view bytes, vorn::JsonDecodingOptions options) {
  T value;
  try {
    value = vorn::decodeJSON<T>(bytes, options);
  } catch (const vorn::JSONDecodingError&) {
    return;
  }
  const vorn::JsonDateEncoding dates = options.dates == vorn::JsonDateDecoding::iso8601
                                           ? vorn::JsonDateEncoding::iso8601
                                           : vorn::JsonDateEncoding::secondsSinceReferenceDate;
  std::string written;
  try {
    written = vorn::encodeJSON(value, {.dates = dates});
  } catch (const vorn::JSONEncodingError&) {
    return;  // an ISO date read back from an offset can fall outside 0000-9999
  }
  if (!(vorn::decodeJSON<T>(written, options) == value)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  roundTrip<vorn::Meeting>(bytes, {});
  roundTrip<vorn::Meeting>(bytes, {.dates = vorn::JsonDateDecoding::iso8601});
  roundTrip<vorn::Transcript>(bytes, {});
  roundTrip<vorn::SummaryDoc>(bytes, {});
  roundTrip<vorn::ActionItem>(bytes, {});
  try {
    (void)vorn::decodeJSON<vorn::VoiceprintStoreFile>(bytes);
  } catch (const vorn::JSONDecodingError&) {
  }
  return 0;
}
