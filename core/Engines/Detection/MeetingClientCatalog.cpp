/*
 * Holds the detection data of every known client and hands it out as single profiles, as one list
 * or as ready classifiers. An accessor runs its builder on first use; all() copies the nine
 * results into a vector, which profile() searches and adapters() turns into classifiers. The
 * builders differ in which audio activity counts, whether a power assertion must accompany it and
 * how sharing windows look. Their durations come on top of the delays quoted in the evidence:
 * audio that starts 3 s after joining, with a 2.5 s debounce, gives a join at about 5.5 s at the
 * earliest.
 */
#include "Engines/Detection/MeetingClientCatalog.hpp"

#include "Engines/Detection/AudioProcessMeetingAdapter.hpp"

namespace vorn::MeetingClientCatalog {

namespace {

using namespace std::chrono_literals;

// Window thresholds shared by the clients that show sharing as a large, high overlay.
const SharingSignature kLargeOverlay{.minLayer = 20, .minScreenAreaRatio = 0.8};
// Must stay lower case: AssertionSignature::matches lower-cases the assertion's name but not the
// keyword, so a capital letter here would never be found. One hit is enough, so "WebRTC call"
// passes on the first word alone. The builders copy this list, so it has to be initialised before
// the first accessor call.
const std::vector<std::string> kPeerConnectionKeywords{"webrtc", "peerconnection"};

// The audio prefix is narrower than the attribution prefix on purpose: only identifiers beginning
// with the longer text supply meeting audio, while any identifier under "com.electron.lark" can be
// the one capturing the screen. The layer limit of 20 falls between the floating bar at 3 and the
// sharing bars at 25 and 27. With no area floor, narrow bars count too. Audio from 2.9 s plus the
// 2.5 s debounce puts the join at about 5.4 s.
MeetingClientProfile makeFeishu() {
  return {.source = MeetingSource::feishu,
          .audioBundlePrefixes = {"com.electron.lark.iron"},
          .criterion = AudioActivityCriterion::anyAudioIO,
          .assertion = std::nullopt,
          .attributionBundlePrefixes = {"com.electron.lark"},
          .sharing = SharingSignature{.minLayer = 20, .minScreenAreaRatio = std::nullopt},
          .joinDebounce = 2500ms,
          .grace = 10s,
          .evidence =
              "Audio process idle with the pre-meeting window open, active for the whole meeting (muted, "
              "collapsed or sharing too); starts ~2.9 s after joining, stops within 1 s of hanging up. A 1.5 s "
              "burst at launch is absorbed by the 2.5 s debounce. Meeting window at layer 0, floating bar at 3, "
              "sharing bars at 25 and 27, sharing frame near the top: threshold 20. The share picker already "
              "looks like a sharing window, so windows count only without attributions (which arrive ~1 s "
              "before the picker). Power assertions carry generic framework names: none required."};
}

// Output precedes input by about a second, and anyAudioIO accepts either, so the debounce can
// start at 3.2 s and the join comes at about 5.7 s. The small windows at layer 1001 pass the layer
// limit of 20, which leaves the area floor as the only test that keeps them from looking like
// sharing. After leaving, 8.6 s of lingering activity plus 10 s of grace delay the end to about
// 18.6 s.
MeetingClientProfile makeTencent() {
  return {.source = MeetingSource::tencent,
          .audioBundlePrefixes = {"com.tencent.meeting"},
          .criterion = AudioActivityCriterion::anyAudioIO,
          .assertion = std::nullopt,
          .attributionBundlePrefixes = {"com.tencent.meeting"},
          .sharing = kLargeOverlay,
          .joinDebounce = 2500ms,
          .grace = 10s,
          .evidence =
              "No activity on the idle main screen; output ~3.2 s and input ~4.3 s after entering a meeting, "
              "activity ends ~8.6 s after leaving; muting keeps input running. Small floating windows at layer "
              "1001 appear in every meeting, hence the 0.8 area floor. Its meeting assertion has no telling "
              "name: none required."};
}

// Prefix tests are exact, so the part before "com.dingtalk" is needed: an identifier without it
// would not match. While idle there is no process with this prefix, hence no audio to judge.
// Activity ending at 7.6 s and the 10 s grace put the reported end at about 17.6 s.
MeetingClientProfile makeDingtalk() {
  return {.source = MeetingSource::dingtalk,
          .audioBundlePrefixes = {"5ZSL2CJU2T.com.dingtalk.meeting"},
          .criterion = AudioActivityCriterion::anyAudioIO,
          .assertion = std::nullopt,
          .attributionBundlePrefixes = {"5ZSL2CJU2T.com.dingtalk.meeting"},
          .sharing = kLargeOverlay,
          .joinDebounce = 2500ms,
          .grace = 10s,
          .evidence =
              "The meeting process does not exist while idle; it starts ~4.9 s after entering a meeting and is "
              "fully active at ~8.7 s; on leaving, activity stops at ~7.6 s and the process goes at ~8.1 s. "
              "Named assertions come ~5 s before the audio; none required, like its group."};
}

// With no keywords the assertion's name is ignored and its type decides, by exact equality with
// one of the two listed. The holder may be identified by bundle prefix or by process name, so an
// assertion that carries no bundle identifier still counts. Since audio and assertion start
// together, requiring both adds no delay to the 2.5 s debounce.
MeetingClientProfile makeZoom() {
  return {.source = MeetingSource::zoom,
          .audioBundlePrefixes = {"us.zoom.xos"},
          .criterion = AudioActivityCriterion::anyAudioIO,
          .assertion = AssertionSignature{.bundlePrefixes = {"us.zoom.xos"},
                                          .processNames = {"zoom.us"},
                                          .nameKeywords = {},
                                          .types = {"NoDisplaySleepAssertion", "PreventUserIdleDisplaySleep"}},
          .attributionBundlePrefixes = {"us.zoom.xos"},
          .sharing = kLargeOverlay,
          .joinDebounce = 2500ms,
          .grace = 10s,
          .evidence =
              "Open without a meeting: no assertion, no audio. Joining starts full-duplex audio and a "
              "NoDisplaySleepAssertion of process zoom.us in the same millisecond; both end together on "
              "leaving, activity ~8.7 s later. Sharing shows a large overlay at layer 96 owned by the audio "
              "process; the full-screen overlay of a separate capture process has another pid."};
}

// The empty type list can never match, so the keyword alone decides: "Call in progress" passes
// after lower-casing, any other name fails. Dropping the assertion would let the pre-join window
// count as a meeting, because 26 s of microphone use far outlasts the 2.5 s debounce and the join
// would be reported some 23.5 s early.
MeetingClientProfile makeTeams() {
  return {.source = MeetingSource::teams,
          .audioBundlePrefixes = {"com.microsoft.teams2"},
          .criterion = AudioActivityCriterion::capturingMic,
          .assertion = AssertionSignature{.bundlePrefixes = {"com.microsoft.teams2"},
                                          .processNames = {"MSTeams"},
                                          .nameKeywords = {"call in progress"},
                                          .types = {}},
          .attributionBundlePrefixes = {"com.microsoft.teams2"},
          .sharing = kLargeOverlay,
          .joinDebounce = 2500ms,
          .grace = 10s,
          .evidence =
              "Input active in every meeting and never while idle. anyAudioIO gave false meetings from a helper "
              "playing sounds; duplexAudio missed minutes of silent meeting: capturingMic. The pre-join window "
              "holds the microphone ~26 s early; the \"call in progress\" assertion of MSTeams starts exactly at "
              "the join and ends with the call. Sharing shows an overlay near the top of the layer range."};
}

// The microphone and the assertion belong to different processes, which works because
// AssertionSignature::satisfied looks through the assertions of the whole snapshot and does not
// compare them with the audio process. Without a sharing signature, sharing can be recognised from
// attributions only, never from windows. The debounce is 5 s here, twice that of the desktop
// clients.
MeetingClientProfile makeChrome() {
  return {.source = MeetingSource::chrome,
          .audioBundlePrefixes = {"com.google.Chrome"},
          .criterion = AudioActivityCriterion::capturingMic,
          .assertion = AssertionSignature{.bundlePrefixes = {"com.google.Chrome"},
                                          .processNames = {"Google Chrome"},
                                          .nameKeywords = kPeerConnectionKeywords,
                                          .types = {}},
          .attributionBundlePrefixes = {"com.google.Chrome"},
          .sharing = std::nullopt,
          .joinDebounce = 5s,
          .grace = 10s,
          .evidence =
              "An idle browser shows no activity (5.4 h control run, no false meeting); media playback is output "
              "only. Joining a web meeting takes the microphone in the audio helper and raises a webrtc "
              "peerconnection assertion in the main process within the same second; routine assertions fail the "
              "keywords. Audio, assertion and attribution come from three processes, all under the main "
              "bundle's prefix. A pre-check page that takes the microphone counts as a meeting."};
}

// Both conditions are needed. On the pre-meeting page the assertion is already there, but output
// alone does not meet capturingMic, so the 5 s debounce starts only when the microphone opens. The
// process name is compared whole, including its space and lower case.
MeetingClientProfile makeEgo() {
  return {.source = MeetingSource::ego,
          .audioBundlePrefixes = {"com.citrolabs.ego"},
          .criterion = AudioActivityCriterion::capturingMic,
          .assertion = AssertionSignature{.bundlePrefixes = {"com.citrolabs.ego"},
                                          .processNames = {"ego lite"},
                                          .nameKeywords = kPeerConnectionKeywords,
                                          .types = {}},
          .attributionBundlePrefixes = {"com.citrolabs.ego"},
          .sharing = std::nullopt,
          .joinDebounce = 5s,
          .grace = 10s,
          .evidence =
              "Raises the same connection assertion as Chrome once a peer connection is established and drops it "
              "when it closes. The audio helper turns full duplex on joining; on the pre-meeting page the "
              "assertion comes first with output only (present). Microphone and assertion end in the same "
              "millisecond; the helper goes ~1 s later."};
}

// The two identifiers share no more than "com.apple.", so no single useful prefix could cover both
// audio and attribution. With no assertion to ask for, microphone input alone decides, and a
// participant who has not yet granted access is not seen in the meeting until input starts; the 5
// s debounce runs from then.
MeetingClientProfile makeSafari() {
  return {.source = MeetingSource::safari,
          .audioBundlePrefixes = {"com.apple.WebKit.GPU"},
          .criterion = AudioActivityCriterion::capturingMic,
          .assertion = std::nullopt,
          .attributionBundlePrefixes = {"com.apple.Safari"},
          .sharing = std::nullopt,
          .joinDebounce = 5s,
          .grace = 10s,
          .evidence =
              "Web audio runs in the shared web-content GPU process while attributions name the browser, hence "
              "two prefixes. Without microphone access (about a minute) that process is output only; once "
              "granted it turns full duplex within 0.3 s. No power assertion during a meeting. Every application "
              "embedding web views shares the GPU process identifier, so its calls count as Safari meetings."};
}

// Input at 2.7 s would allow a join at about 5.2 s, but the verdict also waits for a name
// containing one of the keywords, and that wait makes up the rest of the 16 s. Removing the
// assertion would shorten it and let a voice message longer than 2.5 s pass as a meeting. The
// overlay at layer 1000 must still cover 0.8 of the screen.
MeetingClientProfile makeSlack() {
  return {.source = MeetingSource::slack,
          .audioBundlePrefixes = {"com.tinyspeck.slackmacgap"},
          .criterion = AudioActivityCriterion::capturingMic,
          .assertion = AssertionSignature{.bundlePrefixes = {"com.tinyspeck.slackmacgap"},
                                          .processNames = {"Slack"},
                                          .nameKeywords = kPeerConnectionKeywords,
                                          .types = {}},
          .attributionBundlePrefixes = {"com.tinyspeck.slackmacgap"},
          .sharing = kLargeOverlay,
          .joinDebounce = 2500ms,
          .grace = 10s,
          .evidence =
              "Audio runs in the helper; a huddle turns input on within ~2.7 s and output at ~3.2 s; muting keeps "
              "input. Sharing shows an overlay at layer 1000. Video and voice messages also take the microphone; "
              "the connection assertion of Slack rejects them, at the price of a join reported ~16 s late. No "
              "huddle window has a telling title."};
}

}  // namespace

// Each accessor returns a reference to a function-local static, so it stays valid until the
// program's statics are destroyed and callers need not copy the profile.
const MeetingClientProfile& feishu() { static const MeetingClientProfile p = makeFeishu(); return p; }
const MeetingClientProfile& tencent() { static const MeetingClientProfile p = makeTencent(); return p; }
const MeetingClientProfile& dingtalk() { static const MeetingClientProfile p = makeDingtalk(); return p; }
const MeetingClientProfile& zoom() { static const MeetingClientProfile p = makeZoom(); return p; }
const MeetingClientProfile& teams() { static const MeetingClientProfile p = makeTeams(); return p; }
const MeetingClientProfile& chrome() { static const MeetingClientProfile p = makeChrome(); return p; }
const MeetingClientProfile& ego() { static const MeetingClientProfile p = makeEgo(); return p; }
const MeetingClientProfile& safari() { static const MeetingClientProfile p = makeSafari(); return p; }
const MeetingClientProfile& slack() { static const MeetingClientProfile p = makeSlack(); return p; }

// The vector holds copies: all()[0] equals feishu() but is a different object, so compare profiles
// by value or source, not by address. A new client needs a builder, an accessor and an entry here;
// without the entry neither profile() nor adapters() would know it.
const std::vector<MeetingClientProfile>& all() {
  static const std::vector<MeetingClientProfile> profiles{feishu(), tencent(), dingtalk(), zoom(), teams(),
                                                          chrome(), ego(),     safari(),   slack()};
  return profiles;
}

// Returns a copy that the caller may change without affecting the catalogue.
std::optional<MeetingClientProfile> profile(MeetingSource source) {
  for (const MeetingClientProfile& p : all()) {
    if (p.source == source) return p;
  }
  return std::nullopt;
}

// The caller owns the classifiers. Their order follows all(), so position i here and position i
// there concern the same client.
std::vector<std::unique_ptr<MeetingClientAdapter>> adapters() {
  std::vector<std::unique_ptr<MeetingClientAdapter>> list;
  list.reserve(all().size());
  for (const MeetingClientProfile& p : all()) list.push_back(std::make_unique<AudioProcessMeetingAdapter>(p));
  return list;
}

}  // namespace vorn::MeetingClientCatalog
