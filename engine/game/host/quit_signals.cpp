#include "game/host/quit_signals.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <system_error>

#include "game/host/application.h"
#include "qo/die.h"
#include "qo/log.h"

namespace tesk::host {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT};
// Tells the reading thread to end; no signal has the number 0.
constexpr unsigned char kStop = 0;

// Made once and kept open for the life of the process: a handler that runs on another thread
// while an object goes away still writes into this pipe, never into a closed or reused one.
int gPipe[2] = {-1, -1};
std::atomic<bool> gInstalled{false};
// Quit signals taken since the object was made: the first asks for the quit, the next ends the
// process.
std::atomic<int> gTaken{0};
static_assert(std::atomic<int>::is_always_lock_free, "used in the signal handler");

bool openPipe() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (pipe2(gPipe, O_CLOEXEC) != 0) {
            gPipe[0] = gPipe[1] = -1;
            return;
        }
        // The handler never blocks: when the pipe is full the quit is already on its way.
        fcntl(gPipe[1], F_SETFL, fcntl(gPipe[1], F_GETFL) | O_NONBLOCK);
    });
    return gPipe[1] >= 0;
}

// As if there were no handler: the default action (the end of the process, as killed by the
// signal), on this thread, at once. Nothing is written first: the terminal the program writes to
// may be what hangs.
[[noreturn]] void endBySignal(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    _exit(128 + signal);  // not reached: the default action of both signals ends the process
}

void onSignal(int signal) {
    if (gTaken.fetch_add(1) > 0) endBySignal(signal);
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    const ssize_t ignored = write(gPipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

const char* signalName(int signal) {
    switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    default: return "a signal";
    }
}

void setHandlers(void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    for (int signal : kSignals) sigaction(signal, &action, nullptr);
}

void readSignals() {
    for (;;) {
        unsigned char byte = kStop;
        const ssize_t n = read(gPipe[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || byte == kStop) return;
        const int signal = byte;
        Application::shared().performOnMainThread([signal] {
            QO_LOG_INFO << "Quitting on " << signalName(signal);
            Application::shared().terminate();
        });
    }
}

} // namespace

QuitOnSignals::QuitOnSignals() {
    if (gInstalled.exchange(true)) qo::die("QuitOnSignals made while another one lives");
    if (!openPipe()) {
        gInstalled = false;
        return;
    }
    gTaken = 0;
    try {
        mReader = std::thread(readSignals);
    } catch (const std::system_error&) {
        gInstalled = false;
        return;
    }
    setHandlers(onSignal, SA_RESTART);
}

QuitOnSignals::~QuitOnSignals() {
    if (!mReader.joinable()) return;
    setHandlers(SIG_DFL, 0);
    // The stop byte may wait behind signal bytes; the reader takes them all in order.
    for (;;) {
        const ssize_t n = write(gPipe[1], &kStop, 1);
        if (n == 1) break;
        if (n < 0 && errno != EINTR && errno != EAGAIN) {
            // Cannot happen with the pipe open; a reader that cannot be told to end is let go.
            mReader.detach();
            return;
        }
        std::this_thread::yield();
    }
    mReader.join();
    gInstalled = false;
}

} // namespace tesk::host
