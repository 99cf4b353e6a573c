/*
 * Fills a database with invented meetings whose random draws all come from one generator seeded by
 * the options. The vocabulary is drawn first, then each meeting in turn: its own row, speakers, a
 * transcript generation with timed utterances, summary, board and action items, and last its
 * search index. Because the generator is shared, adding, removing or moving a draw changes
 * everything drawn after it. A few marker words are planted at set rates so that searches have
 * rare, common and frequent targets.
 */
#include "SyntheticLibrary.hpp"

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "Database/SearchIndexRows.hpp"
#include "Database/StoredWordList.hpp"
#include "Database/SummaryRecords.hpp"
#include "Database/TranscriptRecords.hpp"
#include "Infra/JSON/JsonCoding.hpp"
#include "Models/Board/SummaryBoard.hpp"

namespace vorn::bench {

namespace {

// A vocabulary of pronounceable made-up words, drawn with Zipf-like weights so a few are
// frequent and most are rare, as in speech.
class Vocabulary {
 public:
  // Builds 4,000 words of one to three syllables. Duplicates are not removed, so a short word can
  // hold several ranks and is then drawn with their combined weight.
  explicit Vocabulary(std::mt19937_64& rng) {
    const char* onsets[] = {"b", "c", "d", "f", "g", "l", "m", "n", "p", "r", "s", "t", "v", "st", "tr", "pl"};
    const char* vowels[] = {"a", "e", "i", "o", "u", "ai", "ou"};
    const char* codas[] = {"", "n", "r", "s", "t", "ng", "ck"};
    std::vector<double> weights;
    for (int i = 0; i < 4000; ++i) {
      std::string w;
      int syllables = 1 + static_cast<int>(rng() % 3);
      for (int s = 0; s < syllables; ++s)
        w += std::string(onsets[rng() % 16]) + vowels[rng() % 7] + codas[rng() % 7];
      english_.push_back(w);
      // Weight falls with rank: the first word has 1, the tenth 0.1, so the first is drawn ten
      // times as often. The distribution scales the weights itself.
      weights.push_back(1.0 / (i + 1));
    }
    zipf_ = std::discrete_distribution<int>(weights.begin(), weights.end());
    const char* han =
        "的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下过子说产种面而方后"
        "多定行学法所民得经十三之进着等部度家电力里如水化高自二理起小物现实加量都两体制机当使点从业本去把性好应开它合"
        "还因由其些然前外天政四日那社义事平形相全表间样与关各重新线内数正心反你明看原又么利比或但质气第向道命此变条只"
        "议预算项目计划季度客户市场团队会记录討論會議專案預算團隊";
    std::string all(han);
    for (size_t i = 0; i < all.size();) {
      // Splits the UTF-8 text into characters by lead byte: 0xF0 and above starts four bytes,
      // anything else is taken as three. ASCII or two-byte letters must therefore not be added to
      // the list. A character listed twice is drawn twice as often.
      size_t n = (static_cast<unsigned char>(all[i]) >= 0xF0) ? 4 : 3;
      chinese_.push_back(all.substr(i, n));
      i += n;
    }
  }
  // Not const, because drawing from the distribution may change its state. The reference points
  // into the vocabulary and lives as long as it does.
  const std::string& english(std::mt19937_64& rng) { return english_[static_cast<size_t>(zipf_(rng))]; }
  const std::string& chinese(std::mt19937_64& rng) { return chinese_[rng() % chinese_.size()]; }

 private:
  std::vector<std::string> english_;
  std::vector<std::string> chinese_;
  // Yields indexes into english_, so there must be one weight per word.
  std::discrete_distribution<int> zipf_;
};

Date at(long long ms) { return Date::fromMillisecondsSince1970(ms); }

// Takes one draw per byte and keeps its low eight bits, so ids repeat with the seed.
UUID seededUUID(std::mt19937_64& rng) {
  UUID id;
  for (auto& b : id.bytes) b = static_cast<std::uint8_t>(rng());
  // Sets the version digit to 4 and, on the next line, the two variant bits to binary 10, as a
  // random UUID requires: 0xAB becomes 0x4B, and 0xFF becomes 0xBF.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

std::string sentence(Vocabulary& v, std::mt19937_64& rng, int words) {
  std::string s;
  for (int i = 0; i < words; ++i) s += (i ? " " : "") + v.english(rng);
  return s;
}

}  // namespace

// The twelve people and their ids are fixed and do not depend on the seed, so libraries built with
// different options share them.
const std::vector<SyntheticPerson>& syntheticPeople() {
  static const std::vector<SyntheticPerson> people = [] {
    const char* names[] = {"Anna Berg", "Li Wei", "Zoe Martin", "Omar Haddad", "Chen Jing", "Maya Patel",
                           "Lukas Meyer", "Sofia Rossi", "Kenji Sato", "Ines Duarte", "Wang Fang", "Noah Kim"};
    std::vector<SyntheticPerson> list;
    for (int i = 0; i < 12; ++i) {
      // Room for 36 characters and the terminator. The number is padded to twelve digits, so the
      // first id ends in 000000000001 and the text has the full UUID form that the dereference
      // below relies on.
      char id[37];
      std::snprintf(id, sizeof id, "5EED0000-0000-4000-8000-%012d", i + 1);
      list.push_back({*UUID::parse(id), names[i]});
    }
    return list;
  }();
  return people;
}

// Adds to whatever the database already holds. The same options give the same ids, so a second run
// into the same database would repeat them.
SyntheticLibraryStats buildSyntheticLibrary(const AppDatabase& db, const SyntheticLibraryOptions& options) {
  std::mt19937_64 rng(options.seed);
  Vocabulary vocabulary(rng);
  SyntheticLibraryStats stats;
  const long long start = 1'700'000'000'000;  // November 2023
  const MeetingSource sources[] = {MeetingSource::zoom, MeetingSource::teams, MeetingSource::meet,
                                   MeetingSource::feishu, MeetingSource::manual, MeetingSource::imported};

  for (int m = 0; m < options.meetings; ++m) {
    // Meetings are created one hour apart: number 2 falls 7,200,000 ms after the start. Each began
    // an hour before its creation time.
    long long created = start + static_cast<long long>(m) * 3'600'000;
    Meeting meeting{.id = seededUUID(rng),
                    .title = sentence(vocabulary, rng, 2 + static_cast<int>(rng() % 3)) + " sync",
                    .source = sources[rng() % 6],
                    .state = MeetingState::done{},
                    .startedAt = at(created - 3'600'000),
                    .createdAt = at(created),
                    .durationMs = static_cast<std::int64_t>(options.utterancesPerMeeting) * 6'000,
                    .summaryPreview = std::nullopt,
                    .summaryTitle = std::nullopt,
                    .titleIsCustom = false,
                    .language = TranscriptionLanguage::chineseMixed,
                    .sessionPath = std::nullopt};
    // Stored before the rest, since the rows below refer to the meeting by this id.
    db.insertMeeting(meeting);
    const std::string meetingID = meeting.id.uuidString();

    // The closure also advances the shared generator and the statistics, so it has to run exactly
    // once per meeting.
    db.writer->write([&](Connection& c) {
      std::vector<std::string> speakers;
      int speakerCount = 2 + static_cast<int>(rng() % 3);
      std::vector<std::size_t> people(syntheticPeople().size());
      for (std::size_t p = 0; p < people.size(); ++p) people[p] = p;
      // Shuffled indexes give the speakers of one meeting different people; at most four of the
      // twelve are used.
      std::shuffle(people.begin(), people.end(), rng);
      for (int s = 0; s < speakerCount; ++s) {
        speakers.push_back(seededUUID(rng).uuidString());
        std::optional<std::string> voiceprint;
        std::string name = "Speaker " + std::to_string(s + 1);
        // Nine speakers in ten are linked to a known person and take that name. The others keep
        // the numbered name and have no voiceprint.
        if (rng() % 10 != 0) {
          const SyntheticPerson& person = syntheticPeople()[people[static_cast<std::size_t>(s)]];
          voiceprint = person.id.uuidString();
          name = person.name;
        }
        c.insert(SpeakerRecord{speakers.back(), meetingID, name, s == 0, s + 1, s, voiceprint, std::nullopt});
      }
      std::string generation = seededUUID(rng).uuidString();
      c.insert(GenerationRecord{generation, meetingID, std::nullopt, "active", at(created)});

      std::int64_t t = 0;
      for (int u = 0; u < options.utterancesPerMeeting; ++u) {
        bool chinese = rng() % 10 < 3;
        bool frequent = rng() % 10 < 3;
        // Between 6 and 14 words; the planting below relies on the minimum of 6.
        int count = 6 + static_cast<int>(rng() % 9);
        std::vector<Word> words;
        std::string text;
        std::int64_t wt = t;
        for (int w = 0; w < count; ++w) {
          std::string word = chinese ? vocabulary.chinese(rng) + vocabulary.chinese(rng) : vocabulary.english(rng);
          // Replaces the middle word in about one utterance in a hundred. With at least six words,
          // positions 1, count / 2 and count - 1 all differ, so the three planted words cannot
          // overwrite one another; for six words they are 1, 3 and 5.
          if (w == count / 2 && rng() % 100 == 0) word = kCommonWord;
          if (w == count - 1 && frequent) word = kFrequentWord;
          // Lands in the 51st utterance of meetings 7, 1007, 2007 and so on. A library with fewer
          // than 8 meetings or 51 utterances per meeting does not contain this word.
          if (w == 1 && u == 50 && m % 1000 == 7) word = kRareWord;
          if (!text.empty() && !chinese) text += ' ';
          text += word;
          std::int64_t length = 200 + static_cast<std::int64_t>(rng() % 400);
          words.push_back(Word{UUID(), word, wt, wt + length, 0.8 + static_cast<double>(rng() % 20) / 100.0});
          // Words last 200 to 599 ms with 50 ms after each. The utterance ends after that last
          // gap, and the next one starts 500 ms later.
          wt += length + 50;
        }
        c.insert(UtteranceRecord{.id = seededUUID(rng).uuidString(),
                                 .generationId = generation,
                                 .seq = u,
                                 .speakerId = speakers[rng() % speakers.size()],
                                 .startMs = t,
                                 .endMs = wt,
                                 .rawText = text,
                                 .asrConfidence = 0.9,
                                 .lang = chinese ? "zh" : "en",
                                 .langConfidence = std::nullopt,
                                 .provisional = false,
                                 .echoOf = std::nullopt,
                                 .deletedAt = std::nullopt,
                                 .words = StoredWordList::columnValue(words)});
        stats.utterances += 1;
        stats.words += count;
        t = wt + 500;
      }

      SummaryDoc doc;
      doc.headline = sentence(vocabulary, rng, 4);
      doc.overview = sentence(vocabulary, rng, 20);
      for (int i = 0; i < 3; ++i) doc.takeaways.push_back({seededUUID(rng), sentence(vocabulary, rng, 8), {}, {}});
      for (int i = 0; i < 2; ++i) {
        SummaryGroup group{seededUUID(rng), std::nullopt, {}};
        for (int p = 0; p < 3; ++p)
          group.points.push_back({seededUUID(rng), std::nullopt, sentence(vocabulary, rng, 10), std::nullopt});
        doc.topics.push_back({seededUUID(rng), sentence(vocabulary, rng, 3), std::nullopt, {group}});
      }
      doc.decisions.push_back({seededUUID(rng), sentence(vocabulary, rng, 8), {}, {}});
      c.insert(ArtifactRecord{seededUUID(rng).uuidString(), meetingID, "doc", generation, encodeJSON(doc), at(created)});
      // The board repeats the headline and overview of the document, so the two artifacts agree.
      SummaryBoard board{{BoardBlock(HeroBlock{seededUUID(rng), doc.headline, doc.overview, {}, std::nullopt})}};
      c.insert(ArtifactRecord{seededUUID(rng).uuidString(), meetingID, "board", generation, board.encodedJSON(),
                              at(created)});
      // Every fifth meeting has two items and the rest three: ten meetings give 2 × 2 + 8 × 3 =
      // 28.
      const int items = m % 5 == 0 ? 2 : 3;
      for (int i = 0; i < items; ++i) {
        // Picks a time from 0 to the end of the transcript, both included. Adding 1 also avoids a
        // division by zero when there are no utterances.
        std::int64_t evidence = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(t + 1));
        // The done flag follows the running total across meetings: of each seven items the first
        // three are open and the next four done. The total must therefore be raised after the
        // insert.
        c.insert(ActionItemRecord{.id = seededUUID(rng).uuidString(),
                                  .meetingId = meetingID,
                                  .seq = i,
                                  .text = sentence(vocabulary, rng, 6),
                                  .assignee = "Speaker " + std::to_string(1 + i % speakerCount),
                                  .due = std::nullopt,
                                  .sourceSpeakerId = std::nullopt,
                                  .done = stats.actionItems % 7 >= 3,
                                  .evidenceStartMs = evidence,
                                  .evidenceEndMs = evidence + 3000,
                                  .sourceGenerationId = generation,
                                  .createdAt = at(created)});
        stats.actionItems += 1;
      }
      // Comes last, once every row of the meeting is in; run earlier, it could not cover what is
      // inserted after it.
      SearchIndexRows::rebuildSearchIndex(c, meetingID);
    });
    stats.meetings += 1;
    // The callback is optional and receives the number of meetings finished, counting from 1.
    if (options.progress) options.progress(m + 1);
  }
  return stats;
}

}  // namespace vorn::bench
