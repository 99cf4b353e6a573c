/*
 * Converts a lexicon scope to and from its stored text and its JSON object, and hashes it. Writing
 * and hashing tell the two cases apart by whether the scope carries a meeting's id; both ways of
 * reading reject input that names neither case.
 */
#include "Models/Lexicon/LexiconScope.hpp"

namespace vorn {
namespace {

// raw() and fromRaw() share these two texts, so changing one would make scopes already stored
// under the old text unreadable.
constexpr std::string_view kGlobal = "global";
constexpr std::string_view kMeetingPrefix = "meeting:";

}  // namespace

std::string LexiconScope::raw() const {
  if (const auto* m = std::get_if<meeting>(&value)) return std::string(kMeetingPrefix) + m->id.uuidString();
  return std::string(kGlobal);
}

std::optional<LexiconScope> LexiconScope::fromRaw(std::string_view raw) {
  if (raw == kGlobal) return LexiconScope(global{});
  if (!raw.starts_with(kMeetingPrefix)) return std::nullopt;
  auto id = UUID::parse(raw.substr(kMeetingPrefix.size()));
  if (!id) return std::nullopt;
  return LexiconScope(meeting{*id});
}

std::optional<UUID> LexiconScope::meetingID() const {
  if (const auto* m = std::get_if<meeting>(&value)) return m->id;
  return std::nullopt;
}

void JsonCoding<LexiconScope>::encode(JsonWriter& out, const LexiconScope& scope) {
  out.writeObject([&](JsonObjectWriter& o) {
    if (const auto id = scope.meetingID()) {
      o.writer().writeKey("meeting");
      o.writer().writeObject([&](JsonObjectWriter& values) { values.field("_0", *id); });
    } else {
      o.writer().writeKey("global");
      o.writer().writeObject([](JsonObjectWriter&) {});
    }
  });
}

LexiconScope JsonCoding<LexiconScope>::decode(const JsonReader& in) {
  const auto o = in.object();
  const bool isGlobal = o.contains("global");
  const bool isMeeting = o.contains("meeting");
  // The two flags are equal when both keys are present or both are absent, so this single test
  // covers both failures.
  if (isGlobal == isMeeting) in.fail("Invalid number of keys found, expected one.");
  if (isGlobal) {
    (void)o.requiredMember("global").object();  // its contents carry nothing, but it must be an object
    return LexiconScope::global{};
  }
  const auto values = o.requiredMember("meeting").object();
  return LexiconScope::meeting{values.required<UUID>("_0")};
}

}  // namespace vorn

std::size_t std::hash<vorn::LexiconScope>::operator()(const vorn::LexiconScope& scope) const noexcept {
  const auto id = scope.meetingID();
  // Every global scope must hash alike, so a fixed value serves; a meeting that hashed to it would
  // only collide.
  return id ? std::hash<vorn::UUID>{}(*id) : 0x6c6f62616cULL;
}
