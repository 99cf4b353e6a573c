#pragma once
// The sum of the playback streams a per-application tap records: one timeline exactly as
// long as its clock ran, whether no stream, one or several play, and a stream that joins or
// leaves changes the sum, not the length. Positions are frames of the clock's count, which
// the caller keeps and tells the mixer (the tap counts the host clock's time in frames),
// "the present" being the count when it calls.
//
// Each stream's audio goes where its own sample count puts it, not where its buffers
// happen to arrive. A run of a stream begins where its first frame was heard: the latest
// that can be is the moment its audio reached the tap less the frames delivered, and the
// earliest such bound over the buffers that came before any of the run was mixed places
// it. Every later frame follows on, the holes the server marked in the stream's count
// taking their place as silence, counted as dropped where they lie in the track (not
// before the stream joined, past its end or the stop, or where another monitor of the
// stream carries its audio): what was there is gone. A run whose beginning may still move
// counts its holes once it is placed. A server that held a stream back may hand the held
// audio over faster than it plays but over seconds: while that moves the run's beginning
// earlier, the sum does not mix it (for up to the longest wait). So a stream that the
// server hands over in bursts (PipeWire hands a stream's monitor over in bursts as long as
// the player's buffer, and longer on a busy machine) lands where it played, whenever its
// bursts come; and the moments a new monitor is handed from before it began (PipeWire's
// first burst) lie before the join, where the sum has been: they are left out, and not
// counted as dropped.
//
// The sum lags the clock by a margin, so that a late buffer still finds its place: at
// first `Limits::margin`, it grows to the longest a stream's frame has been seen to wait
// before it reached the tap (a burst's length), up to `Limits::widestMargin`, and does not
// shrink. Besides, the sum waits for a stream that has delivered but whose next audio has
// not come, for up to `Limits::longestWait` behind the clock, and for a stream that joined
// and has not delivered yet; a burst longer than the margin so far is neither padded
// before it nor cut after it. A stream that stops delivering is silence from where it
// stopped once that wait is over, and its next audio begins a new run; a stream the
// server says does not play is not waited for at all. A stream whose audio lies more than
// `Limits::furthestAhead` past the clock (no stream plays that far ahead: its count went
// wrong, or the clock stalled) is placed anew where it reaches the tap; what that puts
// behind the sum is dropped, and counted, as is a run's beginning that the sum had passed.
// When all queues together near their cap (`Limits::mostQueued`), the sum stops waiting
// for streams that are late: their audio would otherwise push the audio of the streams
// that delivered out of the queues. A late stream costs only itself. A stream the sum went
// on without before any of its audio came (it joined, or plays again) owes all it played
// from there: what never comes of it is counted as dropped.
//
// A stream's edges keep what played before them. When the server says a stream no longer
// plays (corked, or gone: `leave()`), the stream may still owe audio from before that
// moment that a busy server holds back: the sum waits for what it played up to the moment
// less the first margin (the time the news takes to travel), and takes what it hands over
// up to the moment itself; nothing past it was played in that run. When the tap stops
// (`stopAt()`), every stream that plays owes what it played up to the stop: one that has
// joined or plays again and not delivered yet too (the sum waits for its first audio and
// for what follows up to the stop), and one the sum went on without, unless nothing of it
// ever came (a silent stream a starved connection never served: waiting again would only
// hold the stop). Each wait lasts as long as the server keeps a held stream
// (`Limits::serverKeeps`; after that the audio is gone in the server too). What does not come is counted as dropped, never mixed in as
// silence uncounted. A stream that plays again is waited for as a joining stream is, and
// its audio begins a new run where it is heard; what it still owed from before the cork
// keeps its place ahead of that run. A stop ends the sum at the stop: audio played after
// it is not the track's. A new monitor of a stream whose monitor the server ended while
// it plays on (`replace()`: the stream moved to another output) continues where the old
// one's audio ended: the sum waits for it there, and what lies between the two is
// counted as dropped.
//
// A stream whose monitor moves to another connection while it plays (`handOver()`) is
// recorded by both monitors for a while, and the two deliver the same samples where they
// overlap, while each one's arrival places them a few milliseconds apart. So the new
// monitor is placed by those samples, not by its arrival: where a stretch of their sound
// agrees (a few hundred frames, which real audio match at one shift only; where sound
// repeats exactly, as a pure tone does, the shift nearest its own placement, once the
// two have shared enough for no nearer shift to agree as well), it takes
// the old one's timeline over, and its audio is the track's from where the old one's has
// reached. Nothing is skipped or repeated, and the track does not move against the other.
// Until then the old monitor owes the stream's audio, whether it is held back, has not
// delivered yet or had gone dry (it is then waited for as a stream that plays again), and
// the sum waits for it as for one that owes; an old monitor of which nothing ever came, once
// the sum has stopped waiting for it, is taken over at once. Where they share no sound (the overlap is
// silence, which loses nothing if it is skipped; the new monitor begins after audio the
// old one never hands over; the seam is not found within the longest wait, or within
// what the server keeps of the old one's held audio; or either monitor goes), the new
// monitor keeps its own placement and continues where the old one's audio ends, as after
// `replace()`, what lies between counted as dropped.
//
// What the sum waits for makes it late by as much, while a live view of the streams (levels,
// live captions) must keep pace: peek() mixes what the queues hold for a stretch the sum has
// not reached yet, takes nothing and waits for no stream. A stream that is late, held back or
// not heard yet is silence there, and what it hands over later is the sum's alone; what the
// sum mixes before a peek reaches it is the same audio.
//
// A stream's queue holds what is not mixed yet. It begins small and grows as a hold
// needs, a chunk (`Limits::chunk`, a fragment at most) at a time, up to what the longest
// wait and the furthest lead need, while all queues together, new ones included, stay
// within `Limits::mostQueued`; a queue that cannot grow (the cap, or no memory) makes
// room by dropping its oldest audio, counted. Silence (exact zeros) queues no memory: an
// application's silent streams cost nothing while the sum waits for a held one, so what
// the cap holds is the sound of the streams that play. Nor is silence that came counted
// when it is dropped (late, or to make room): the track holds that silence anyway, so a
// silent stream held past the wait costs neither memory nor a false report of lost audio.
// Once what a hold queued is mixed, the queue gives its chunks back down to what it needs
// while nothing holds it: room for the margin, or its first size when that is more.
//
// Not thread-safe: the tap calls everything with one lock held, push() and advance() on
// the sound server's thread, add(), remove() and collect() from its own. Only push() may
// allocate, a chunk at a time (a queue that grows): the server's thread neither waits on
// a large allocation nor fills one; advance() and finish() only free. While a hand-over's
// seam is not found, push() compares what the two monitors hold, within the widest margin
// of their placements, and nothing else.
//
// The mixer is defined in PulseTapMixer.cpp, its queues (Input) in PulseTapQueue.cpp, and
// where a new monitor takes over from an old one (replace(), handOver()) in PulseTapSeam.cpp.

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vorn::pulse {

class TapMixer {
 public:
  struct Limits {
    std::int64_t margin = 0;         // how far the sum lags the clock at first
    std::int64_t widestMargin = 0;   // how far the margin may grow
    std::int64_t longestWait = 0;    // the most the sum waits for a stream's late audio
    std::int64_t furthestAhead = 0;  // how far past the clock a stream's audio may lie
    std::int64_t serverKeeps = 0;    // how much of a held stream the server keeps
    std::int64_t mostQueued = 0;     // the most frames all queues may hold together
    std::int64_t chunk = 1;          // the frames a queue grows and shrinks by: a fragment at most
  };

  // One stream's audio that is not mixed yet, and where it goes. Made by add(), owned by
  // the mixer.
  class Input {
   public:
    std::int64_t queued() const { return size_; }
    // Removed, and everything it held mixed: collect() takes it out.
    bool finished() const { return ending_ && size_ == 0; }

   private:
    friend class TapMixer;
    // Holds `firstChunks` chunks of `chunkFrames` frames at first and grows to
    // `mostChunks`; allocates the first ones and its tables (throws std::bad_alloc).
    Input(int channels, std::int64_t chunkFrames, std::int64_t firstChunks, std::int64_t mostChunks);

    std::int64_t head() const { return next_ - size_; }  // the position of the first queued frame
    std::int64_t capacity() const { return held_ * chunk_; }
    std::int64_t tail() const { return (first_ + size_) % ringFrames(); }  // the ring index of the next frame
    // The frames the ring can take before it is full, memory aside: a chunk is reused once
    // all of it is mixed, so the part of the oldest chunk before its first frame does not count.
    std::int64_t spanRoom() const { return ringFrames() - (first_ % chunk_ + size_); }
    bool hasSpare() const { return !spare_.empty(); }
    // Whether appending a piece at the tail takes a chunk of memory: sound (anything but
    // exact zeros) does, where its chunk has none yet.
    bool needsChunk(bool sound) const;
    // A piece at the tail, within the tail's chunk: frames ≤ spanRoom(), a spare chunk
    // where needsChunk(sound); null samples: silence.
    void append(const float* samples, std::int64_t frames, bool sound);
    void discard(std::int64_t frames);                       // the oldest `frames` (≤ queued)
    // Up to the next chunk's start; how many of those frames carried sound.
    std::int64_t discardOldestChunk();
    // How many of the `frames` queued frames from the `from`th on carry sound.
    std::int64_t soundFrames(std::int64_t from, std::int64_t frames) const;
    // Moves the newest `frames` back by `back` over the frames before them, which go.
    // Every chunk they pass through needs memory: canPullBack() says whether the spare
    // chunks suffice.
    bool canPullBack(std::int64_t frames, std::int64_t back) const;
    void pullBack(std::int64_t frames, std::int64_t back);
    std::int64_t silentChunks(std::int64_t from, std::int64_t to) const;  // ring indexes, unwrapped
    // Calls `piece(const float* samples, std::int64_t frames)` for the `frames` queued
    // frames from the `from`th on, a chunk's part at a time, in order; null samples: a
    // chunk without memory, silence.
    template <class Piece>
    void eachPiece(std::int64_t from, std::int64_t frames, Piece&& piece) const;
    void addTo(float* mix, std::int64_t frames);             // adds and consumes the oldest `frames`
    // Adds the `frames` queued frames from the `from`th on, and keeps them.
    void addCopyTo(float* mix, std::int64_t from, std::int64_t frames) const;
    // One chunk more (at most a fragment's worth, no zero-filling); false when it cannot be had.
    bool grow();
    // Frees spare chunks down to room for `keptFrames` (a chunk more for the partly mixed
    // one), never below its first size; the frames freed.
    std::int64_t shrink(std::int64_t keptFrames);

    // The `k`th queued frame; null where its chunk has no memory (silence).
    const float* queuedFrame(std::int64_t k) const;
    // The index of its newest queued frame that carries sound; -1 when none does.
    std::int64_t newestSound() const;
    std::int64_t ringFrames() const { return static_cast<std::int64_t>(slots_.size()) * chunk_; }
    float* frame(std::int64_t index) { return slots_[static_cast<std::size_t>(index / chunk_)].get() + index % chunk_ * channels_; }
    void release(std::int64_t slot);  // a chunk none of whose frames is queued becomes spare
    void releaseIfEmpty();

    int channels_;
    std::int64_t chunk_;       // frames per chunk
    std::int64_t firstChunks_;  // what it holds at least
    // The ring of queued frames, ringFrames() long, in chunks: a chunk is in its slot while
    // any of its frames is queued, spare otherwise. Both tables are as long as the most it
    // may hold, from the start, so that moving chunks between them never allocates. A slot
    // whose queued frames are all exact zeros has no chunk (silent_): a silent stream,
    // which many applications keep open beside the one that plays, queues no memory while
    // the sum waits for another.
    std::vector<std::unique_ptr<float[]>> slots_;
    std::vector<std::uint8_t> silent_;
    std::vector<std::unique_ptr<float[]>> spare_;
    std::int64_t held_ = 0;   // chunks in slots_ and spare_
    std::int64_t first_ = 0;  // ring index of the oldest queued frame; a chunk's first when none is
    std::int64_t size_ = 0;

    // Where its first run can begin at the earliest: where it joined, less the first
    // margin; none while the clock has not begun.
    std::optional<std::int64_t> earliest_;
    bool placed_ = false;   // a run has begun: next_ and expected_ hold
    // The sum's position when it joined (for a monitor that took over, their seam): audio
    // before it is not the track's.
    std::int64_t joined_ = 0;
    bool open_ = false;     // none of the run is mixed yet: its beginning may still move earlier
    bool dry_ = false;      // the sum stopped waiting for it: its next audio begins a new run
    bool ending_ = false;   // removed: mixes what it holds and waits for nothing
    bool paused_ = false;   // the server says it does not play: the sum does not wait for it
    // The server says it has ended, or a new monitor took over from it: it delivers only
    // what it still owes.
    bool leaving_ = false;
    bool resuming_ = false; // it plays again: waited for from earliest_, its next audio a new run
    // It plays again while what it played before the cork is still owed: its audio goes
    // on in the old run up to endsAt_, then begins the new run (waited for from earliest_).
    bool pendingResume_ = false;
    // Where the sum still waits for its run's audio though it no longer plays (or the tap
    // stops): what it played before then, which a busy server may still hold.
    std::optional<std::int64_t> owed_;
    // It played at the stop without a run under way (it joined or plays again and has not
    // delivered): its next run owes what it played up to here.
    std::optional<std::int64_t> nextRunOwes_;
    std::optional<std::int64_t> endsAt_;  // where its run ended: nothing after it is that run's
    // It takes over from a monitor of the same stream that the server ended, whose audio
    // ended here: nothing before it is mixed again, and the gap up to its first run is
    // counted as dropped once that run is settled. Placed by the audio it shares with the
    // monitor before it (handOver()), it has no gap: until the sum reaches here, what it
    // delivers from before here is that monitor's already.
    std::optional<std::int64_t> continuesFrom_;
    // It plays from here, and the sum went on without it before any of it came: what does
    // not come of it is counted once it is known not to (its next run begins later, it
    // stops playing, or the sum stops waiting for it).
    std::optional<std::int64_t> unheardFrom_;
    // A new monitor of the same stream took over from it (handOver()) and their seam is not
    // found yet: it owes the stream's audio up to there, and the successor is not in the
    // sum. Each points at the other; the seam clears both.
    Input* successor_ = nullptr;
    Input* predecessor_ = nullptr;
    std::int64_t takenOverAt_ = 0;  // the present when it took over from predecessor_
    // Holes the server marked in a run whose place is not settled (open_, or a successor
    // before its seam): the stream's count of the first frame lost and the frames lost,
    // counted where they fall once it is. More than fit are counted where they lie now.
    struct Hole {
      std::int64_t count = 0;
      std::int64_t frames = 0;
    };
    std::array<Hole, 8> holes_{};
    std::size_t holeCount_ = 0;
    std::int64_t runStart_ = 0;  // the position of the run's first frame
    // Where the run may begin at the earliest: the end of the run before it, still queued;
    // none when the queue holds this run alone.
    std::optional<std::int64_t> runFloor_;
    // The present when the run's first buffer came, or its beginning last moved a chunk or
    // more earlier, and where it moved to: a burst still being handed over.
    std::int64_t runMoved_ = 0;
    std::int64_t runMark_ = 0;
    std::int64_t next_ = 0;      // the position of the next frame it delivers
    std::int64_t expected_ = 0;  // the stream's own count of that frame
  };

  TapMixer(int channels, Limits limits, std::int64_t pieceFrames);

  // A stream's queue, not in the sum yet; allocates (throws std::bad_alloc), and may be
  // made without the lock.
  std::unique_ptr<Input> makeInput() const;
  // Puts a stream into the sum, joining at the clock's present. Throws std::bad_alloc,
  // taking nothing, when its queue does not fit within what all queues may hold.
  Input* add(std::unique_ptr<Input> input);
  // The stream delivers nothing more: what it holds is still mixed, then it is finished().
  // What it still owed (leave(), a cork, the stop) is counted as dropped. A monitor of a
  // hand-over whose seam is not found yet leaves the other to carry the stream from where
  // the old one's audio ends (handOver()).
  void remove(Input* input);
  // `successor`, just added, is a new monitor of the stream `old` recorded, whose monitor
  // the server ended while the stream plays on: it continues where `old`'s audio ended
  // (the sum waits for it there), and `old` is removed.
  void replace(Input* old, Input* successor);
  // `successor`, just added, is a new monitor of the stream `old` records, and `old`
  // records on (the tap moves the stream to another connection); the successor's first
  // buffer, `frames` long, is about to be pushed at the clock's `present`. Both go on
  // delivering. Where their samples agree, the successor is moved onto old's timeline, and
  // the stream's audio is old's up to where old's has reached then, and the successor's
  // from there: old owes nothing more. Until then both owe(), the successor is not mixed,
  // and the sum waits for old's audio, whether old is held back, has not delivered yet, or
  // had gone dry, as for a stream that owes; but old of which nothing ever came, and that
  // the sum stopped waiting for, is taken over at once, by position. Where they share no
  // sound (see above), the
  // successor keeps its own placement from where old's audio ends, and what lies between
  // is counted as dropped. The caller removes old once it owes nothing, or once its
  // monitor has ended. Nothing is mixed twice. When old does not play (corked, or it
  // ended), this is replace().
  void handOver(Input* old, Input* successor, std::int64_t frames, std::int64_t present);
  // The server says the stream had ended by the clock's `present`: it still delivers what
  // it played before, which the sum waits for (owes()); then the caller removes it.
  void leave(Input* input, std::int64_t present);
  // Whether the server says the stream plays, as of the clock's `present`. A corked stream
  // hands over nothing and its count stands still meanwhile: the sum waits only for what
  // it played before the cork, by the rule of leave(), and what it hands over when it
  // plays again begins a new run, after what it owed, waited for as a joining stream's
  // first audio is. The present is the caller's, not the last the mixer was told: a
  // server that holds the tap's streams back holds its clock back too, and the news may
  // come after the stop.
  void setPlaying(Input* input, bool playing, std::int64_t present);
  // Whether the sum still waits for audio the stream played before it stopped playing.
  // Both monitors of a hand-over owe until their seam is found.
  bool owes(const Input* input) const {
    return input->owed_.has_value() || input->nextRunOwes_.has_value() || input->successor_ || input->predecessor_;
  }
  // Takes the finished inputs out, for the caller to free.
  std::vector<std::unique_ptr<Input>> collect();
  std::size_t inputCount() const { return inputs_.size(); }
  // The frames all queues have room for.
  std::int64_t queueCapacity() const { return queuedCapacity_; }

  // One buffer of a stream: `frames` interleaved frames, the first `position` in the
  // stream's own count, that reached the tap when the clock's count was `present`. Buffers
  // that come before the clock's first advance() are not part of the track.
  void push(Input* input, const float* samples, std::int64_t frames, std::int64_t position, std::int64_t present);

  // The clock's count is `present`: mixes what is due, handing it to `output(const float*
  // samples, std::int64_t frames, std::int64_t position)` in pieces of at most
  // `pieceFrames`, in order and without gaps. The sum begins at the first present less the
  // first margin.
  template <class Output>
  void advance(std::int64_t present, Output&& output) {
    if (!started_) start(present);
    present_ = std::max(present_, present);
    mixTo(dueTo(), output);
  }

  // The tap stops at the clock's `present`, the moment it was asked: the sum ends there.
  // Each stream that plays still owes what it played up to the stop, whether or not it
  // has delivered since it joined or played again, and whether or not the sum went on
  // without it, but for one of which nothing ever came that the sum stopped waiting for;
  // advance() goes on mixing as it comes, and stopped() says when the sum has reached the
  // stop.
  void stopAt(std::int64_t present);
  bool stopping() const { return stop_.has_value(); }
  // The sum has been mixed up to the stop: every stream delivered up to it, or the sum
  // waited for it as long as the server keeps a held stream.
  bool stopped() const { return stop_ && mixed_ >= *stop_; }

  // Mixes everything delivered, waiting for no stream, and counts what streams still owed
  // as dropped. After stopAt() the track ends at the stop. Otherwise it ends where the
  // clock ended, or where the last frame a stream delivered lies when its count puts that
  // a little past the clock (a run placed by the bounds of its first buffers can lie a few
  // milliseconds after a later buffer's).
  template <class Output>
  void finish(Output&& output) {
    if (!started_) return;
    for (const auto& input : inputs_) {
      if (input->successor_) seamByPosition(*input);
    }
    for (const auto& input : inputs_) forgo(*input);
    std::int64_t end = std::max(mixed_, present_);
    if (stop_) {
      end = std::max(mixed_, *stop_);
    } else {
      for (const auto& input : inputs_) {
        if (input->size_ > 0) end = std::max(end, std::min(input->next_, cutOf(*input)));
      }
    }
    mixTo(end, output);
  }

  // Adds to `mix` what the queues hold for the `frames` frames from `position` on (at or after
  // mixed()), taking nothing: the audio the streams have delivered there, in the sum's place,
  // but for a monitor that is not the track's yet (a hand-over whose seam is not found) and
  // audio past a stream's end or the stop. `mix` holds `frames` interleaved frames.
  void peek(std::int64_t position, std::int64_t frames, float* mix) const;
  // The position the sum has been mixed up to.
  std::int64_t mixed() const { return mixed_; }
  // Where the tap stopped (stopAt()); none before.
  std::optional<std::int64_t> stopsAt() const { return stop_; }

  int channels() const { return channels_; }
  // Whether the clock has begun (the first advance()).
  bool started() const { return started_; }
  std::int64_t margin() const { return margin_; }
  // The frames of audio left out so far (their count in any one stream's frames). A frame
  // that came and was exact silence is not counted: the track holds that silence anyway.
  // One that never came is, whatever it may have held.
  std::int64_t droppedFrames() const { return droppedFrames_; }

 private:
  void start(std::int64_t present);
  // push() for the input's run as it stands: the buffer continues it or begins a new one.
  void pushRun(Input& input, const float* samples, std::int64_t frames, std::int64_t position, std::int64_t present);
  // The position the sum may be mixed up to now.
  std::int64_t dueTo();
  // Queues frames (null: silence) after what the input holds, growing its queue as far
  // as it may; when they still do not fit, the oldest make room.
  void enqueue(Input& input, const float* samples, std::int64_t frames);
  // Stops waiting for what the input still owes, counting it as dropped.
  void forgo(Input& input);
  // What the input played from where the sum went on without it up to `to` never came:
  // counted as dropped, and not again should it come after all.
  void countUnheard(Input& input, std::int64_t to);
  // The input's run ends at `present` (a cork or its end): what it played up to then, less
  // the first margin, is owed.
  void endRun(Input& input, std::int64_t present);
  // It plays again: its next audio begins a new run, waited for from earliest_.
  void beginResume(Input& input);
  // Where the sum waits for the input's next audio.
  std::int64_t awaitedAt(const Input& input) const;
  // Where the input's audio stops being the track's: the stop, or where its run ended.
  std::int64_t cutOf(const Input& input) const;
  // Whether the sum waits for the input's audio at all.
  bool waitsFor(const Input& input) const;
  // The seam between `old` and its successor (handOver()): found by their common audio
  // (seamByContent()), or by position where they can share none (seamByPosition()).
  void findSeam(Input& old);
  // The shift that puts the successor's queued audio on the same samples of old's, the
  // nearest its own placement: none while they share too little sound to be sure, or a
  // nearer shift may still agree.
  std::optional<std::int64_t> commonShift(const Input& old, const Input& successor) const;
  // Shifted by `shift`, the frames of sound the successor's queued audio shares with old's
  // over all they both hold; -1 where a frame of it differs.
  std::int64_t soundInCommon(const Input& old, const Input& successor, std::int64_t shift) const;
  // Whether both hold only silence where their positions overlap, over enough frames.
  bool silentOverlap(const Input& old, const Input& successor) const;
  // The successor moves by `shift` onto old's timeline and takes over where old's audio has reached.
  void seamByContent(Input& old, std::int64_t shift);
  // The successor keeps its own placement and takes over where old's audio ends.
  void seamByPosition(Input& old);
  // Old's audio is the track's up to `seam`, the successor's from there.
  void settleSeam(Input& old, std::int64_t seam);
  // The input's `frames` at `position` were lost by the server: counted where they lie in the track.
  void countHole(Input& input, std::int64_t position, std::int64_t frames);
  // Counts the holes kept while its run's place was not settled, where they lie now.
  void countHoles(Input& input);
  // Drops the input's queued frames that lie before `position`, counting all of them, or
  // only those that lie after where it joined.
  enum class Counting { all, sinceJoining };
  void dropBefore(Input& input, std::int64_t position, Counting counting);
  void mixPiece(std::int64_t position, std::int64_t frames);
  void settle();

  template <class Output>
  void mixTo(std::int64_t end, Output& output) {
    while (mixed_ < end) {
      const std::int64_t piece = std::min(end - mixed_, pieceFrames_);
      mixPiece(mixed_, piece);
      output(static_cast<const float*>(mix_.data()), piece, mixed_);
      mixed_ += piece;
    }
    settle();
  }

  int channels_;
  Limits limits_;
  std::int64_t pieceFrames_;
  std::int64_t margin_;
  bool started_ = false;
  std::int64_t present_ = 0;  // the clock's count at the latest call
  std::int64_t mixed_ = 0;  // the position the sum has been mixed up to
  std::int64_t droppedFrames_ = 0;
  std::optional<std::int64_t> stop_;  // where the tap stopped
  std::int64_t queuedCapacity_ = 0;   // the frames all queues have room for
  std::vector<std::unique_ptr<Input>> inputs_;
  std::vector<float> mix_;
};

}  // namespace vorn::pulse
