// The judgement of one attempt at a transfer: what happened -> done, go on after a pause, start
// over once, give up or stop; and whether it was one of the three attempts a transfer gets.
// Only attempts that add (almost) nothing count: one that brought bytes starts the count again,
// so a network that drops now and then never ends a download, while a host that drips a few
// bytes and cuts still does.
#pragma once

#include <chrono>
#include <cstdint>

#include "update/progress.h"
#include "update/update_context.h"

namespace update::detail {

// An attempt that adds less than this to the part counts as one that brought nothing.
inline constexpr uint64_t kProgressBytes = 64 * 1024;
// Attempts in a row that bring nothing before the transfer is given up.
inline constexpr int kFruitlessAttempts = 3;

// What one attempt came to.
struct AttemptReport {
    enum Ending {
        Whole,         // the digest matched (the bundle is in place), or the body came whole
        Cancelled,
        Cut,           // the transfer failed or broke off; `failure` says how
        NotTheBundle,  // the host answered with something else than the bytes asked for
        OtherPart,     // a part that starts elsewhere than asked for
        Wrong,         // every byte came, and the digest is another one: the bytes held are wrong
        WriteFailed,   // the file could not be written
    };
    Ending ending = Cut;
    FailureKind failure = FailureKind::None;  // of a Cut
    uint64_t added = 0;                       // bytes the attempt added to what is held
    bool resumed = false;                     // it went on from bytes held
    bool storageRefusal = false;              // of a WriteFailed: no room, or no permission
};

// What the attempts so far came to; judgeAttempt() keeps it.
struct AttemptCount {
    int fruitless = 0;         // attempts in a row that brought nothing
    int away = 0;              // of those, the ones that found the host away: the pause grows
    int wholeButWrong = 0;     // of those, whole bodies from the start with another digest
    bool startedOver = false;  // the one fresh start has been made
};

struct Verdict {
    enum Next {
        Done,
        GoOn,       // the next attempt, after `pause`, from what is held
        StartOver,  // the next attempt from the first byte, at once (once per transfer)
        GiveUp,
        Stop,       // cancelled
    };
    Next next = GiveUp;
    bool counts = false;  // one of the attempts that brought nothing
    std::chrono::milliseconds pause{0};
};

// Pure: the verdict on `report`, with `count` brought up to date.
Verdict judgeAttempt(const AttemptReport& report, AttemptCount& count, const RetryPauses& pauses);

} // namespace update::detail
