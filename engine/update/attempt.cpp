#include "update/attempt.h"

namespace update::detail {

Verdict judgeAttempt(const AttemptReport& report, AttemptCount& count, const RetryPauses& pauses) {
    using R = AttemptReport;
    Verdict v;
    switch (report.ending) {
    case R::Whole: v.next = Verdict::Done; return v;
    case R::Cancelled: v.next = Verdict::Stop; return v;
    case R::WriteFailed:
        // A full disk or a folder that may not be written stays so for the next attempt.
        if (report.storageRefusal) {
            v.next = Verdict::GiveUp;
            return v;
        }
        break;
    case R::OtherPart:
    case R::Wrong:
        // The bytes held do not lead to the bundle, or the host cannot say where its part
        // starts: the whole file once, without costing an attempt.
        if (!count.startedOver && (report.ending == R::OtherPart || report.resumed)) {
            count.startedOver = true;
            v.next = Verdict::StartOver;
            return v;
        }
        break;
    case R::Cut:
    case R::NotTheBundle: break;
    }
    const bool fruitful = report.ending == R::Cut && report.added >= kProgressBytes;
    const bool away = report.ending == R::Cut && report.failure == FailureKind::Unreachable;
    if (fruitful) {
        count.fruitless = count.wholeButWrong = count.away = 0;
    } else {
        v.counts = true;
        ++count.fruitless;
        if (report.ending == R::Wrong && !report.resumed) ++count.wholeButWrong;
        if (away) ++count.away;
    }
    if (count.fruitless >= kFruitlessAttempts) {
        v.next = Verdict::GiveUp;
        return v;
    }
    v.next = Verdict::GoOn;
    // A host away for a moment (a dropped network, a restart) is back after a pause; a stalled
    // attempt has waited out its limit already, and a reply, a damaged body or a failed write is
    // no better for waiting.
    if (away)
        v.pause = fruitful ? pauses.afterProgress
                  : count.away == 1 ? pauses.afterFirstFailure
                                    : pauses.afterSecondFailure;
    return v;
}

} // namespace update::detail
