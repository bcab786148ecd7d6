/*
 * Follows surface files, through which Coherent UI passes its frames, from creation to removal.
 * initSharedMemory, or makeSurface with a chosen prefix and number source, creates the file,
 * signals the handle and clears the texture if there is one. The tests then write frames through
 * the descriptor, read them back with the readFromSharedMemory functions and end with
 * destroySharedMemory, without which the file would stay behind. Later tests cover creation that
 * fails, a full disk, the lock on live files and the clean-up of leftovers.
 */
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "coherentutil/coherent_ui.h"
#include "coherentutil/surface_file.h"
#include "tests/coherentutil/support.h"

using Coherent::UI::CoherentHandle;
using testutil::MemoryTexture;
using testutil::TempDir;

namespace {

// Keeps each signalled handle, so a test can tell that the library was answered exactly once,
// failures included.
struct Answer : Coherent::UI::SurfaceResponse {
    std::vector<CoherentHandle> handles;
    void Signal(CoherentHandle handle) override { handles.push_back(handle); }
};

// Hands out the given numbers in order.
coherentutil::SurfaceNumberSource script(std::deque<uint32_t> numbers) {
    // Shared, because the returned function outlives this call and copies of it must go on drawing
    // from the same queue.
    auto queue = std::make_shared<std::deque<uint32_t>>(std::move(numbers));
    return [queue] {
        // Calling front() on an empty deque is undefined, so draws past the script's end give 99
        // instead.
        uint32_t n = queue->empty() ? 99 : queue->front();
        if (!queue->empty()) queue->pop_front();
        return n;
    };
}

// "/tmp/buffer_" + digits + "_" + digits.
bool isSurfaceName(const std::string& name) {
    const std::string prefix = "/tmp/buffer_";
    if (name.compare(0, prefix.size(), prefix) != 0) return false;
    std::string rest = name.substr(prefix.size());
    size_t bar = rest.find('_');
    // Rejects an empty group as well. The split is at the first underscore after the prefix, so
    // "1_2_3" fails: its second group "2_3" holds a character that is no digit.
    auto digits = [](const std::string& s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    return bar != std::string::npos && digits(rest.substr(0, bar)) && digits(rest.substr(bar + 1));
}

// F_GETFD changes nothing and fails on a number that is not open.
bool descriptorOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Writes at offset 0 without moving the file position. ASSERT_EQ needs a void function and leaves
// only this helper, not the test that called it.
void writeFrame(const CoherentHandle& handle, const std::vector<char>& bytes) {
    ASSERT_EQ(pwrite(handle.Descriptor, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
}

// Starts 3, 10, 17 and repeats only after 256 bytes, because 7 is odd. A copy that is shifted, cut
// short or left at zero therefore differs from it.
std::vector<char> pattern(size_t size) {
    std::vector<char> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = char(i * 7 + 3);
    return bytes;
}

} // namespace

TEST(SharedMemorySurfaceTest, CreatesAPrivateFileOfTheFrameSizeAndClearsTheTexture) {
    // Filled with a value other than zero, so that the clear can be seen.
    qo::Ref<tesk::Texture> texture = new MemoryTexture(960, 580, char(0xAB));
    Answer answer;
    const unsigned long size = 4ul * 960 * 580;
    CoherentHandle handle = CoherentUI::initSharedMemory(size, texture, &answer);

    EXPECT_EQ(size, 2227200u);
    EXPECT_TRUE(isSurfaceName(handle.Name)) << handle.Name;
    ASSERT_GE(handle.Descriptor, 0);
    ASSERT_EQ(answer.handles.size(), 1u);
    // The handle that is signalled and the one returned must name the same file, since each side
    // works from its own.
    EXPECT_EQ(answer.handles[0].Descriptor, handle.Descriptor);
    EXPECT_EQ(answer.handles[0].Name, handle.Name);

    struct stat st {};
    // lstat does not follow links, so a symbolic link under this name would fail the check for a
    // regular file.
    ASSERT_EQ(lstat(handle.Name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Frames are for this user alone: no access for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_size, off_t(size));

    auto* memory = static_cast<MemoryTexture*>(texture.get());
    EXPECT_EQ(memory->setBitsCalls(), 1);
    EXPECT_EQ(std::count(memory->bits().begin(), memory->bits().end(), 0), ptrdiff_t(memory->bits().size()));
    CoherentUI::destroySharedMemory(handle);
}

TEST(SharedMemorySurfaceTest, ClearsATextureLargerThanTheSurface) {
    // The library's size and the window's may differ; the whole texture starts at zero.
    qo::Ref<tesk::Texture> texture = new MemoryTexture(64, 64, char(0x11));
    Answer answer;
    // The surface has 1024 bytes, the texture 64 x 64 x 4 = 16384. setBits copies the full
    // texture, so a clearing buffer of the surface's size would be read past its end.
    CoherentHandle handle = CoherentUI::initSharedMemory(4ul * 16 * 16, texture, &answer);
    auto* memory = static_cast<MemoryTexture*>(texture.get());
    EXPECT_EQ(std::count(memory->bits().begin(), memory->bits().end(), 0), ptrdiff_t(memory->bits().size()));
    CoherentUI::destroySharedMemory(handle);
}

TEST(SharedMemorySurfaceTest, TwoSurfacesGetDifferentFiles) {
    qo::Ref<tesk::Texture> texture = new MemoryTexture(4, 4);
    Answer answer;
    CoherentHandle a = CoherentUI::initSharedMemory(64, texture, &answer);
    // Made while the first is still open, so neither the name nor the descriptor may be shared.
    CoherentHandle b = CoherentUI::initSharedMemory(64, texture, &answer);
    EXPECT_NE(a.Name, b.Name);
    EXPECT_NE(a.Descriptor, b.Descriptor);
    CoherentUI::destroySharedMemory(a);
    CoherentUI::destroySharedMemory(b);
}

TEST(SharedMemorySurfaceTest, CopiesFramesThatFitAndSkipsTheRest) {
    qo::Ref<tesk::Texture> texture = new MemoryTexture(8, 4);
    auto* memory = static_cast<MemoryTexture*>(texture.get());
    Answer answer;
    const unsigned long size = 4ul * 8 * 4;
    CoherentHandle handle = CoherentUI::initSharedMemory(size, texture, &answer);
    ASSERT_GE(handle.Descriptor, 0);
    std::vector<char> frame = pattern(size);
    writeFrame(handle, frame);

    CoherentUI::readFromSharedMemory(handle, size, texture);
    // The clear at creation was the first call, this frame the second.
    EXPECT_EQ(memory->setBitsCalls(), 2);
    EXPECT_EQ(memory->bits(), frame);

    // The window grew; the texture has not been replaced yet.
    CoherentUI::readFromSharedMemory(handle, 4ul * 10 * 6, texture);
    // A file cut short by another process must not be mapped past its end.
    ASSERT_EQ(ftruncate(handle.Descriptor, off_t(size / 2)), 0);
    // The file now has 64 of its 128 bytes, though it was long enough when the surface was made.
    // The length has to be checked at each read, not once at the start.
    CoherentUI::readFromSharedMemory(handle, size, texture);
    // A surface whose file could not be made.
    CoherentUI::readFromSharedMemory(CoherentHandle(-1, "/tmp/buffer_none"), size, texture);
    qo::Ref<tesk::Texture> none;
    CoherentUI::readFromSharedMemory(handle, size, none);
    // Still 2: none of the four reads above, with a wrong size, a cut file, no file and no
    // texture, may reach setBits.
    EXPECT_EQ(memory->setBitsCalls(), 2);
    EXPECT_EQ(memory->bits(), frame) << "the texture keeps its last frame";
    CoherentUI::destroySharedMemory(handle);
}

TEST(SharedMemorySurfaceTest, ReadsIntoABuffer) {
    Answer answer;
    // A surface without a texture is allowed; there is just nothing to clear.
    CoherentHandle handle = CoherentUI::initSharedMemory(64, nullptr, &answer);
    std::vector<char> frame = pattern(64);
    writeFrame(handle, frame);
    std::vector<char> buffer(64, 0);
    CoherentUI::readFromSharedMemoryIntoBuffer(handle, buffer.data(), 64);
    EXPECT_EQ(buffer, frame);
    // The request is for 128 bytes and the file has 64. It is refused as a whole, so not even the
    // first half may be overwritten.
    std::vector<char> untouched(128, 'x');
    CoherentUI::readFromSharedMemoryIntoBuffer(handle, untouched.data(), 128);  // longer than the file
    EXPECT_EQ(untouched, std::vector<char>(128, 'x'));
    // Nothing is compared here; the call only has to return normally for a valid surface.
    CoherentUI::readFromSharedMemoryIntoCursor(handle, 64, 0, 0);
    CoherentUI::destroySharedMemory(handle);
}

TEST(SharedMemorySurfaceTest, DestroyRemovesTheFileOnceAndLeavesReusedDescriptorsAlone) {
    Answer answer;
    CoherentHandle handle = CoherentUI::initSharedMemory(64, nullptr, &answer);
    CoherentUI::destroySharedMemory(handle);
    EXPECT_FALSE(std::filesystem::exists(handle.Name));
    EXPECT_FALSE(descriptorOpen(handle.Descriptor));

    // The lowest free number is taken again, by someone else's file.
    TempDir dir;
    std::string other = dir.write("other", "data");
    int fd = open(other.c_str(), O_RDONLY);
    // POSIX open returns the lowest free number, so the destroyed surface's descriptor comes back
    // for an unrelated file. The rest of the test depends on this, hence the assertion.
    ASSERT_EQ(fd, handle.Descriptor);
    // The handle still carries the old number. The second destroy must know that the surface is
    // gone rather than close whatever has that number now.
    CoherentUI::destroySharedMemory(handle);
    EXPECT_TRUE(descriptorOpen(fd));
    close(fd);
}

TEST(SharedMemorySurfaceTest, NeverOpensAFileLeftUnderTheChosenName) {
    TempDir dir;
    std::string prefix = dir / "buffer_";
    std::string left = dir.write("buffer_1_2", "left behind");
    Answer answer;
    // The first draw gives buffer_1_2, which exists, so creation must move on to the next pair, 3
    // and 4, without opening or emptying the old file.
    CoherentHandle handle = coherentutil::makeSurface(prefix, script({1, 2, 3, 4}), 64, nullptr, &answer);
    EXPECT_EQ(handle.Name, prefix + "3_4");
    EXPECT_GE(handle.Descriptor, 0);
    EXPECT_EQ(testutil::readAll(left), "left behind");
    CoherentUI::destroySharedMemory(handle);
    EXPECT_TRUE(std::filesystem::exists(left));
}

TEST(SharedMemorySurfaceTest, AFileThatCannotBeMadeGivesDescriptorMinusOne) {
    TempDir dir;
    struct Case {
        std::string prefix;
        // Run just before its case rather than while the table is built, so the blocking file
        // appears only when it is needed.
        std::function<void()> prepare;
        int error;
    } cases[] = {
        {dir / "missing/buffer_", [] {}, ENOENT},
        // Every name drawn is taken: the creation gives up instead of looping.
        {dir / "taken_", [&] { dir.write("taken_5_5", "mine"); }, EEXIST},
    };
    for (const auto& c : cases) {
        c.prepare();
        Answer answer;
        testing::internal::CaptureStderr();
        // A source that always gives 5 leaves a single possible name, so drawing again can't help.
        CoherentHandle handle = coherentutil::makeSurface(c.prefix, [] { return 5u; }, 64, nullptr, &answer);
        std::string err = testing::internal::GetCapturedStderr();
        // The whole of stderr is compared: however many names were tried, one message is printed,
        // with the error number of the failure.
        EXPECT_EQ(err, "Could not create file " + c.prefix + "5_5 error " + std::to_string(c.error)) << c.prefix;
        EXPECT_EQ(handle.Descriptor, -1);
        // The library waits for an answer, so failure is signalled too, with descriptor -1.
        ASSERT_EQ(answer.handles.size(), 1u);
        EXPECT_EQ(answer.handles[0].Descriptor, -1);

        qo::Ref<tesk::Texture> texture = new MemoryTexture(4, 4);
        CoherentUI::readFromSharedMemory(handle, 64, texture);
        EXPECT_EQ(static_cast<MemoryTexture*>(texture.get())->setBitsCalls(), 0);
        // A handle of a failed creation may be destroyed like any other, but a file that someone
        // else has under that name must survive. That is checked after the loop.
        CoherentUI::destroySharedMemory(handle);
    }
    EXPECT_EQ(testutil::readAll(dir / "taken_5_5"), "mine") << "someone else's file is not removed";
}

namespace {

// A process that holds `path` open and locked until it is ended.
class LockHolder {
public:
    // Returns only once the child has reported through the pipe, so the lock is in place before
    // the test goes on. The lock needs another process to stand for a surface of another live run.
    explicit LockHolder(const std::string& path) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        mPid = ::fork();
        if (mPid == 0) {
            // Only async-signal-safe calls in the child of a threaded process.
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
            ::flock(fd, LOCK_EX);
            char c = 1;
            (void)!::write(ready[1], &c, 1);
            // The child must never return into the test code; it sleeps here, holding the lock,
            // until the destructor kills it. Its end closes the descriptor, which frees the lock.
            for (;;) ::pause();
        }
        // The parent's copy of the write end is closed before reading. Otherwise a child that died
        // early would leave the read waiting for ever, as the pipe would still have a writer.
        char c = 0;
        ::close(ready[1]);
        (void)!::read(ready[0], &c, 1);
        ::close(ready[0]);
    }
    ~LockHolder() {
        // Needed when pipe or fork failed: kill with -1 would signal every process this one may
        // signal.
        if (mPid <= 0) return;
        ::kill(mPid, SIGKILL);
        ::waitpid(mPid, nullptr, 0);
    }

private:
    pid_t mPid = -1;
};

} // namespace

// On a full disk (a 1 MB tmpfs in a mount namespace of this process's own) a surface of a frame is
// left empty, for the library to refuse, rather than sized over blocks that cannot be had: the
// first frame written into such a mapping would end the process with SIGBUS.
TEST(SharedMemorySurfaceTest, OnAFullDiskTheSurfaceIsLeftEmptyNotSizedOverMissingBlocks) {
    // Making a mount namespace needs privileges, so the test is skipped without them. MS_PRIVATE
    // keeps the tmpfs mounted below from spreading to the rest of the system.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no mount namespace: " << strerror(errno);
    TempDir dir;
    const std::string small = dir / "small";
    ASSERT_EQ(::mkdir(small.c_str(), 0700), 0);
    ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
    // 2227200 bytes, more than twice the 1048576 that the tmpfs can hold.
    const unsigned long size = 4ul * 960 * 580;
    Answer answer;
    testing::internal::CaptureStderr();
    CoherentHandle handle = coherentutil::makeSurface(small + "/buffer_", script({1, 2}), size, nullptr, &answer);
    const std::string err = testing::internal::GetCapturedStderr();
    // Creating the file works even on the full disk; only giving it its size fails. So the
    // descriptor is valid, unlike in the cases that give -1.
    ASSERT_GE(handle.Descriptor, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(handle.Descriptor, &st), 0);
    // As the library does: a file that covers the frame is mapped and written.
    if (st.st_size >= off_t(size)) {
        // Reached only if the file claims the full length. Writing every page then proves that the
        // blocks exist, since a missing one would raise SIGBUS here.
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, handle.Descriptor, 0);
        ASSERT_NE(p, MAP_FAILED);
        std::memset(p, 0x7f, size);
        ::munmap(p, size);
    }
    // Empty rather than partly sized, so that a check of the length against the frame turns it
    // down.
    EXPECT_EQ(st.st_size, 0);
    EXPECT_NE(err.find("Could not size file " + handle.Name + " error " + std::to_string(ENOSPC)), std::string::npos)
        << err;
    CoherentUI::destroySharedMemory(handle);
    ::umount2(small.c_str(), MNT_DETACH);
}

TEST(SharedMemorySurfaceTest, SurfacesAreLockedWhileTheirProcessHoldsThem) {
    TempDir dir;
    Answer answer;
    CoherentHandle handle = coherentutil::makeSurface(dir / "buffer_", script({7, 8}), 64, nullptr, &answer);
    ASSERT_GE(handle.Descriptor, 0);
    EXPECT_EQ(handle.Name, dir / "buffer_7_8");
    // flock belongs to the open file description, not to the process. A second open gets its own,
    // so it meets the surface's lock even from inside the same process.
    const int other = ::open(handle.Name.c_str(), O_RDONLY);
    ASSERT_GE(other, 0);
    // LOCK_NB makes the conflict return at once; without it the call would block for good, as this
    // process holds the other lock itself.
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    ::close(other);
    EXPECT_TRUE(descriptorOpen(handle.Descriptor));
    // Without close-on-exec, a program started from this process would inherit the descriptor and
    // keep the lock alive after the surface's owner has gone.
    EXPECT_EQ(fcntl(handle.Descriptor, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    CoherentUI::destroySharedMemory(handle);
}

TEST(SharedMemorySurfaceTest, LeftoversOfAnEarlierRunAreRemovedAndLiveSurfacesKept) {
    TempDir dir;
    const std::string prefix = dir / "buffer_";
    Answer answer;
    CoherentHandle live = coherentutil::makeSurface(prefix, script({1, 1}), 64, nullptr, &answer);
    ASSERT_GE(live.Descriptor, 0);
    // The link made next points here, so removing or opening through the link would show on this
    // file.
    dir.write("target", "not a surface");
    ::symlink((dir / "target").c_str(), (dir / "buffer_4_4").c_str());
    std::filesystem::create_directory(dir / "buffer_5_5");
    ::mkfifo((dir / "buffer_6_6").c_str(), 0600);
    // The child creates this file itself, through O_CREAT, before the clean-up runs.
    LockHolder holder(dir / "buffer_7_7");
    // Open, unlocked: as a surface of a build that did not lock them.
    dir.write("buffer_8_8", "held open");
    // Opened after the holder has forked, so the child has no copy. Closing it at the end then
    // really leaves the file unopened, which the last check relies on.
    const int heldOpen = ::open((dir / "buffer_8_8").c_str(), O_RDONLY);
    struct Case {
        std::string name;
        bool kept;
    } cases[] = {
        {"buffer_1_1", true},    // this process's live surface
        {"buffer_2_3", false},   // left by a process that is gone
        {"buffer_22_0", false},
        {"buffer_4_4", true},    // a link, and what it names
        {"target", true},
        {"buffer_5_5", true},    // a folder
        {"buffer_6_6", true},    // a pipe
        {"buffer_7_7", true},    // locked by another live process
        {"buffer_8_8", true},
        {"buffer_9_x", true},    // not a surface's name
        {"buffer_9", true},
        {"other_2_3", true},
    };
    // Fills in only the entries not made above. symlink_status doesn't follow links, so the link
    // itself counts as present; writing to an existing entry would change the link's target or
    // block on the pipe.
    for (const Case& c : cases)
        if (!std::filesystem::exists(std::filesystem::symlink_status(dir / c.name))) dir.write(c.name, "left");
    // The two are buffer_2_3 and buffer_22_0: regular files with a surface's name that nobody has
    // open or locked.
    EXPECT_EQ(coherentutil::removeLeftoverSurfaces(prefix), 2u);
    for (const Case& c : cases)
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(dir / c.name)), c.kept) << c.name;
    EXPECT_EQ(testutil::readAll(dir / "target"), "not a surface");
    // The live surface still works and goes as usual.
    EXPECT_TRUE(descriptorOpen(live.Descriptor));
    // The clean-up must not have disturbed the live surface, so its own destroy still closes and
    // removes it.
    CoherentUI::destroySharedMemory(live);
    EXPECT_FALSE(std::filesystem::exists(live.Name));
    ::close(heldOpen);
    // Only buffer_8_8 has changed since the first pass. buffer_7_7 stays, as its holder lives
    // until the end of the test.
    EXPECT_EQ(coherentutil::removeLeftoverSurfaces(prefix), 1u) << "buffer_8_8, no longer open";
}
