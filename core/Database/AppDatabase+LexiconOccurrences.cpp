// An alias across one meeting's current transcript: counting the lines that hold it, and
// replacing it by its surface as the user's own edits.

#include <algorithm>

#include "Database/AppDatabase.hpp"
#include "Database/SearchIndexRows.hpp"
#include "Infra/Text/Unicode.hpp"
#include "Models/CanonicalText.hpp"
#include "Models/Lexicon/LexiconReading.hpp"

namespace vorn {

namespace {

// Finds an alias in the lines a meeting currently shows and counts or rewrites those lines.
// displayTexts collects the shown texts, and AliasMatcher searches their composed form for
// occurrences that stand as words of their own and are not already part of the surface.
// Replacement stores each changed line as a user revision and renews its search row within the
// same write. Both totals are numbers of lines, not of occurrences.
constexpr const char* kTranscript = "transcript";

struct Range {
  std::size_t begin = 0, end = 0;
};

// A letter or digit of a script that separates words: Latin, Cyrillic, digits and the
// like, but not Han, whose text runs without spaces.
bool isWordCharacter(std::string_view character) {
  const char32_t c = Unicode::firstScalar(character);
  return !LexiconReading::isHanScalar(c) && (Unicode::isAlphabetic(c) || Unicode::isNumeric(c));
}

// The occurrences of one alias in lines of text, all in NFC.
class AliasMatcher {
 public:
  AliasMatcher(std::string_view alias, const std::optional<std::string>& surface)
      : alias_(canonicalForm(alias)), surface_(surface ? canonicalForm(*surface) : std::string()) {
    const auto characters = Unicode::characters(alias_);
    if (!characters.empty()) {
      // The neighbour on a side matters only if the alias has a word character on that side. An
      // alias that begins and ends in Han is therefore found inside running text.
      wordAtStart_ = isWordCharacter(characters.front());
      wordAtEnd_ = isWordCharacter(characters.back());
    }
  }

  // The alias occurrences of `text` (already in NFC) that count, left to right without
  // overlaps.
  std::vector<Range> occurrences(std::string_view text) const {
    std::vector<Range> found;
    // The plain byte search rules out most lines before the costlier split into characters.
    if (alias_.empty() || text.find(alias_) == std::string_view::npos) return found;

    // Character boundaries, ascending, both ends included.
    std::vector<std::size_t> boundaries;
    // The pieces are views into the text, so pointer differences give their byte offsets.
    for (std::string_view c : Unicode::characters(text)) boundaries.push_back(static_cast<std::size_t>(c.data() - text.data()));
    boundaries.push_back(text.size());
    auto isBoundary = [&](std::size_t offset) { return std::binary_search(boundaries.begin(), boundaries.end(), offset); };
    // The character that ends at `offset`, and the one that starts there.
    auto characterBefore = [&](std::size_t offset) {
      // The offset must be a boundary above 0: the search then lands on the offset itself, and the
      // entry before it is where the previous character starts.
      auto it = std::lower_bound(boundaries.begin(), boundaries.end(), offset);
      return text.substr(*(it - 1), offset - *(it - 1));
    };
    auto characterAt = [&](std::size_t offset) {
      // The offset must be a boundary below the text's end, so that a next boundary exists.
      auto it = std::upper_bound(boundaries.begin(), boundaries.end(), offset);
      return text.substr(offset, *it - offset);
    };

    // Places where the surface is already written. Without them, replacing "Jon" by "Jon Smith"
    // would turn "Jon Smith" into "Jon Smith Smith".
    std::vector<Range> protectedRanges;
    if (!surface_.empty()) {
      for (std::size_t at = text.find(surface_); at != std::string_view::npos;) {
        const std::size_t end = at + surface_.size();
        if (isBoundary(at) && isBoundary(end)) {
          protectedRanges.push_back({at, end});
          at = text.find(surface_, end);
        } else {
          at = text.find(surface_, at + 1);
        }
      }
    }
    auto insideSurface = [&](const Range& r) {
      return std::any_of(protectedRanges.begin(), protectedRanges.end(),
                         [&](const Range& p) { return p.begin <= r.begin && r.end <= p.end; });
    };

    for (std::size_t at = text.find(alias_); at != std::string_view::npos;) {
      const Range r{at, at + alias_.size()};
      // The boundary tests come first because the neighbour lookups rely on them. With alias
      // "art", "start art" gives only the range 6 to 9: at offset 2 the character before is a "t".
      const bool counts = isBoundary(r.begin) && isBoundary(r.end) &&
                          !(wordAtStart_ && r.begin > 0 && isWordCharacter(characterBefore(r.begin))) &&
                          !(wordAtEnd_ && r.end < text.size() && isWordCharacter(characterAt(r.end))) &&
                          !insideSurface(r);
      if (counts) found.push_back(r);
      // After a counted hit the search resumes at its end, which rules out overlaps; after a
      // refused one it moves on by a single byte, so an overlapping candidate is still tried.
      at = text.find(alias_, counts ? r.end : at + 1);
    }
    return found;
  }

  // `text` with every counted occurrence replaced by `surface`; none when nothing counts.
  std::optional<std::string> replaced(std::string_view text, std::string_view surface) const {
    // The ranges are byte offsets into the composed form, so the pieces must be copied from it and
    // not from the original text.
    const std::string normalized = canonicalForm(text);
    const auto ranges = occurrences(normalized);
    if (ranges.empty()) return std::nullopt;
    std::string out;
    std::size_t copied = 0;
    for (const Range& r : ranges) {
      // Copies the stretch between two hits. "Jon Smith met Jon" with surface "Jon Smith" has the
      // one range 14 to 17, so 14 bytes are copied, then the surface, giving "Jon Smith met Jon
      // Smith".
      out.append(normalized, copied, r.begin - copied);
      out.append(surface);
      copied = r.end;
    }
    out.append(normalized, copied);
    return out;
  }

  bool occursIn(std::string_view text) const { return !occurrences(canonicalForm(text)).empty(); }

 private:
  std::string alias_;
  std::string surface_;
  bool wordAtStart_ = false;
  bool wordAtEnd_ = false;
};

}  // namespace

// Lists the lines of the active generation in spoken order, each with its record and shown text,
// leaving out echoes and deleted lines. A meeting without an active generation gives an empty
// list.
std::vector<AppDatabase::CurrentLine> AppDatabase::displayTexts(Connection& db, const UUID& meetingID) {
  auto generation = db.fetchOne<std::string>(
      "SELECT id FROM generations WHERE meeting_id = ? AND status = 'active' LIMIT 1", {meetingID});
  if (!generation) return {};
  // Fetched once for the whole generation, so the loop below needs no query per line.
  auto revisions = SearchIndexRows::latestUserRevisions(db, *generation);
  std::vector<CurrentLine> lines;
  db.cachedStatement("SELECT * FROM utterances WHERE generation_id = ? ORDER BY seq")
      .forEachRow({*generation}, [&](const Row& row) {
        auto record = UtteranceRecord::fromRow(row);
        if (record.echoOf || record.deletedAt) return;
        auto revision = revisions.find(record.id);
        std::string text = revision != revisions.end() ? revision->second.displayText : record.rawText;
        // The text was copied out before this, so moving the record cannot empty it.
        lines.push_back(CurrentLine{std::move(record), std::move(text)});
      });
  return lines;
}

// Without a surface no place is protected, so an alias inside a correctly written surface counts
// too.
std::int64_t AppDatabase::countLexiconOccurrences(const UUID& meetingID, const std::string& alias,
                                                  const std::optional<std::string>& surface) const {
  if (alias.empty()) return 0;
  const AliasMatcher matcher(alias, surface);
  return writer->read([&](Connection& db) {
    std::int64_t count = 0;
    for (const auto& line : displayTexts(db, meetingID))
      if (matcher.occursIn(line.text)) ++count;
    return count;
  });
}

std::int64_t AppDatabase::replaceLexiconOccurrences(const UUID& meetingID, const std::string& alias,
                                                    const std::string& surface, Date now) const {
  // An alias equal to its surface in composed form would change no line.
  if (alias.empty() || canonicallyEqual(alias, surface)) return 0;
  const AliasMatcher matcher(alias, surface);
  const std::string meeting = meetingID.uuidString();
  return writer->write([&](Connection& db) {
    std::int64_t count = 0;
    // The lines are fully collected before the first write, so the changes made in the loop do not
    // affect which lines are visited.
    for (const auto& line : displayTexts(db, meetingID)) {
      auto newText = matcher.replaced(line.text, surface);
      if (!newText || canonicallyEqual(*newText, line.text)) continue;
      const UtteranceRecord& u = line.record;
      // Goes before the insert, so the line keeps one user revision at most, as with a manual
      // edit.
      db.execute("DELETE FROM content_revisions WHERE utterance_id = ? AND origin = 'user'", {u.id});
      // A line back at its recognised text carries no revision: it shows the raw text.
      if (!canonicallyEqual(*newText, u.rawText)) {
        db.insert(ContentRevisionRecord{.id = UUID::random().uuidString(),
                                        .utteranceId = u.id,
                                        .generationId = u.generationId,
                                        .displayText = *newText,
                                        .origin = "user",
                                        .lexiconEntryId = std::nullopt,
                                        .createdAt = now});
      }
      SearchIndexRows::deleteSearchRowsByRefID(db, u.id, kTranscript);
      // An empty surface can leave a line with no text, and such a line has no search row.
      if (!newText->empty()) SearchIndexRows::insertRow(db, *newText, kTranscript, meeting, u.id, u.startMs);
      ++count;
    }
    return count;
  });
}

}  // namespace vorn
