/*
 * Tests the channel made by make_channel, where a Sender can be copied and the single receiver
 * sees the channel close once the last sender is destroyed. recv blocks and returns nullopt only
 * when the queue is drained and the channel is closed. try_recv and recv_until tell `empty` (a
 * sender still lives) apart from `closed`. A send after the receiver is gone fails and destroys
 * its item. With several senders on threads, each sender's items keep their order.
 */
#include "runtime/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace velnor::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderThenClosesWhenLastSenderGoes) {
    auto [sender, receiver] = make_channel<std::string>();
    {
        // A copy destroyed at the block's end; the channel stays open because `sender` still
        // lives.
        Sender<std::string> second = sender;
        EXPECT_TRUE(sender.send("a"));
        EXPECT_TRUE(second.send("b"));
    }
    EXPECT_EQ(receiver.try_recv().value(), "a");
    // One remaining sender is enough for sends to succeed after a copy is gone.
    EXPECT_TRUE(sender.send("c"));
    { auto gone = std::move(sender); }

    // Items sent before the close still come out first.
    EXPECT_EQ(receiver.recv(), std::optional<std::string>("b"));
    EXPECT_EQ(receiver.recv(), std::optional<std::string>("c"));
    // nullopt only after "b" and "c" are drained and no sender is left.
    EXPECT_EQ(receiver.recv(), std::nullopt);
    // The same situation seen without blocking is reported as `closed`, not `empty`.
    EXPECT_EQ(receiver.try_recv().error(), TryRecvError::closed);
}

TEST(Channel, SendAfterReceiverIsGoneFailsAndDropsTheItem) {
    auto item = std::make_shared<int>(7);
    // The weak_ptr expires only when no shared_ptr to the item remains, including any the channel
    // holds.
    std::weak_ptr<int> watch = item;
    auto [sender, receiver] = make_channel<std::shared_ptr<int>>();
    ASSERT_TRUE(sender.send(item));
    { auto gone = std::move(receiver); }
    // Queued items went with the receiver.
    item.reset();
    // The test dropped its own reference, so expiry proves the queued copy was destroyed with the
    // receiver.
    EXPECT_TRUE(watch.expired());

    auto late = std::make_shared<int>(8);
    watch = late;
    // send returns false, and the moved-in item is not kept anywhere, so `watch` expires.
    EXPECT_FALSE(sender.send(std::move(late)));
    EXPECT_TRUE(watch.expired());
}

TEST(Channel, EmptyWhileASenderLivesAndWaitsUntilDeadline) {
    auto [sender, receiver] = make_channel<int>();
    EXPECT_EQ(receiver.try_recv().error(), TryRecvError::empty);
    const auto before = std::chrono::steady_clock::now();
    // A live sender makes the timeout `empty`, and the call waits at least until the deadline.
    EXPECT_EQ(receiver.recv_until(before + 50ms).error(), TryRecvError::empty);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 50ms);
}

TEST(Channel, ManySendersOnThreadsKeepEachSendersOrder) {
    constexpr int kThreads = 4;
    constexpr int kItems = 2000;
    auto [sender, receiver] = make_channel<std::pair<int, int>>();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread captures its own copy of the sender, so the channel closes only after every
        // thread's lambda is gone.
        threads.emplace_back([t, tx = sender] {
            for (int i = 0; i < kItems; ++i) tx.send({t, i});
        });
    }
    { auto gone = std::move(sender); }

    // next[t] is the index expected next from thread t; items of different threads may interleave.
    std::vector<int> next(kThreads, 0);
    int received = 0;
    // Ends when all four thread copies and the moved-out original are destroyed.
    while (auto item = receiver.recv()) {
        EXPECT_EQ(item->second, next[item->first]++);
        ++received;
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(received, kThreads * kItems);
}

TEST(Channel, BlockedReceiverWakesOnSendAndOnClose) {
    auto [sender, receiver] = make_channel<int>();
    // The thread owns the only sender, so its end closes the channel.
    std::thread producer([tx = std::move(sender)] {
        std::this_thread::sleep_for(20ms);
        tx.send(1);
    });
    // Blocks about 20ms until the send arrives.
    EXPECT_EQ(receiver.recv(), std::optional<int>(1));
    // Blocks again until the producer's lambda, and with it the last sender, is destroyed.
    EXPECT_EQ(receiver.recv(), std::nullopt);
    producer.join();
}

}  // namespace
}  // namespace velnor::runtime
