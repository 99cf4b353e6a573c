/*
 * Compares voiceprints and their samples, names their sources for display, and converts both types
 * to and from JSON. A voiceprint's coding hands its list of samples to the sample coding above it.
 * Dates are passed on without a fixed form, so the writer and the reader of one file have to be
 * set to the same one.
 */
#include "Models/Voiceprint.hpp"

#include "Models/CanonicalText.hpp"

#include "Infra/L10n/VornCoreL10n.hpp"

namespace vorn {

// Names and labels compare under canonical equivalence; clip names are file names and,
// as on the file system, compare byte for byte.
bool operator==(const Voiceprint::Sample& a, const Voiceprint::Sample& b) {
  // Embeddings match only when they have the same length and each pair of floats is equal, with no
  // tolerance: two embeddings computed separately from one voice normally differ.
  return a.id == b.id && a.source == b.source && a.clip == b.clip && a.embedding == b.embedding &&
         a.createdAt == b.createdAt && a.durationMs == b.durationMs && canonicallyEqual(a.label, b.label);
}

bool operator==(const Voiceprint& a, const Voiceprint& b) {
  return a.id == b.id && canonicallyEqual(a.name, b.name) && a.colorIndex == b.colorIndex && a.source == b.source &&
         a.embedding == b.embedding && a.sampleCount == b.sampleCount && a.sampleClips == b.sampleClips &&
         a.createdAt == b.createdAt && a.lastRecognizedAt == b.lastRecognizedAt && a.samples == b.samples;
}

std::string displayName(Voiceprint::Source source) {
  // The keys stand in enumerator order, because the enum value is the index: meeting is 1 and
  // picks "From meeting". A new or moved source needs the same change here and in RawValues.
  static constexpr std::array<std::string_view, 3> kKeys{"Enrolled by reading", "From meeting",
                                                         "From imported audio"};
  // The index is not checked, so the source must be one of the declared enumerators.
  return VornCoreL10n::string(kKeys[static_cast<std::size_t>(source)]);
}

void JsonCoding<Voiceprint::Sample>::encode(JsonWriter& out, const Voiceprint::Sample& s) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("id", s.id);
    o.field("source", s.source);
    o.field("clip", s.clip);
    o.field("embedding", s.embedding);
    o.field("createdAt", s.createdAt);
    o.field("durationMs", s.durationMs);
    o.field("label", s.label);
  });
}

Voiceprint::Sample JsonCoding<Voiceprint::Sample>::decode(const JsonReader& in) {
  const auto o = in.object();
  // A sample without a label still needs the key, with an empty string as its value.
  return Voiceprint::Sample{
      .id = o.required<UUID>("id"),
      .source = o.required<Voiceprint::Source>("source"),
      .clip = o.required<std::string>("clip"),
      .embedding = o.required<std::vector<float>>("embedding"),
      .createdAt = o.required<Date>("createdAt"),
      .durationMs = o.required<std::int64_t>("durationMs"),
      .label = o.required<std::string>("label"),
  };
}

// The count, the clip names and the samples are written as three separate fields; none is derived
// from another, so whoever changes the samples has to update the others too.
void JsonCoding<Voiceprint>::encode(JsonWriter& out, const Voiceprint& v) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("id", v.id);
    o.field("name", v.name);
    o.field("colorIndex", v.colorIndex);
    o.field("source", v.source);
    o.field("embedding", v.embedding);
    o.field("sampleCount", v.sampleCount);
    o.field("sampleClips", v.sampleClips);
    o.field("createdAt", v.createdAt);
    o.field("lastRecognizedAt", v.lastRecognizedAt);
    o.field("samples", v.samples);
  });
}

Voiceprint JsonCoding<Voiceprint>::decode(const JsonReader& in) {
  const auto o = in.object();
  // The fields are taken as they stand: decoding does not compare sampleCount with the length of
  // sampleClips or samples.
  return Voiceprint{
      .id = o.required<UUID>("id"),
      .name = o.required<std::string>("name"),
      .colorIndex = o.required<std::int64_t>("colorIndex"),
      .source = o.required<Voiceprint::Source>("source"),
      .embedding = o.required<std::vector<float>>("embedding"),
      .sampleCount = o.required<std::int64_t>("sampleCount"),
      .sampleClips = o.required<std::vector<std::string>>("sampleClips"),
      .createdAt = o.required<Date>("createdAt"),
      .lastRecognizedAt = o.optional<Date>("lastRecognizedAt"),
      .samples = o.optional<std::vector<Voiceprint::Sample>>("samples"),
  };
}

}  // namespace vorn
