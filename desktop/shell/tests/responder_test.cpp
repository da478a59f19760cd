/*
 * Checks that a responder delivers one answer over its lifetime, whether it is answered, moved,
 * handed to another thread or dropped. Responder and SchemeResponder are given callbacks that
 * append to a vector, so the tests count deliveries as well as compare them. Dropping one
 * unanswered must itself deliver: a rejection naming the command, or a status of 500.
 */
#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include <lorq/shell/dispatcher.hpp>
#include <lorq/shell/scheme.hpp>

namespace lorq::shell {
namespace {

using contract::Json;

struct Answer {
  bool resolved;
  Json value;
};

struct Answers {
  std::vector<Answer> list;
  // The callback captures this, so the Answers object must stay in place and outlive the
  // responder. The tests declare it first, which destroys it last.
  Responder::Deliver deliver() {
    return [this](bool resolved, Json value) { list.push_back({resolved, std::move(value)}); };
  }
};

TEST(Responder, AnswersOnceWhateverFollows) {
  Answers answers;
  Responder responder("router_start", answers.deliver());
  EXPECT_TRUE(responder.pending());
  responder.resolve(Json({{"state", "absent"}}));
  responder.reject(Json("late"));
  responder.resolve(Json(1));
  EXPECT_FALSE(responder.pending());
  ASSERT_EQ(answers.list.size(), 1U);
  EXPECT_TRUE(answers.list[0].resolved);
  EXPECT_EQ(answers.list[0].value, Json({{"state", "absent"}}));
}

TEST(Responder, DroppedWithoutAnAnswerRejects) {
  Answers answers;
  { Responder responder("agent_detect", answers.deliver()); }
  ASSERT_EQ(answers.list.size(), 1U);
  EXPECT_FALSE(answers.list[0].resolved);
  EXPECT_EQ(answers.list[0].value, Json("command agent_detect was not answered"));
}

TEST(Responder, MovingCarriesTheAnswerAndReplacingRejectsThePendingOne) {
  Answers first;
  Answers second;
  Responder a("one", first.deliver());
  Responder b(std::move(a));
  EXPECT_FALSE(a.pending());  // NOLINT(bugprone-use-after-move): moved-from state is part of the contract
  Responder c("two", second.deliver());
  // Here c still owes an answer for "two", so the assignment must reject that before taking over
  // "one". The later reject then arrives in first, after two moves.
  c = std::move(b);
  ASSERT_EQ(second.list.size(), 1U);
  EXPECT_EQ(second.list[0].value, Json("command two was not answered"));
  c.reject(Json({{"code", "X"}}));
  ASSERT_EQ(first.list.size(), 1U);
  EXPECT_FALSE(first.list[0].resolved);
  EXPECT_EQ(first.list[0].value, Json({{"code", "X"}}));
}

TEST(Responder, AnswersFromTheThreadThatHoldsIt) {
  Answers answers;
  Responder responder("slow", answers.deliver());
  // The lambda is mutable because resolve changes the captured responder. Joining before the list
  // is read makes a lock unnecessary.
  std::thread worker([r = std::move(responder)]() mutable { r.resolve(Json(nullptr)); });
  worker.join();
  ASSERT_EQ(answers.list.size(), 1U);
  EXPECT_TRUE(answers.list[0].value.is_null());
}

TEST(CommandNotFound, NamesTheCommandAsGiven) {
  EXPECT_EQ(command_not_found_message("Router_Start"), "Command Router_Start not found");
}

TEST(SchemeResponder, AnswersOnceAndFiveHundredWhenDropped) {
  std::vector<SchemeResponse> got;
  {
    SchemeResponder responder([&](SchemeResponse r) { got.push_back(std::move(r)); });
    responder.respond(SchemeResponse{404, "text/plain", {}, "nope"});
    responder.respond(SchemeResponse{200, "text/plain", {}, "late"});
  }
  {
    SchemeResponder dropped([&](SchemeResponse r) { got.push_back(std::move(r)); });
  }
  // One entry comes from the first responder, whose "late" response is discarded, and one from the
  // destruction of the second.
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0].status, 404);
  EXPECT_EQ(got[0].body, "nope");
  EXPECT_EQ(got[1].status, 500);
}

}  // namespace
}  // namespace lorq::shell
