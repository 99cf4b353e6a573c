/*
 * Tests the stream that carries values from producers to one consumer, and the broadcast that
 * feeds several such streams. A producer yields through a continuation and the consumer takes
 * values with next, which gives nullopt once the stream has ended. A stream can end in three ways:
 * the producer finishes, the consumer goes away, or the consumer's stop token is triggered.
 * Finishing still delivers buffered values, while cancellation discards them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "Infra/Concurrency/AsyncBroadcast.hpp"
#include "Infra/Concurrency/AsyncStream.hpp"
#include "Infra/Concurrency/Task.hpp"

namespace vorn {
namespace {

// Blocks in next until the stream ends, so callers must finish or cancel the stream or this does
// not return.
template <class T>
std::vector<T> collect(AsyncStream<T>& stream) {
  std::vector<T> values;
  while (auto value = stream.next()) values.push_back(*value);
  return values;
}

TEST(AsyncStreamTest, FinishDeliversWhatWasBufferedThenEnds) {
  auto [stream, continuation] = AsyncStream<int>::make();
  int terminations = 0;
  continuation.onTermination([&] { ++terminations; });
  EXPECT_TRUE(continuation.yield(1));
  EXPECT_TRUE(continuation.yield(2));
  continuation.finish();
  // A second finish has no effect: the termination callback is still counted once below.
  continuation.finish();
  EXPECT_FALSE(continuation.yield(3));
  EXPECT_EQ(collect(stream), (std::vector<int>{1, 2}));
  // Asking again after the end gives nullopt again and does not block.
  EXPECT_EQ(stream.next(), std::nullopt);
  EXPECT_EQ(terminations, 1);
}

TEST(AsyncStreamTest, AFinishedStreamEndsAtTheFirstRequest) {
  auto stream = AsyncStream<int>::finished();
  EXPECT_EQ(stream.next(), std::nullopt);
}

TEST(AsyncStreamTest, BufferingNewestDropsTheOldestValues) {
  auto [stream, continuation] = AsyncStream<int>::make(StreamBuffering::newest(2));
  // With room for two, 3 pushes out 1, 4 pushes out 2 and 5 pushes out 3, which leaves 4 and 5.
  for (int i = 1; i <= 5; ++i) continuation.yield(i);
  continuation.finish();
  EXPECT_EQ(collect(stream), (std::vector<int>{4, 5}));
}

TEST(AsyncStreamTest, DroppingTheConsumerTerminatesTheProducer) {
  auto pair = AsyncStream<int>::make();
  auto continuation = pair.continuation;
  bool terminated = false;
  continuation.onTermination([&] { terminated = true; });
  { auto stream = std::move(pair.stream); }
  // The stream was moved into the inner scope and destroyed at its end, and the callback must have
  // run by then.
  EXPECT_TRUE(terminated);
  EXPECT_FALSE(continuation.yield(1));
  EXPECT_TRUE(continuation.isTerminated());
  // A callback set after termination runs at once.
  bool late = false;
  continuation.onTermination([&] { late = true; });
  EXPECT_TRUE(late);
}

TEST(AsyncStreamTest, ValuesFromManyProducerThreadsAllArriveInEachProducersOrder) {
  auto [stream, continuation] = AsyncStream<int>::make();
  constexpr int kPerProducer = 1000;
  {
    // The jthreads join when this scope closes, so all yields are done before finish is called.
    // Finishing earlier would make later yields fail and the count fall short.
    std::vector<std::jthread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) continuation.yield(p * kPerProducer + i);
      });
    }
  }
  continuation.finish();
  // Starts below 0, the smallest value sent, so the first value of producer 0 also counts as an
  // increase.
  std::vector<int> last(4, -1);
  int count = 0;
  while (auto value = stream.next()) {
    // Each producer owns a block of 1000 numbers, so 2345 came from producer 2 as its value 345.
    int producer = *value / kPerProducer;
    EXPECT_GT(*value, last[producer]);
    last[producer] = *value;
    ++count;
  }
  EXPECT_EQ(count, 4 * kPerProducer);
}

TEST(AsyncStreamTest, CancellationEndsIterationAtOnceAndTerminatesTheStream) {
  auto [stream, continuation] = AsyncStream<int>::make();
  bool terminated = false;
  continuation.onTermination([&] { terminated = true; });
  std::stop_source stop;
  // next takes no token; it finds the one bound to the current thread by this object.
  ScopedStopToken bound(stop.get_token());
  continuation.yield(1);
  continuation.yield(2);
  EXPECT_EQ(stream.next(), 1);
  stop.request_stop();
  EXPECT_EQ(stream.next(), std::nullopt);  // cancellation wins over the buffered 2
  EXPECT_TRUE(terminated);
  EXPECT_FALSE(continuation.yield(3));
}

TEST(AsyncStreamTest, CancellingAConsumerBlockedOnAnEmptyStreamWakesIt) {
  auto pair = AsyncStream<int>::make();
  auto continuation = pair.continuation;
  // The stream moves into the task, while the continuation stays outside to observe the end.
  // Whether cancel arrives before or during the wait, the result is an empty list.
  Task<std::vector<int>> consumer([stream = std::move(pair.stream)]() mutable { return collect(stream); });
  consumer.cancel();
  EXPECT_TRUE(consumer.value().empty());
  EXPECT_TRUE(continuation.isTerminated());
}

// The early subscriber gets 1 and 2, the late one only 2, as past values are not replayed.
// Subscribing after finish gives a stream that has already ended.
TEST(AsyncBroadcastTest, EverySubscriberGetsEveryLaterValue) {
  AsyncBroadcast<int> broadcast;
  auto early = broadcast.subscribe();
  broadcast.yield(1);
  auto late = broadcast.subscribe();
  broadcast.yield(2);
  EXPECT_EQ(broadcast.subscriberCount(), 2u);
  broadcast.finish();
  EXPECT_EQ(collect(early), (std::vector<int>{1, 2}));
  EXPECT_EQ(collect(late), (std::vector<int>{2}));
  auto afterFinish = broadcast.subscribe();
  EXPECT_EQ(afterFinish.next(), std::nullopt);
}

// The count drops as soon as the stream is destroyed, without waiting for the next yield.
TEST(AsyncBroadcastTest, ASubscriberThatLeavesIsForgotten) {
  AsyncBroadcast<int> broadcast;
  auto staying = broadcast.subscribe();
  { auto leaving = broadcast.subscribe(); }
  EXPECT_EQ(broadcast.subscriberCount(), 1u);
  broadcast.yield(3);
  broadcast.finish();
  EXPECT_EQ(collect(staying), (std::vector<int>{3}));
}

}  // namespace
}  // namespace vorn
