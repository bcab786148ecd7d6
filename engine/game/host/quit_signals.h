// SIGTERM and SIGINT as the user's quit: while a QuitOnSignals lives, the first of either signal
// asks the application to terminate on the main thread (Application::terminate, the path of the
// close button and the menu's Quit), so the program ends through its normal shut-down. The next
// one, of either kind, ends the process at once by that signal: a shut-down that hangs can still
// be cut short from the terminal. A wrapper must therefore pass a signal on only to a program
// that did not get it itself.
//
// The handler only writes the signal's number to a pipe; a thread of its own reads it and posts
// the quit to the run loop. One object at a time, made on the main thread after the application
// connected to the display.
#pragma once

#include <thread>

namespace tesk::host {

class QuitOnSignals {
public:
    QuitOnSignals();
    // Restores the default handling, then ends the reading thread.
    ~QuitOnSignals();
    QuitOnSignals(const QuitOnSignals&) = delete;
    QuitOnSignals& operator=(const QuitOnSignals&) = delete;

    // False when the pipe or the thread could not be had (the signals then keep their default).
    bool active() const { return mReader.joinable(); }

private:
    std::thread mReader;
};

} // namespace tesk::host
