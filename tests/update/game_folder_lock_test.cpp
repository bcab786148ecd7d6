// Letting go of the game folder's lock: the holder removes the lock file it holds, and nothing
// that has been put under the name since.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <string>

#include "tests/update/fs_fixture.h"
#include "update/game_folder_lock.h"

using namespace updatetest;

namespace {

TEST(GameFolderLockUnlockTest, RemovesOnlyTheFileItHolds) {
    struct Case {
        const char* name;
        // What happens to the lock file while the lock is held; "" leaves it.
        const char* putInPlace;
        bool removeFirst;
        bool leftAfter;  // a file is under the name once the lock is let go
    };
    const Case cases[] = {
        {"own file", "", false, false},
        {"another file renamed over it", "another holder's\n", false, true},
        {"removed, then another made", "made by hand\n", true, true},
        {"removed by hand", "", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir game;
        const std::string path = game / update::kGameFolderLockName;
        update::GameFolderLock lock;
        ASSERT_EQ(lock.tryLock(game.path()), update::GameFolderLock::Result::Locked);
        ASSERT_TRUE(exists(path));
        if (c.removeFirst) {
            ASSERT_EQ(::unlink(path.c_str()), 0);
        }
        if (*c.putInPlace) {
            const std::string other = game / "other";
            writeFile(other, c.putInPlace);
            ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
        }
        lock.unlock();
        EXPECT_FALSE(lock.held());
        EXPECT_EQ(exists(path), c.leftAfter);
        if (c.leftAfter) {
            EXPECT_EQ(readFile(path), c.putInPlace);
        }
    }
}

} // namespace
