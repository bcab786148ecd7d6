// The browser temporary folders that earlier runs left in TMPDIR: removed when nobody holds them
// (their launcher has ended), never while a launcher holds one, never another user's, never what
// only looks like one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "browser_process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(BrowserTempFolders, LeftoversGoHeldAndForeignOnesStay) {
    testsupport::TempDir dir;
    const fs::path tmp = dir / "tmp";
    auto folder = [&](const std::string& name, bool marked) {
        fs::create_directories(tmp / name / "cache");
        std::ofstream(tmp / name / "cache/file") << "x";
        if (marked) std::ofstream(tmp / name / ".vorn-owner");
        return tmp / name;
    };
    const fs::path left = folder("vorn-aB3xYz", true);     // its launcher ended
    const fs::path held = folder("vorn-Held01", true);     // its launcher runs
    const fs::path fresh = folder("vorn-New001", false);   // not marked yet, just made
    const fs::path longer = folder("vorn-abcdefg", true);  // not a name of ours
    const fs::path other = folder("other-abcdef", true);
    const fs::path target = folder("target", true);
    fs::create_directory_symlink(target, tmp / "vorn-Link01");
    const int lock = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    std::vector<fs::path> kept = {held, fresh, longer, other, target, tmp / "vorn-Link01"};
    const size_t expected = 1;
    if (geteuid() == 0) {
        // Another user's, whatever it holds.
        const fs::path foreign = folder("vorn-Other1", true);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        kept.push_back(foreign);
    }

    EXPECT_EQ(Coherent::UI::backend::removeLeftoverTempFolders(tmp.string()), expected);
    EXPECT_FALSE(fs::exists(left));
    for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(target / "cache/file"));

    // Let go, the held one goes with the next sweep.
    ::close(lock);
    EXPECT_EQ(Coherent::UI::backend::removeLeftoverTempFolders(tmp.string()), 1u);
    EXPECT_FALSE(fs::exists(held));
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_EQ(Coherent::UI::backend::removeLeftoverTempFolders(dir / "missing"), 0u);
}

} // namespace
