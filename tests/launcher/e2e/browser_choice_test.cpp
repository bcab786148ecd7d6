// The page's browser named by VORN_BROWSER: a name that is not an absolute path to a program
// leaves the launcher without a browser and says why in its log; no other browser is started in
// its place. (A name that is a program runs as the browser: the page tests start theirs through
// a relay that way.)
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/launcher/e2e/launcher_window.h"
#include "tests/launcher/e2e/sample_run.h"
#include "tests/support/temp_dir.h"

namespace {

using samplerun::waitFor;

TEST(BrowserChoice, AVornBrowserThatIsNoProgramLeavesTheLauncherWithoutABrowser) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    testsupport::TempDir dir;
    const std::string notExecutable = dir / "browser.txt";
    std::ofstream(notExecutable) << "#!/bin/sh\n";
    ASSERT_EQ(chmod(notExecutable.c_str(), 0600), 0);
    const struct {
        const char* name;
        std::string value, line;
    } cases[] = {
        {"a file that is not executable", notExecutable,
         "VORN_BROWSER names " + notExecutable + ", which is not an executable program: no browser for the pages"},
        {"a missing program", dir / "missing/chromium",
         "VORN_BROWSER names " + (dir / "missing/chromium") + ", which is not an executable program"},
        {"a name to look for on PATH", "chromium",
         "VORN_BROWSER names chromium, which is not an absolute path: no browser for the pages"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir runDir;
        samplerun::SampleRun run(runDir.path(), VORN_SOURCE_DIR, VORN_BINARY_DIR, {}, {"VORN_BROWSER=" + c.value});
        ASSERT_TRUE(run.started());
        ASSERT_TRUE(waitFor([&] { return run.log().find("The user interface could not be started") != std::string::npos; },
                            std::chrono::seconds(60)))
            << run.output() << run.log();
        EXPECT_NE(run.log().find(c.line), std::string::npos) << run.log();
        // Still running, with an empty window, and no browser of any kind on its profile.
        EXPECT_TRUE(waitFor([&] { return run.launcher() > 0; }, std::chrono::seconds(10)));
        EXPECT_EQ(samplerun::processNaming(runDir.path(), "--remote-debugging-pipe"), -1);
        EXPECT_FALSE(run.waitForExit(std::chrono::seconds(0))) << run.output();
    }
}

} // namespace
