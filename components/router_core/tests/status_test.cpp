// The status cell, the one-shot replies and the bounded command channel, without a router.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <lorq/router/core.hpp>

#include "command_channel.hpp"

namespace lorq::router {
namespace {

using namespace std::chrono_literals;

// Narrows an enumerator to the std::uint8_t form that the status calls take and the snapshots are
// compared in; a value above 255 would be cut to its low eight bits.
std::uint8_t byte(auto value) { return static_cast<std::uint8_t>(value); }

TEST(StatusCell, StoppedDropsTheTextAndKeepsTheEarlierFailure) {
  RouterCoreStatus cell;
  // The failure goes in first, so that the stop below has an earlier stage, code and failure it
  // could overwrite.
  set_router_core_status(cell, RouterCoreState::kFailed, std::nullopt, false, byte(RouterStartStage::kProcessLaunch),
                         byte(contract::ErrorCode::kRouterStartFailed), byte(RouterFailureCode::kListenFailed));
  // The text and the true flag are passed on purpose: kStopped overrides both, giving no address
  // and not ready. With kNoStage, the 0 and kNoFailure beside it leave the recorded failure in
  // place, so a reader can still see why the router went down.
  set_router_core_status(cell, RouterCoreState::kStopped, std::string("127.0.0.1:1"), true, kNoStage, 0, kNoFailure);
  const auto snapshot = snapshot_router_core_status(cell);
  EXPECT_EQ(snapshot.state, byte(RouterCoreState::kStopped));
  EXPECT_EQ(snapshot.local_addr_text, std::nullopt);
  EXPECT_FALSE(snapshot.ready);
  EXPECT_EQ(snapshot.stage, byte(RouterStartStage::kProcessLaunch));
  EXPECT_EQ(snapshot.code, byte(contract::ErrorCode::kRouterStartFailed));
  EXPECT_EQ(snapshot.failure, byte(RouterFailureCode::kListenFailed));
}

// Unlike kStopped above, kStarting does reset the stage and the failure when it comes with
// kNoStage, so an old failure is not shown against a new start.
TEST(StatusCell, StartingClearsStageAndFailureButNotTheCode) {
  RouterCoreStatus cell;
  set_router_core_status(cell, RouterCoreState::kStopped, std::nullopt, false, byte(RouterStartStage::kProcessInspect),
                         byte(contract::ErrorCode::kOperationTimeout), byte(RouterFailureCode::kShutdownFailed));
  set_router_core_status(cell, RouterCoreState::kStarting, std::nullopt, false, kNoStage, 0, kNoFailure);
  auto snapshot = snapshot_router_core_status(cell);
  EXPECT_EQ(snapshot.stage, kNoStage);
  EXPECT_EQ(snapshot.code, 0);  // reported as 0 while no stage is set
  EXPECT_EQ(snapshot.failure, kNoFailure);
  // Read from the cell itself, because the snapshot hides the code: the timeout is still stored,
  // and the 0 passed with kStarting did not replace it.
  EXPECT_EQ(cell.code, byte(contract::ErrorCode::kOperationTimeout));

  // The same kind of text and flag that kStopped discards are kept for kRunning.
  set_router_core_status(cell, RouterCoreState::kRunning, std::string("127.0.0.1:19099"), true, kNoStage, 0,
                         kNoFailure);
  snapshot = snapshot_router_core_status(cell);
  EXPECT_EQ(snapshot.state, byte(RouterCoreState::kRunning));
  EXPECT_EQ(snapshot.local_addr_text, "127.0.0.1:19099");
  EXPECT_TRUE(snapshot.ready);
}

TEST(StatusCell, SnapshotCopiesTheCounters) {
  RouterCoreStatus cell;
  // The two values differ, so a snapshot that mixed up the counters would fail.
  cell.in_flight = 3;
  cell.peak = 7;
  const auto snapshot = snapshot_router_core_status(cell);
  EXPECT_EQ(snapshot.in_flight, 3u);
  EXPECT_EQ(snapshot.peak, 7u);
}

TEST(ReplyChannel, DeliversOnceOrReportsWhyNot) {
  {
    // The reply is sent before anyone waits: the channel holds it, and a wait without a deadline
    // returns it.
    auto [sender, receiver] = make_reply_channel<std::string>();
    sender.send(std::string("127.0.0.1:1"));
    EXPECT_EQ(receiver.wait(std::nullopt), std::string("127.0.0.1:1"));
  }
  {
    auto [sender, receiver] = make_reply_channel<void>();
    { auto dropped = std::move(sender); }
    // The sender was moved into an inner scope and destroyed there without sending. That has to
    // wake the receiver with unavailable, as this wait has no deadline and would otherwise hang.
    EXPECT_EQ(receiver.wait(std::nullopt), std::unexpected(RouterCoreError::unavailable()));
  }
  {
    auto [sender, receiver] = make_reply_channel<void>();
    // Here the sender is still alive, so the deadline ends the wait and the error is timed_out,
    // not unavailable.
    EXPECT_EQ(receiver.wait(std::chrono::steady_clock::now() + 10ms), std::unexpected(RouterCoreError::timed_out()));
    // A late reply is not lost for a second wait, and sending after the receiver is gone is harmless.
    sender.send({});
    EXPECT_TRUE(receiver.wait(std::nullopt).has_value());
  }
  {
    auto [sender, receiver] = make_reply_channel<std::string>();
    std::optional<std::expected<std::string, RouterCoreError>> seen;
    // The callback writes to seen by reference, so seen has to outlive the delivery. Registering
    // it before a reply exists must not run it, which the next check confirms.
    receiver.on_ready([&](std::expected<std::string, RouterCoreError> reply) { seen = std::move(reply); });
    EXPECT_FALSE(seen.has_value());
    // The reply comes from another thread. The join orders that thread's work before the read of
    // seen below, and nothing else has to be run for the callback to have happened.
    std::thread([s = std::move(sender)]() mutable {
      s.send(std::unexpected(RouterCoreError::already_running()));
    }).join();
    EXPECT_EQ(seen, std::unexpected(RouterCoreError::already_running()));
  }
}

// A Stop whose reply is left at its default, for tests that care about the queue and not about the
// answer.
RouterCommand stop_command() { return RouterCommand{RouterCommand::Stop{}}; }

// A requested capacity of 0 is raised to 1. With no room at all, the first send, which has no
// deadline, could not finish.
TEST(CommandChannel, CapacityZeroHoldsOneCommand) {
  auto channel = std::make_shared<RouterCommandChannel>(0);
  EXPECT_EQ(channel->capacity(), 1u);
  RouterCommandSender sender(channel);
  EXPECT_TRUE(sender.send(stop_command(), std::nullopt).has_value());
  // The one slot is taken, so this send waits out its 10 ms and fails. Receiving a command frees
  // the slot, and the same send then succeeds.
  EXPECT_EQ(sender.send(stop_command(), std::chrono::steady_clock::now() + 10ms),
            std::unexpected(RouterCoreError::timed_out()));
  EXPECT_TRUE(channel->try_receive().has_value());
  EXPECT_TRUE(sender.send(stop_command(), std::chrono::steady_clock::now() + 10ms).has_value());
}

TEST(CommandChannel, AFullChannelTakesTheCommandOnceThereIsRoom) {
  auto channel = std::make_shared<RouterCommandChannel>(1);
  RouterCommandSender sender(channel);
  ASSERT_TRUE(sender.send(stop_command(), std::nullopt).has_value());
  // The delay makes it likely that the send below finds the channel full and has to wait for room;
  // the test also holds if the receive comes first.
  std::thread receiver([&] {
    std::this_thread::sleep_for(20ms);
    channel->try_receive();
  });
  // An EXPECT, not an ASSERT: returning early would destroy a thread that has not been joined,
  // which terminates the process.
  EXPECT_TRUE(sender.send(stop_command(), std::chrono::steady_clock::now() + 5s).has_value());
  receiver.join();
}

TEST(CommandChannel, ClosedReceiverDropsQueuedCommandsAndRefusesSends) {
  auto channel = std::make_shared<RouterCommandChannel>(8);
  RouterCommandSender sender(channel);
  auto [reply, receiver] = make_reply_channel<void>();
  // The queued command owns the sending half of the reply, so destroying the command is what
  // answers the waiter.
  ASSERT_TRUE(sender.send(RouterCommand{RouterCommand::Stop{std::move(reply)}}, std::nullopt).has_value());
  channel->close_receiver();
  EXPECT_EQ(receiver.wait(std::nullopt), std::unexpected(RouterCoreError::unavailable()));
  // The queue of 8 has room, so this refusal comes from the closed receiver and not from a full
  // channel.
  EXPECT_EQ(sender.send(stop_command(), std::nullopt), std::unexpected(RouterCoreError::unavailable()));
}

TEST(CommandChannel, TheLastSenderClosesTheSendingSide) {
  auto channel = std::make_shared<RouterCommandChannel>(8);
  int notified = 0;
  channel->set_notifier([&] { ++notified; });
  // Held in an optional so that the first sender can be dropped in the middle of the test. Its
  // copy counts as a sender of its own, so the sending side stays open after the reset.
  std::optional<RouterCommandSender> first(std::in_place, channel);
  auto second = *first;
  first.reset();
  EXPECT_FALSE(channel->senders_gone());
  ASSERT_TRUE(second.send(stop_command(), std::nullopt).has_value());
  // Assigning an empty sender releases the last one that refers to the channel.
  second = RouterCommandSender();
  EXPECT_TRUE(channel->senders_gone());
  // Dropping the first sender added nothing to the count, because the second was still there.
  EXPECT_EQ(notified, 2);  // the command, then the last sender leaving
  // Queued commands are still received after the senders are gone.
  EXPECT_TRUE(channel->try_receive().has_value());
}

TEST(Handle, WithoutASenderEveryCommandIsUnavailable) {
  // A default handle holds no sender; both calls must report that as an error and not wait for a
  // reply.
  RouterCoreHandle handle;
  EXPECT_EQ(send_router_command(handle, stop_command()), std::unexpected(RouterCoreError::unavailable()));
  EXPECT_EQ(request_router_start(handle), std::unexpected(RouterCoreError::unavailable()));
}

TEST(Texts, NameEveryCode) {
  // Each expected text is the enumerator's name without its k, in lower case with underscores.
  EXPECT_EQ(router_failure_code_text(RouterFailureCode::kArgumentsInvalid), "arguments_invalid");
  EXPECT_EQ(router_failure_code_text(RouterFailureCode::kUpstreamProbeFailed), "upstream_probe_failed");
  EXPECT_EQ(router_failure_code_text(RouterFailureCode::kRouterFailure), "router_failure");
  EXPECT_EQ(router_start_stage_text(RouterStartStage::kProcessInspect), "process_inspect");
  EXPECT_EQ(router_start_stage_text(RouterStartStage::kProcessExit), "process_exit");
}

}  // namespace
}  // namespace lorq::router
