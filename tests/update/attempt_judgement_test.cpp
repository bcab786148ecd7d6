// The judgement of one attempt: what happened and what the attempts before came to -> what comes
// next, whether it counts, and the pause before it.
#include <gtest/gtest.h>

#include <chrono>

#include "update/attempt.h"

namespace {

using update::FailureKind;
using update::detail::AttemptCount;
using update::detail::AttemptReport;
using update::detail::Verdict;
using R = AttemptReport;
using std::chrono::milliseconds;

// Three different values, so the pause in a verdict shows which of them was picked: 1 ms after a
// drop that followed enough bytes, 2 ms after the first failure to reach the host, 3 ms after the
// second. Zero means no wait.
constexpr update::RetryPauses kPauses{milliseconds(1), milliseconds(2), milliseconds(3)};
// The threshold is inclusive: a drop after exactly this many bytes sets the fruitless count back
// to 0, while one byte fewer counts as a failure.
constexpr uint64_t kEnough = update::detail::kProgressBytes;

TEST(AttemptJudgement, OnlyAttemptsThatBringNothingCountAndThePauseGrowsWhileTheHostIsAway) {
    const struct {
        const char* name;
        AttemptReport report;
        // Starts with the fruitless attempts so far, then those that found the host away, which
        // pick the pause. The closing flag says the one free download from the first byte is used
        // up, so {1, 0, 0, true} turns StartOver into a counted GoOn.
        AttemptCount before;
        Verdict::Next next;
        // False does not mean the count was reset: StartOver costs nothing yet leaves a count of 2
        // at 2.
        bool counts;
        milliseconds pause;
        // With 2 before, a drop after enough bytes gives 0, and one that brings nothing gives 3,
        // which ends the attempts.
        int fruitlessAfter;
    } cases[] = {
        {"whole", {R::Whole}, {2, 0, 0, true}, Verdict::Done, false, milliseconds(0), 2},
        {"cancelled", {R::Cancelled}, {2, 0, 0, false}, Verdict::Stop, false, milliseconds(0), 2},
        {"a drop after bytes starts the count again", {R::Cut, FailureKind::Unreachable, kEnough},
         {2, 2, 0, false}, Verdict::GoOn, false, milliseconds(1), 0},
        {"a drop after too few bytes counts", {R::Cut, FailureKind::Unreachable, kEnough - 1},
         {0, 0, 0, false}, Verdict::GoOn, true, milliseconds(2), 1},
        {"the host away twice in a row", {R::Cut, FailureKind::Unreachable, 0}, {1, 1, 0, false},
         Verdict::GoOn, true, milliseconds(3), 2},
        {"the third attempt that brings nothing ends it", {R::Cut, FailureKind::Unreachable, 0},
         {2, 2, 0, false}, Verdict::GiveUp, true, milliseconds(0), 3},
        {"a stall waited out its limit already", {R::Cut, FailureKind::TimedOut, 0}, {0, 0, 0, false},
         Verdict::GoOn, true, milliseconds(0), 1},
        {"a stall after bytes", {R::Cut, FailureKind::TimedOut, kEnough}, {2, 0, 0, false}, Verdict::GoOn, false,
         milliseconds(0), 0},
        {"a server error counts without a pause, and does not grow it", {R::Cut, FailureKind::Service, 0},
         {1, 1, 0, false}, Verdict::GoOn, true, milliseconds(0), 2},
        {"not the bundle", {R::NotTheBundle, FailureKind::None, 0, true}, {0, 0, 0, false}, Verdict::GoOn, true,
         milliseconds(0), 1},
        {"no room", {R::WriteFailed, FailureKind::None, kEnough, false, true}, {0, 0, 0, false}, Verdict::GiveUp,
         false, milliseconds(0), 0},
        {"a write error after bytes written whole", {R::WriteFailed, FailureKind::None, kEnough}, {1, 0, 0, false},
         Verdict::GoOn, true, milliseconds(0), 2},
        {"another part: the whole file once", {R::OtherPart, FailureKind::None, 0, true}, {1, 0, 0, false},
         Verdict::StartOver, false, milliseconds(0), 1},
        {"another part again", {R::OtherPart, FailureKind::None, 0, true}, {1, 0, 0, true}, Verdict::GoOn, true,
         milliseconds(0), 2},
        {"a resumed part that is wrong: the whole file once", {R::Wrong, FailureKind::None, kEnough, true},
         {2, 0, 0, false}, Verdict::StartOver, false, milliseconds(0), 2},
        {"a whole body that is wrong", {R::Wrong, FailureKind::None, kEnough, false}, {0, 0, 0, false},
         Verdict::GoOn, true, milliseconds(0), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // judgeAttempt updates the count in place, so each row works on its own copy.
        AttemptCount count = c.before;
        const Verdict v = update::detail::judgeAttempt(c.report, count, kPauses);
        EXPECT_EQ(v.next, c.next);
        EXPECT_EQ(v.counts, c.counts);
        EXPECT_EQ(v.pause, c.pause);
        EXPECT_EQ(count.fruitless, c.fruitlessAfter);
    }
}

// Three whole bodies with another digest make a damaged bundle; a resumed one among them does not.
TEST(AttemptJudgement, ABundleIsDamagedWhenEveryCountedAttemptBroughtAWrongWholeBody) {
    for (const bool resumedOnce : {false, true}) {
        SCOPED_TRACE(resumedOnce ? "one resumed" : "all whole");
        AttemptCount count;
        // With the free restart already spent, the resumed wrong body in the middle counts too.
        // Otherwise it would yield StartOver and the third call would not reach the limit.
        count.startedOver = true;
        Verdict v;
        // One count runs through all three calls, and v keeps just the last verdict.
        for (int i = 0; i < 3; ++i)
            v = update::detail::judgeAttempt({R::Wrong, FailureKind::None, 1, resumedOnce && i == 1}, count, kPauses);
        EXPECT_EQ(v.next, Verdict::GiveUp);
        // Both runs give up after three; only this number tells a damaged bundle (3) from a mixed
        // failure (2).
        EXPECT_EQ(count.wholeButWrong, resumedOnce ? 2 : 3);
    }
}

// Pauses that outlast an outage of half a minute, and give up within about a minute.
TEST(AttemptJudgement, TheRealPausesOutlastHalfAMinuteAndEndWithinAMinute) {
    // Default-constructed, so the test checks the pauses used when none are set.
    const update::RetryPauses real;
    // The pause after progress is left out, since a host that stays away brings no bytes: 4 s + 28
    // s = 32 s.
    EXPECT_GE(real.afterFirstFailure + real.afterSecondFailure, std::chrono::seconds(30));
    EXPECT_LE(real.afterProgress + real.afterFirstFailure + real.afterSecondFailure, std::chrono::seconds(60));
}

} // namespace
