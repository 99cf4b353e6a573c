/*
 * Compares meetings, picks the title to show and carries a meeting to and from JSON. The title
 * choice is worked out on demand and never written out: the JSON keeps both titles and the custom
 * flag, so a decoded meeting chooses the same way.
 */
#include "Models/Meeting.hpp"

#include "Models/CanonicalText.hpp"

namespace vorn {

// Texts compare under canonical equivalence; the state compares exactly. The session path
// names a folder, and on Linux two spellings of one name are two folders: it compares
// byte for byte.
bool operator==(const Meeting& a, const Meeting& b) {
  return a.id == b.id && canonicallyEqual(a.title, b.title) && a.source == b.source && a.state == b.state &&
         a.startedAt == b.startedAt && a.createdAt == b.createdAt && a.durationMs == b.durationMs &&
         canonicallyEqual(a.summaryPreview, b.summaryPreview) && canonicallyEqual(a.summaryTitle, b.summaryTitle) &&
         a.titleIsCustom == b.titleIsCustom && a.language == b.language && a.sessionPath == b.sessionPath;
}

// The reference points into this meeting, so it must not outlive the meeting or be held while the
// chosen title is replaced.
const std::string& Meeting::displayTitle() const {
  // Presence is tested before the text is looked at, because an absent optional must not be
  // dereferenced. An empty summary title falls through to the meeting's own title.
  if (!titleIsCustom && summaryTitle.has_value() && !summaryTitle->empty()) return *summaryTitle;
  return title;
}

void JsonCoding<Meeting>::encode(JsonWriter& out, const Meeting& m) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("id", m.id);
    o.field("title", m.title);
    o.field("source", m.source);
    o.field("state", m.state);
    o.field("startedAt", m.startedAt);
    o.field("createdAt", m.createdAt);
    o.field("durationMs", m.durationMs);
    o.field("summaryPreview", m.summaryPreview);
    o.field("summaryTitle", m.summaryTitle);
    o.field("titleIsCustom", m.titleIsCustom);
    o.field("language", m.language);
    o.field("sessionPath", m.sessionPath);
  });
}

Meeting JsonCoding<Meeting>::decode(const JsonReader& in) {
  const auto o = in.object();
  // Designated initialisers must follow the field order of Meeting and are evaluated in that
  // order, so the first missing required key is the one met first.
  return Meeting{
      .id = o.required<UUID>("id"),
      .title = o.required<std::string>("title"),
      .source = o.required<MeetingSource>("source"),
      .state = o.required<MeetingState>("state"),
      .startedAt = o.required<Date>("startedAt"),
      .createdAt = o.required<Date>("createdAt"),
      .durationMs = o.required<std::int64_t>("durationMs"),
      .summaryPreview = o.optional<std::string>("summaryPreview"),
      .summaryTitle = o.optional<std::string>("summaryTitle"),
      .titleIsCustom = o.required<bool>("titleIsCustom"),
      .language = o.required<TranscriptionLanguage>("language"),
      .sessionPath = o.optional<std::string>("sessionPath"),
  };
}

}  // namespace vorn
