// The channels between a cache's owner and its worker.
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "os/channel.hpp"

using namespace kolvatine;

// Two senders feed one queue in send order. Dropping one sender leaves the channel open, so an
// empty queue answers Empty until the last sender is gone, and then Disconnected.
TEST(OsChannel, DeliversInOrderAndEndsWhenEverySenderIsGone) {
  auto [tx, rx] = make_channel<int>();
  Sender<int> second = tx;
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(second.send(2));
  tx.reset();
  std::optional<int> got;
  EXPECT_EQ(rx.try_recv(got), TryRecv::Value);
  EXPECT_EQ(got, 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.try_recv(got), TryRecv::Empty);
  second.reset();
  EXPECT_EQ(rx.try_recv(got), TryRecv::Disconnected);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(OsChannel, SendersLearnTheReceiverIsGone) {
  auto [tx, rx] = make_channel<std::vector<int>>();
  EXPECT_TRUE(tx.send({1, 2}));
  // Once the receiver is reset, a send answers false instead of queuing.
  rx.reset();
  EXPECT_FALSE(tx.send({3}));
}

// Each value packs the producer's index into the high 32 bits and its sequence number into the low
// bits. Ordering is then checked per producer, while the producers interleave freely.
TEST(OsChannel, ManyProducersOneConsumer) {
  auto [tx, rx] = make_channel<std::uint64_t>();
  constexpr int kThreads = 4;
  constexpr std::uint64_t kEach = 20000;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([sender = tx, t]() {
      for (std::uint64_t i = 0; i < kEach; ++i) sender.send(static_cast<std::uint64_t>(t) << 32 | i);
    });
  }
  // The owner's sender is dropped so that recv ends only when each producer's captured copy is
  // gone too.
  tx.reset();
  std::vector<std::uint64_t> next(kThreads, 0);
  std::uint64_t total = 0;
  while (auto v = rx.recv()) {
    const auto t = *v >> 32;
    ASSERT_EQ(*v & 0xffffffff, next[t]) << "values of one sender arrive in order";
    ++next[t];
    ++total;
  }
  for (auto& p : producers) p.join();
  EXPECT_EQ(total, kThreads * kEach);
}
