/*
 * Builds localized speaker names, compares and hashes transcript values, and converts them to and
 * from JSON. Coding a transcript descends from its lists to speakers and utterances, and from each
 * utterance to its words, every type through its own pair of encode and decode. The two halves of
 * a pair share only the literal key strings, so a key renamed in one must be renamed in the other
 * or written files no longer read back. Speaker's equality and its hash at the end likewise have
 * to change together.
 */
#include "Models/Transcript.hpp"

#include "Infra/L10n/VornCoreL10n.hpp"
#include "Models/CanonicalText.hpp"

namespace vorn {
namespace {

// Folds one more field hash into the running seed. The seed's own shifted bits enter the sum, so
// the result depends on the order of the calls. Unsigned arithmetic wraps: seed 1 with value 0
// gives 0x9e3779b97f4a7c15 + 64 + 0, xored with 1, which is 0x9e3779b97f4a7c54.
void combine(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

// MARK: Speaker

std::string Speaker::defaultMeName() { return VornCoreL10n::string("Me"); }
std::string Speaker::defaultOtherName() { return VornCoreL10n::string("Them"); }
std::string Speaker::defaultSoloName() { return VornCoreL10n::string("Speaker"); }

// The addition runs on unsigned values because signed overflow is undefined. Index -1 gives 0, and
// 9223372036854775807 comes out as -9223372036854775808.
std::string Speaker::anonymousName(std::int64_t index) {
  // Wraps instead of overflowing for the largest index.
  const auto number = static_cast<std::int64_t>(static_cast<std::uint64_t>(index) + 1);
  return VornCoreL10n::string("Speaker %lld", {number});
}

bool operator==(const Speaker& a, const Speaker& b) {
  // A name spelled with a precomposed é equals one spelled with e and a combining accent, so
  // anything that hashes a name must use canonicalHash and not the hash of its bytes.
  return a.id == b.id && canonicallyEqual(a.name, b.name) && a.isMe == b.isMe && a.colorIndex == b.colorIndex &&
         a.speakerIndex == b.speakerIndex && a.voiceprintID == b.voiceprintID &&
         a.candidateVoiceprintID == b.candidateVoiceprintID;
}

void JsonCoding<Speaker>::encode(JsonWriter& out, const Speaker& s) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("id", s.id);
    o.field("name", s.name);
    o.field("isMe", s.isMe);
    o.field("colorIndex", s.colorIndex);
    o.field("speakerIndex", s.speakerIndex);
    o.field("voiceprintID", s.voiceprintID);
    o.field("candidateVoiceprintID", s.candidateVoiceprintID);
  });
}

Speaker JsonCoding<Speaker>::decode(const JsonReader& in) {
  const auto o = in.object();
  // Designated initializers must follow the declaration order of the struct and are evaluated in
  // that order, so of several bad keys the first in field order is the one that fails the decode.
  return Speaker{
      .id = o.required<UUID>("id"),
      .name = o.required<std::string>("name"),
      .isMe = o.required<bool>("isMe"),
      .colorIndex = o.required<std::int64_t>("colorIndex"),
      .speakerIndex = o.optional<std::int64_t>("speakerIndex"),
      .voiceprintID = o.optional<UUID>("voiceprintID"),
      .candidateVoiceprintID = o.optional<UUID>("candidateVoiceprintID"),
  };
}

// MARK: Word

bool operator==(const Word& a, const Word& b) {
  // Confidence is compared exactly, without a tolerance. A NaN confidence makes a word unequal
  // even to itself, and with it the utterance and transcript that hold it.
  return a.id == b.id && canonicallyEqual(a.text, b.text) && a.startMs == b.startMs && a.endMs == b.endMs &&
         a.confidence == b.confidence;
}

void JsonCoding<Word>::encode(JsonWriter& out, const Word& w) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("id", w.id);
    o.field("text", w.text);
    o.field("startMs", w.startMs);
    o.field("endMs", w.endMs);
    o.field("confidence", w.confidence);
  });
}

Word JsonCoding<Word>::decode(const JsonReader& in) {
  const auto o = in.object();
  return Word{
      .id = o.required<UUID>("id"),
      .text = o.required<std::string>("text"),
      .startMs = o.required<std::int64_t>("startMs"),
      .endMs = o.required<std::int64_t>("endMs"),
      .confidence = o.required<double>("confidence"),
  };
}

// MARK: Utterance

bool operator==(const Utterance& a, const Utterance& b) {
  // The word lists come last, so a difference in an earlier field settles the result before they
  // are walked.
  return a.id == b.id && a.speakerID == b.speakerID && a.startMs == b.startMs && a.endMs == b.endMs &&
         canonicallyEqual(a.rawText, b.rawText) && canonicallyEqual(a.editedText, b.editedText) &&
         a.asrConfidence == b.asrConfidence && canonicallyEqual(a.lang, b.lang) && a.echoOf == b.echoOf &&
         a.deletedAt == b.deletedAt && a.words == b.words;
}

void JsonCoding<Utterance>::encode(JsonWriter& out, const Utterance& u) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("id", u.id);
    o.field("speakerID", u.speakerID);
    o.field("startMs", u.startMs);
    o.field("endMs", u.endMs);
    o.field("rawText", u.rawText);
    o.field("editedText", u.editedText);
    o.field("asrConfidence", u.asrConfidence);
    o.field("lang", u.lang);
    o.field("echoOf", u.echoOf);
    o.field("deletedAt", u.deletedAt);
    o.field("words", u.words);
  });
}

Utterance JsonCoding<Utterance>::decode(const JsonReader& in) {
  const auto o = in.object();
  return Utterance{
      .id = o.required<UUID>("id"),
      .speakerID = o.required<UUID>("speakerID"),
      .startMs = o.required<std::int64_t>("startMs"),
      .endMs = o.required<std::int64_t>("endMs"),
      .rawText = o.required<std::string>("rawText"),
      .editedText = o.optional<std::string>("editedText"),
      .asrConfidence = o.required<double>("asrConfidence"),
      .lang = o.optional<std::string>("lang"),
      .echoOf = o.optional<UUID>("echoOf"),
      .deletedAt = o.optional<Date>("deletedAt"),
      .words = o.required<std::vector<Word>>("words"),
  };
}

// MARK: Transcript

const Speaker* Transcript::speaker(const UUID& id) const {
  // Linear search in list order, so the first of two speakers with the same id wins. The pointer
  // refers into the speakers vector: it dangles once the transcript is gone or the vector
  // reallocates.
  for (const Speaker& s : speakers) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

void JsonCoding<Transcript>::encode(JsonWriter& out, const Transcript& t) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("speakers", t.speakers);
    o.field("utterances", t.utterances);
  });
}

Transcript JsonCoding<Transcript>::decode(const JsonReader& in) {
  const auto o = in.object();
  return Transcript{
      .speakers = o.required<std::vector<Speaker>>("speakers"),
      .utterances = o.required<std::vector<Utterance>>("utterances"),
  };
}

}  // namespace vorn

// Hashes the same fields that equality compares, so equal speakers get equal hashes. A field added
// to the comparison may be left out here at the price of more collisions, but a field hashed here
// and not compared would break lookups.
std::size_t std::hash<vorn::Speaker>::operator()(const vorn::Speaker& s) const noexcept {
  std::size_t seed = std::hash<vorn::UUID>{}(s.id);
  vorn::combine(seed, vorn::canonicalHash(s.name));
  vorn::combine(seed, std::hash<bool>{}(s.isMe));
  vorn::combine(seed, std::hash<std::int64_t>{}(s.colorIndex));
  // An absent optional adds a fixed marker, a different one for each of the three fields. A
  // present value may hash to the same number, such as index 81 (0x51) where integers hash to
  // themselves; that is only a collision, which equality resolves.
  vorn::combine(seed, s.speakerIndex ? std::hash<std::int64_t>{}(*s.speakerIndex) : 0x51);
  vorn::combine(seed, s.voiceprintID ? std::hash<vorn::UUID>{}(*s.voiceprintID) : 0x52);
  vorn::combine(seed, s.candidateVoiceprintID ? std::hash<vorn::UUID>{}(*s.candidateVoiceprintID) : 0x53);
  return seed;
}
