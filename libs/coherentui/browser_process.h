// A headless browser as a child process, driven over its debugging pipe (file descriptors 3 and
// 4 of the child; never a TCP port). A reader thread parses the browser's messages and queues
// them, decoding screencast frames on the way; a writer thread sends ours, so no caller ever
// waits for the browser. The child gets SIGKILL when the thread that started it ends (however
// the process ends, SIGKILL included), and runs in its own process group, which stop() kills.
// It is a subreaper: the crash handlers it starts detached stay its children, and stop() kills
// them too. HOME, TMPDIR and the XDG folders of the child are its temporary folder.
#pragma once

#include <sys/mman.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "qo/json.h"

namespace Coherent::UI::backend {

// Pixel memory mapped from the system for each buffer: a frame let go goes back to the system
// at once, where the general allocator would keep megabytes of it in its free lists.
template <class T>
struct MappedAllocator {
    using value_type = T;
    MappedAllocator() = default;
    template <class U>
    MappedAllocator(const MappedAllocator<U>&) {}
    T* allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        void* p = mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) { munmap(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const MappedAllocator<U>&) const {
        return true;
    }
};

// A decoded screencast frame: BGRA, rows top-down, width x 4 bytes each.
struct Frame {
    unsigned width = 0, height = 0;
    std::vector<uint8_t, MappedAllocator<uint8_t>> bgra;
    std::chrono::steady_clock::time_point decoded;
};

// One message from the browser: a reply (id) or an event (method), with its session.
struct BrowserMessage {
    int id = 0;
    std::string method, session;
    qo::Json result, params, error;
};

// The browser program. The environment variable VORN_BROWSER, when set, names it: an absolute
// path to an executable (a browser installed elsewhere, or a program that starts one in its
// place); when it names none, there is no browser (logged once), never another. Without it:
// /usr/lib/chromium/chromium-headless-shell, else /usr/lib/chromium/chromium, else
// "chromium-headless-shell", "chromium" or "chromium-browser" on PATH; empty when there is none.
std::string findBrowser();

// PNG bytes as BGRA; false for anything that is not a PNG. The browser's own kind (8 bits, RGB
// or RGBA, not interlaced) is inflated row by row into the frame with no other copy of the
// image; other kinds go through a general decoder.
bool decodePng(const std::string& png, Frame& out);
std::string base64Decode(std::string_view text);
std::string base64Encode(std::string_view bytes);

// A browser that was killed leaves its temporary folder (see BrowserProcess::start) and its
// singleton folder (a socket and a cookie); the profile's links name them. Removes them and the
// links, for a profile whose browser is gone.
void removeBrowserSingleton(const std::string& profileDir);

// Removes the browser temporary folders (see BrowserProcess::start) in tempDir that earlier runs
// of this user left: those whose locks nobody holds, that is, whose launcher has ended however it
// ended. A folder has two: the folder itself (the only one of launchers before the lock file,
// whose sweeps still go by it) and the lock file inside (locked through a descriptor opened for
// writing, as NFS requires). It goes only when both can be taken: the folder's alone where there
// is no lock file, the lock file's alone where nobody can lock a folder (NFS). A folder of
// another user, or one a running launcher holds, is never touched, nor one whose lock cannot be
// tried (a file system without locks: a running launcher's folder looks the same there); one
// without the owner's mark (made before the mark existed, or by a launcher killed between making
// and marking it) only when it is more than a minute old. The number removed.
size_t removeLeftoverTempFolders(const std::string& tempDir);

class BrowserProcess {
public:
    struct Options {
        std::string executable;
        std::string profileDir;
        bool softwareOnly = false;  // no GPU use
    };

    BrowserProcess() = default;
    ~BrowserProcess();
    BrowserProcess(const BrowserProcess&) = delete;
    BrowserProcess& operator=(const BrowserProcess&) = delete;

    // Starts the child and the two threads; false with a reason when the child cannot be made.
    bool start(const Options& options, std::string& error);
    // Queues a command; its id, which the reply carries. Any thread.
    int send(const std::string& method, const qo::Json& params, const std::string& session = std::string());
    // The messages that arrived since the last call, in order.
    std::deque<BrowserMessage> take();
    // The newest decoded screencast frame since the last call, or null.
    std::shared_ptr<Frame> takeFrame();
    // Hands a taken frame back for the next decode: its memory is neither freed nor mapped
    // again on the caller's thread (for a frame of this size that costs milliseconds).
    void recycle(std::shared_ptr<Frame> frame);
    // Lets the kept frames go, for a page at rest.
    void releaseSpares();
    // The pipe closed: the browser exited or crashed.
    bool gone() const { return mGone.load(); }
    pid_t pid() const { return mPid; }
    // Asks the browser to close, waits up to grace for it, then kills its process group.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(1500));

private:
    void readLoop();
    void writeLoop();
    void handle(std::string& text);
    // Lets go of the temporary folder: only once it is gone, or before it is in use.
    void releaseTempLocks();

    pid_t mPid = -1;
    std::string mProfileDir;
    // The temporary folder and its lock file, both locked while this browser may use the folder.
    int mTempFolderLock = -1, mTempLock = -1;
    int mToChild = -1, mFromChild = -1, mWake = -1;
    std::thread mReader, mWriter;
    std::atomic<bool> mGone{false}, mStopping{false};
    std::atomic<int> mNextId{1};

    std::mutex mOutMutex;
    std::condition_variable mOutChanged;
    std::deque<std::string> mOut;

    std::mutex mInMutex;
    std::deque<BrowserMessage> mIn;
    std::shared_ptr<Frame> mFrame;
    std::vector<std::shared_ptr<Frame>> mSpares;
};

} // namespace Coherent::UI::backend
