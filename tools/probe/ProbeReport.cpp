/*
 * Turns what meeting detection saw into lines of text for a terminal, building strings from its
 * arguments and keeping no state between calls. The verdict itself comes from
 * AudioProcessMeetingAdapter; explainVerdict then goes over the same snapshot again with the small
 * predicates here to find words for it. Those predicates therefore have to agree with the
 * adapter's own tests, or the reason printed will not fit the verdict beside it.
 */
#include "ProbeReport.hpp"

#include <algorithm>
#include <cstdio>

#include "Engines/Detection/AudioProcessMeetingAdapter.hpp"

namespace vorn::probe {

namespace {

// Two texts a and b with " or " give "a" or "b", each in its own quotes. An empty first text still
// gets its separator, since quoted() returns at least the two quote marks.
std::string joined(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (const std::string& text : texts) {
    if (!out.empty()) out += separator;
    out += quoted(text);
  }
  return out;
}

// Width counts bytes, not screen columns. Text already that long comes back uncut.
std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text;
}

// An empty list matches nothing, while an empty prefix in the list matches every text.
bool beginsWithAny(std::string_view text, const std::vector<std::string>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return text.starts_with(p); });
}

// The identity half of the assertion signature: whose assertion it is.
bool heldByClient(const AssertionSignature& signature, const MeetingProbeSnapshot::PowerAssertion& assertion) {
  // Either half is enough: the identifier by prefix, the process name by exact equality. An
  // assertion without an identifier can match only by name.
  return (assertion.bundleID && beginsWithAny(*assertion.bundleID, signature.bundlePrefixes)) ||
         std::find(signature.processNames.begin(), signature.processNames.end(), assertion.processName) !=
             signature.processNames.end();
}

// The phrases are written to follow "is" in explainVerdict, and each must describe the test
// shows() makes for the same criterion.
std::string activityWanted(AudioActivityCriterion criterion) {
  switch (criterion) {
    case AudioActivityCriterion::anyAudioIO: return "running audio";
    case AudioActivityCriterion::duplexAudio: return "both recording and playing";
    case AudioActivityCriterion::capturingMic: return "recording (the microphone)";
  }
  return "";
}

// Duplex needs both directions on this one process; one process recording while another plays does
// not count here.
bool shows(const MeetingProbeSnapshot::AudioProcess& p, AudioActivityCriterion criterion) {
  switch (criterion) {
    case AudioActivityCriterion::anyAudioIO: return p.isRunning;
    case AudioActivityCriterion::duplexAudio: return p.isRunningInput && p.isRunningOutput;
    case AudioActivityCriterion::capturingMic: return p.isRunningInput;
  }
  return false;
}

// What the signature asks of an assertion's kind, in words.
std::string kindWanted(const AssertionSignature& signature) {
  std::vector<std::string> parts;
  if (!signature.nameKeywords.empty()) parts.push_back("a reason containing " + joined(signature.nameKeywords, " or "));
  if (!signature.types.empty()) parts.push_back("the type " + joined(signature.types, " or "));
  if (parts.empty()) return "nothing (no kind can match)";
  // With both parts the result reads: a reason containing "x", or the type "y".
  return parts.size() == 1 ? parts[0] : parts[0] + ", or " + parts[1];
}

std::string holderWanted(const AssertionSignature& signature) {
  std::vector<std::string> parts;
  if (!signature.bundlePrefixes.empty()) parts.push_back("an identifier beginning " + joined(signature.bundlePrefixes, " or "));
  if (!signature.processNames.empty()) parts.push_back("the name " + joined(signature.processNames, " or "));
  return parts.size() == 2 ? parts[0] + " or " + parts[1] : parts.empty() ? "nobody" : parts[0];
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the < 0x20 test; the
    // cast keeps UTF-8 letters from being escaped.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      // Room for the backslash, the x, two hex digits and the terminator: a newline becomes \x0A.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    } else if (c == '"' || c == '\\') {
      // The backslash is escaped too, so a name that literally contains \x0A cannot be mistaken
      // for one with a newline.
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string describeStreams(const std::vector<AudioStreamRecord>& streams,
                            const std::vector<MeetingClientProfile>& profiles) {
  std::string out = "audio streams:\n";
  if (streams.empty()) out += "  none\n";
  for (const AudioStreamRecord& s : streams) {
    std::string line = "  " + padded(s.input ? "recording" : "playing", 10) + padded(s.running ? "running" : "paused", 8);
    // Eleven columns hold "pid ", six digits and a space.
    line += padded(s.pid ? "pid " + std::to_string(*s.pid) : "no pid", 11);
    line += quoted(s.application) + " ";
    if (!s.bundleID) {
      line += "-> no client: nothing names it (no application.id, Flatpak id or binary)";
    } else {
      // The first profile with a matching prefix wins, so the order of `profiles` matters if
      // prefixes overlap.
      const auto client = std::find_if(profiles.begin(), profiles.end(), [&](const MeetingClientProfile& p) {
        return beginsWithAny(*s.bundleID, p.audioBundlePrefixes);
      });
      line += "-> " + *s.bundleID + ", " +
              (client == profiles.end() ? std::string("no known client") : "client " + std::string(rawValue(client->source)));
      line += " (by " + s.rule + " " + quoted(s.matchedName);
      // Tested before the table, so a stream named by its application.id never mentions a table
      // entry, even if tableClient is set.
      if (s.rule == "application.id") {
        line += ", taken as it is)";
      } else if (!s.tableClient.empty()) {
        line += ": " + s.tableClient + " in the identity table)";
      } else {
        line += ", not in the identity table: kept as it is)";
      }
    }
    out += line + "\n";
  }
  return out;
}

std::string describeAssertions(const std::vector<MeetingProbeSnapshot::PowerAssertion>& assertions,
                               const std::vector<std::string>& sources) {
  std::string out = "power assertions:\n";
  if (assertions.empty()) out += "  none\n";
  for (std::size_t i = 0; i < assertions.size(); ++i) {
    const auto& a = assertions[i];
    std::string line = "  " + padded(i < sources.size() ? sources[i] : "?", 16) + padded(a.type, 28);
    line += quoted(a.name) + " held by " + quoted(a.processName);
    // A pid of 0 means the holder's process is not known.
    line += a.pid != 0 ? " (pid " + std::to_string(a.pid) + ")" : " (no pid)";
    line += " -> " + (a.bundleID ? *a.bundleID : std::string("no identifier"));
    out += line + "\n";
  }
  return out;
}

Verdict explainVerdict(const MeetingClientProfile& profile, const MeetingProbeSnapshot& snapshot) {
  const ClientMeetingPresence presence = AudioProcessMeetingAdapter(profile).classify(snapshot);
  // Pointers into the snapshot's own list, good only while the snapshot lives.
  std::vector<const MeetingProbeSnapshot::AudioProcess*> procs;
  for (const auto& p : snapshot.audioProcesses) {
    if (beginsWithAny(p.bundleID, profile.audioBundlePrefixes)) procs.push_back(&p);
  }
  if (presence.is<ClientMeetingPresence::absent>()) {
    return {"absent", "no audio stream whose identifier begins " + joined(profile.audioBundlePrefixes, " or ")};
  }
  // The first of the client's processes to meet the criterion; the reasons below name this one.
  const auto active = std::find_if(procs.begin(), procs.end(), [&](const auto* p) { return shows(*p, profile.criterion); });
  if (presence.is<ClientMeetingPresence::present>()) {
    // Audio is looked at before assertions: when no process meets the criterion, the reason names
    // that alone, whatever assertions are held.
    if (active == procs.end() || !profile.assertion) {
      return {"present", procs.front()->bundleID + " has audio, but no stream of the client is " +
                             activityWanted(profile.criterion)};
    }
    const AssertionSignature& signature = *profile.assertion;
    // Counts by holder only, ignoring kind, to tell "nobody holds one" from "held, but of the
    // wrong kind". With two held, the reason reads "none of its 2 power assertions has ...".
    const auto held = std::count_if(snapshot.powerAssertions.begin(), snapshot.powerAssertions.end(),
                                    [&](const auto& a) { return heldByClient(signature, a); });
    std::string reason = (*active)->bundleID + " is " + activityWanted(profile.criterion) + ", but ";
    if (held == 0) {
      reason += "no power assertion is held by " + holderWanted(signature);
    } else {
      reason += "none of its " + std::to_string(held) + " power assertion" + (held == 1 ? "" : "s") + " has " +
                kindWanted(signature);
    }
    return {"present", reason};
  }
  // Dereferencing `active` relies on the adapter reporting a meeting only when some process of the
  // client passes shows().
  std::string reason = (*active)->bundleID + " is " + activityWanted(profile.criterion);
  if (profile.assertion) {
    // Here the whole signature must match, not just the holder, and the first match is the one
    // named.
    const auto match = std::find_if(snapshot.powerAssertions.begin(), snapshot.powerAssertions.end(),
                                    [&](const auto& a) { return profile.assertion->matches(a); });
    if (match != snapshot.powerAssertions.end()) reason += ", with the power assertion " + quoted(match->name);
  } else {
    reason += "; the client needs no power assertion";
  }
  // Absent and present have returned by now, which is what lets as<inMeeting>() be dereferenced
  // unchecked.
  const bool sharing = presence.as<ClientMeetingPresence::inMeeting>()->sharing;
  return {sharing ? "in a meeting, sharing the screen" : "in a meeting", reason};
}

// Every profile is judged against the same snapshot, in the order given. An empty list leaves the
// heading alone, without the "none" line the other two sections print.
std::string describeVerdicts(const std::vector<MeetingClientProfile>& profiles, const MeetingProbeSnapshot& snapshot) {
  std::string out = "verdicts:\n";
  for (const MeetingClientProfile& profile : profiles) {
    const Verdict v = explainVerdict(profile, snapshot);
    out += "  " + padded(std::string(rawValue(profile.source)), 10) + padded(v.verdict, 14) + v.reason + "\n";
  }
  return out;
}

}  // namespace vorn::probe
