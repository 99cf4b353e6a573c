/*
 * Reads and writes the voiceprint file's JSON form, and loads its voiceprints for one embedding
 * space.
 */
#include "Models/VoiceprintStoreFile.hpp"

#include "Platform/FileSystem.hpp"

namespace vorn {

void JsonCoding<VoiceprintStoreFile>::encode(JsonWriter& out, const VoiceprintStoreFile& f) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("space", f.space);
    o.field("voiceprints", f.voiceprints);
  });
}

VoiceprintStoreFile JsonCoding<VoiceprintStoreFile>::decode(const JsonReader& in) {
  const auto o = in.object();
  return VoiceprintStoreFile{
      .space = o.required<std::string>("space"),
      .voiceprints = o.required<std::vector<Voiceprint>>("voiceprints"),
  };
}

std::optional<std::vector<Voiceprint>> VoiceprintStoreFile::load(const std::filesystem::path& file,
                                                                 std::string_view space) {
  try {
    const std::string bytes = readFile(file, kOwnFileReadLimit);
    // The date form has to be named here, since the voiceprint coding leaves it to the decoder.
    VoiceprintStoreFile decoded =
        decodeJSON<VoiceprintStoreFile>(bytes, {.dates = JsonDateDecoding::secondsSinceReferenceDate});
    // The names must match exactly. A matching file with no voiceprints gives an empty list, which
    // is not the same as no value.
    if (decoded.space != space) return std::nullopt;
    // A member of a local is not moved implicitly; without the move the whole list would be
    // copied.
    return std::move(decoded.voiceprints);
  } catch (const std::exception&) {
    // A missing, unreadable or undecodable file means no voiceprints, whatever the cause.
    return std::nullopt;
  }
}

}  // namespace vorn
