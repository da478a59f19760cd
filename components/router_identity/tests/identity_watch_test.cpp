#include <lorq/identity/identity_watch.hpp>

#include <poll.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <lorq/test_support/faulty_file_ops.hpp>

#include "identity_fixture.hpp"

namespace lorq::identity {
namespace {

using testing::kNow;
using testsupport::kDay;

class Watch : public testing::StoreFixture {
 protected:
  ActiveIdentity put_active(std::uint64_t generation = 3, std::int64_t not_after = kNow + 20 * kDay) {
    State state = empty_state();
    state.generation = generation;
    state.active = make_active(not_after);
    put_state(state);
    return *state.active;
  }
  static ActiveIdentitySummary summary_of(const ActiveIdentity& active, std::uint64_t generation,
                                          bool rejection_mark = false) {
    return {generation, active.certificate.serial, rejection_mark};
  }
  // Loads through the watch and wipes the copy of the key.
  void load(IdentityWatch& watch, std::int64_t now = kNow) {
    auto loaded = watch.load(now);
    ASSERT_TRUE(loaded.has_value());
    if (*loaded) wipe_secrets((*loaded)->active);
  }
};

TEST_F(Watch, UnchangedIdentityIsKnownWithoutTheStoreWithinItsTimeRules) {
  const auto active = put_active();
  IdentityWatch watch(*store_);
  ASSERT_TRUE(watch.active());
  EXPECT_EQ(watch.current(kNow), std::nullopt);
  load(watch);
  EXPECT_EQ(watch.store_loads(), 1u);

  const std::optional<ActiveIdentitySummary> expected = summary_of(active, 3);
  for (std::int64_t at : {kNow, kNow + 1, kNow + 5 * kDay, kNow + 20 * kDay - 1}) {
    EXPECT_EQ(watch.current(at), expected) << at;
  }
  // Other users of the store (they all open and close the lock file) change nothing.
  ASSERT_TRUE(read_identity_state(*store_).has_value());
  ASSERT_TRUE(record_certificate_rejection(*store_, 3, active.certificate.serial, false).has_value());
  EXPECT_EQ(watch.current(kNow), expected);

  // Expired, or a time before the load's check: the store answers.
  EXPECT_EQ(watch.current(kNow + 20 * kDay), std::nullopt);
  EXPECT_EQ(watch.current(kNow - 1), std::nullopt);
  // A mode changed by someone else goes unreported, and is seen (and put back) by the load
  // that follows once an answer has been kept for its longest time.
  ASSERT_EQ(::chmod(store_->state_path().c_str(), 0644), 0);
  EXPECT_EQ(watch.current(kNow), expected);
  clock_.advance(kIdentityWatchMaxAge);
  EXPECT_EQ(watch.current(kNow), std::nullopt);
  load(watch);
  EXPECT_EQ(watch.current(kNow), expected);
  EXPECT_EQ(watch.store_loads(), 2u);
  struct stat st {};
  ASSERT_EQ(::stat(store_->state_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Every change of the State (and of what the load checks) makes the next request load
// from the store, which then sees the new identity.
TEST_F(Watch, ChangesInTheFolderSendTheNextQueryToTheStore) {
  struct Case {
    const char* name;
    std::function<void(const ActiveIdentity&)> change;
    // What the store answers afterwards: the summary, or none when no identity is active.
    std::function<std::optional<ActiveIdentitySummary>(const ActiveIdentity&)> after;
  };
  using Answer = std::optional<ActiveIdentitySummary>;
  ActiveIdentity renewed;
  const std::vector<Case> cases = {
      {"renewal: new serial and generation", [&](const ActiveIdentity&) { renewed = put_active(4); },
       [&](const ActiveIdentity&) -> Answer { return summary_of(renewed, 4); }},
      {"sign-out", [&](const ActiveIdentity&) { ASSERT_TRUE(disconnect_identity(*store_).has_value()); },
       [](const ActiveIdentity&) -> Answer { return std::nullopt; }},
      {"the relay's rejection recorded",
       [&](const ActiveIdentity& a) {
         ASSERT_TRUE(record_certificate_rejection(*store_, 3, a.certificate.serial, true).has_value());
       },
       [](const ActiveIdentity& a) -> Answer { return summary_of(a, 3, true); }},
      {"the same bytes in a new file",
       [&](const ActiveIdentity&) {
         auto bytes = platform::read_private_file(store_->state_path(), kMaxStateBytes);
         ASSERT_TRUE(bytes && *bytes);
         put_bytes(std::string((*bytes)->view()));
       },
       [](const ActiveIdentity& a) -> Answer { return summary_of(a, 3); }},
      {"written in place", [&](const ActiveIdentity&) { std::ofstream(store_->state_path(), std::ios::app) << ' '; },
       [](const ActiveIdentity& a) -> Answer { return summary_of(a, 3); }},
      {"removed", [&](const ActiveIdentity&) { std::filesystem::remove(store_->state_path()); },
       [](const ActiveIdentity&) -> Answer { return std::nullopt; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto active = put_active();
    IdentityWatch watch(*store_);
    load(watch);
    ASSERT_EQ(watch.current(kNow), std::optional<ActiveIdentitySummary>(summary_of(active, 3)));
    c.change(active);
    EXPECT_EQ(watch.current(kNow), std::nullopt);
    const std::uint64_t loads = watch.store_loads();
    load(watch);
    EXPECT_EQ(watch.store_loads(), loads + 1);
    EXPECT_EQ(watch.current(kNow), std::optional<Answer>(std::in_place, c.after(active)));
  }
}

// With an event loop that waits on the queue (the router's reactor), queries read no events:
// a change counts once the loop has seen the descriptor turn readable and taken its events,
// and what came before the loop began to wait counts at once.
TEST_F(Watch, ADrivenWatchSeesAChangeWhenItsLoopTakesTheEvents) {
  const auto active = put_active();
  IdentityWatch watch(*store_);
  const int queue = watch.event_descriptor();
  ASSERT_GE(queue, 0);
  const auto readable = [&] {
    pollfd wait{.fd = queue, .events = POLLIN, .revents = 0};
    return ::poll(&wait, 1, 0) == 1;
  };
  load(watch);
  const std::optional<std::optional<ActiveIdentitySummary>> before(std::in_place, summary_of(active, 3));
  ASSERT_EQ(watch.current(kNow), before);

  // Queued before the loop waits: taken when it begins.
  ASSERT_TRUE(disconnect_identity(*store_).has_value());
  watch.set_driven(true);
  EXPECT_FALSE(readable());
  EXPECT_EQ(watch.current(kNow), std::nullopt);
  load(watch);
  const std::optional<std::optional<ActiveIdentitySummary>> none(std::in_place);
  ASSERT_EQ(watch.current(kNow), none);

  const auto renewed = put_active(4);
  EXPECT_TRUE(readable());
  EXPECT_EQ(watch.current(kNow), none) << "a query read the queue itself";
  watch.take_events();
  EXPECT_FALSE(readable());
  EXPECT_EQ(watch.current(kNow), std::nullopt);
  load(watch);
  EXPECT_EQ(watch.current(kNow), (std::optional<std::optional<ActiveIdentitySummary>>(summary_of(renewed, 4))));

  // The loop stopped waiting: queries read the queue again.
  watch.set_driven(false);
  std::filesystem::remove(store_->state_path());
  EXPECT_EQ(watch.current(kNow), std::nullopt);
}

TEST_F(Watch, NoIdentityIsKnownUntilOneArrives) {
  IdentityWatch watch(*store_);
  load(watch);
  const std::optional<std::optional<ActiveIdentitySummary>> none(std::in_place);
  EXPECT_EQ(watch.current(kNow), none);
  EXPECT_EQ(watch.current(kNow + 400 * kDay), none);
  put_active();
  EXPECT_EQ(watch.current(kNow), std::nullopt);
}

TEST_F(Watch, AMovedFolderOrOtherFileOperationsLeaveEveryLoadToTheStore) {
  put_active();
  {
    IdentityWatch watch(*store_);
    load(watch);
    std::filesystem::rename(store_->dir, dir_.path() / "moved");
    EXPECT_EQ(watch.current(kNow), std::nullopt);
    EXPECT_FALSE(watch.active());
    std::filesystem::rename(dir_.path() / "moved", store_->dir);
    load(watch);
    EXPECT_EQ(watch.current(kNow), std::nullopt);
  }
  platform::FaultyFileOps faulty;
  IdentityStore through_faults = *store_;
  through_faults.ops = &faulty;
  IdentityWatch watch(through_faults);
  EXPECT_FALSE(watch.active());
  load(watch);
  EXPECT_EQ(watch.current(kNow), std::nullopt);
}

}  // namespace
}  // namespace lorq::identity
