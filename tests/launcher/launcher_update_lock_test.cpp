// One updater per game folder: while another process holds the game folder's update lock, an
// update is refused in the player's words and touches nothing there; once that process is
// killed, the folder is free again and the update leaves no lock file behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "tests/launcher/service_launcher.h"
#include "update/game_folder_lock.h"

namespace launchertest {
namespace {

std::vector<std::string> namesBelow(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        names.push_back(std::filesystem::relative(e.path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(UpdateLock, AnotherHoldersLockRefusesTheUpdateUntilItsHolderDies) {
    OneBuildService service({{"bin/game", "#!/bin/sh\n"}, {"data/level.txt", "level one"}});
    TempDir shared;
    const std::string lockFile = shared / update::kGameFolderLockName;
    SignedInLauncher launcher(*service, {"-d", shared.path()});

    // Another process holds the lock, as another launcher's update would: a child of ours that
    // takes it, says so and waits to be killed.
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
        (void)!::write(ready[1], "x", 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the holder did not take the lock";
    ::close(ready[0]);
    {
        update::GameFolderLock probe;
        ASSERT_EQ(probe.tryLock(shared.path()), update::GameFolderLock::Result::Busy);
    }
    const auto before = namesBelow(shared.path());

    EXPECT_EQ(launcher.update("100"),
              std::make_pair(false, std::string(R"({"Message":"Another launcher is updating this game folder"})")));
    EXPECT_EQ(namesBelow(shared.path()), before) << "nothing written to the game folder";
    EXPECT_EQ(service->downloadHost("stable").hits(service->downloadHost("stable").manifestName()), 0u);

    // A holder that dies frees the folder, though its lock file stays behind.
    ASSERT_EQ(::kill(holder, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    EXPECT_EQ(launcher.update("100"), std::make_pair(true, std::string("updateComplete")));
    EXPECT_EQ(readAll(shared / "data/level.txt"), "level one");
    EXPECT_FALSE(std::filesystem::exists(lockFile)) << "the update leaves no lock file";
}

} // namespace
} // namespace launchertest
