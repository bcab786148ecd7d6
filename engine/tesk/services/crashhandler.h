// Crash-reporting hooks. On this platform the crash handler records nothing: the hooks return at
// once, touch no state and may be called from any thread.
#pragma once

namespace tesk {

// Installs the crash handler; main calls it before anything else runs.
void initCrashHandler();
// Announces the calling thread; thread-pool workers call it when they start.
void crashHandlerRegisterThread();
// Withdraws the calling thread, just before it ends.
void crashHandlerForgetThread();

} // namespace tesk
