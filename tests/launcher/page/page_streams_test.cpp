// A stream's page in the real browser: the running install's progress and Cancel are on its own
// stream's page only (another stream's page says what runs and leads there), the footer names
// the stream, a download that waits to be tried again says so, and a build whose files could not
// be mended offers their repair in place of Play.
#include <gtest/gtest.h>

#include <string>

#include "tests/launcher/page/page_driver.h"

namespace {

using namespace pagetest;

const std::string kShownJs = "((id) => document.getElementById(id).checkVisibility({ visibilityProperty: true }))";

bool shown(Page& page, const std::string& id) { return page.js(kShownJs + "(" + text(str(id)) + ")").asBoolean(); }
std::string textOf(Page& page, const std::string& id) {
    return page.js("document.getElementById(" + text(str(id)) + ").textContent").asString();
}

// The selected stream's install, left running with its progress shown.
bool installing(Page& page) {
    return page.click("#install") && page.waitFor("stand.waiting('checkManifest')") &&
           page.waitFor("!document.getElementById('progress').classList.contains('idle')");
}

// The selected stream installed, its page at rest with Play offered.
bool installed(Page& page) {
    if (!page.open(960, 580) || !page.streamScreen() || !installing(page)) return false;
    page.end("checkManifest", true, "'updateComplete'");
    return page.waitFor("!document.getElementById('play').hidden && !stand.running.length");
}

const char* const kDownload = "stand.progress('Downloading update 1', 0, 1, {bytesPerSecond: '512 KB/s', etaSeconds: 12,"
                              " totalExpectedBytes: 1000000, totalBytesReceived: 100000, downloadsActive: 1,"
                              " bytesProgress: '97.7 KB / 977 KB'})";

TEST(PageStreams, AnotherStreamsPageShowsWhatRunsNotItsProgress) {
    Page page;
    ASSERT_TRUE(page.open(960, 580));
    ASSERT_TRUE(page.streamScreen());
    ASSERT_TRUE(installing(page));
    page.js(kDownload);
    // The footer is seen from every page: it names the stream.
    ASSERT_TRUE(page.waitFor("document.getElementById('activity-text').textContent === "
                             "'Installing stable: Downloading update 1'"))
        << textOf(page, "activity-text");
    ASSERT_TRUE(shown(page, "progress-cancel"));

    ASSERT_TRUE(page.click("#stream-list button[data-stream='stream1']"));
    ASSERT_TRUE(page.waitFor("document.getElementById('stream-name').textContent === 'stream1'"));
    page.js(kDownload);  // more progress of stable while stream1 is shown
    for (const char* id : {"progress-step", "progress-bar", "progress-details", "progress-cancel", "activity-cancel"})
        EXPECT_FALSE(shown(page, id)) << "#" << id << " of stable's install is on stream1's page";
    EXPECT_TRUE(shown(page, "progress-away"));
    EXPECT_EQ(textOf(page, "progress-away"), "stable is being installed.");
    EXPECT_TRUE(shown(page, "progress-goto"));
    EXPECT_EQ(textOf(page, "progress-goto"), "Go to stable");
    EXPECT_EQ(page.js("probe.cut('progress-away')").asString(), "");
    EXPECT_EQ(textOf(page, "activity-text"), "Installing stable: Downloading update 1");

    // Its way back leads to stable's page, with the progress and Cancel.
    ASSERT_TRUE(page.click("#progress-goto"));
    ASSERT_TRUE(page.waitFor("document.getElementById('stream-name').textContent === 'stable'"));
    EXPECT_TRUE(shown(page, "progress-cancel"));
    EXPECT_TRUE(shown(page, "progress-step"));
    EXPECT_FALSE(shown(page, "progress-away"));
    EXPECT_FALSE(shown(page, "progress-goto"));
    EXPECT_EQ(textOf(page, "progress-step"), "Downloading update 1 (0 of 1)");
    ASSERT_TRUE(page.cancelWith("#progress-cancel"));
}

// While a download waits to be tried again its text stands in place of the rate and the time
// left, whole in the smallest window; then the rate and time left come back.
TEST(PageStreams, ADownloadThatWaitsToBeTriedAgainSaysSo) {
    Page page;
    ASSERT_TRUE(page.open(800, 500));
    ASSERT_TRUE(page.streamScreen());
    ASSERT_TRUE(installing(page));
    page.js("stand.progress('Downloading update 1', 0, 3, {retrying: 'Connection lost, trying again in 4 s',"
            " bytesPerSecond: '', etaSeconds: 30, totalExpectedBytes: 1069547520, totalBytesReceived: 13107200,"
            " bytesProgress: '12.5 MB / 1.02 GB'})");
    ASSERT_TRUE(page.waitFor("document.getElementById('progress-rate').textContent === "
                             "'Connection lost, trying again in 4 s'"))
        << textOf(page, "progress-rate");
    EXPECT_EQ(textOf(page, "progress-eta"), "") << "a time left while nothing downloads";
    EXPECT_EQ(textOf(page, "progress-bytes"), "12.5 MB / 1.02 GB");
    EXPECT_EQ(page.js("probe.cut('progress-rate')").asString(), "");

    page.js(kDownload);
    ASSERT_TRUE(page.waitFor("document.getElementById('progress-rate').textContent === '512 KB/s'"));
    EXPECT_EQ(textOf(page, "progress-eta"), "12 s left");
}

// A check that found files of the installed build missing or damaged and could not mend them:
// the page does not offer Play as if all were well but the repair, until a check succeeds. A
// failure without that finding leaves Play.
TEST(PageStreams, ABuildThatNeedsRepairOffersTheRepairInPlaceOfPlay) {
    Page page;
    ASSERT_TRUE(installed(page));
    const std::string play = textOf(page, "play");

    // A check of the files; the launcher could not mend them.
    const std::string cause = "The game folder /games/stable cannot be written to. Check its permissions, then try again.";
    ASSERT_TRUE(page.click("#verify"));
    page.end("checkManifest", false, text(obj({{"Message", str(cause)}, {"NeedsRepair", yes(true)}})));
    ASSERT_TRUE(page.waitFor("!stand.running.length && document.getElementById('play').hidden"))
        << "Play is still offered: " << textOf(page, "stream-state");
    EXPECT_EQ(textOf(page, "stream-state"), "Build 100 is installed, but some of its files are missing or damaged.");
    EXPECT_EQ(textOf(page, "stream-message"), "The check failed: " + cause);
    EXPECT_FALSE(shown(page, "install"));
    ASSERT_TRUE(shown(page, "verify"));
    EXPECT_EQ(textOf(page, "verify"), "Repair files");
    EXPECT_TRUE(page.js("document.getElementById('verify').classList.contains('primary')").asBoolean());
    EXPECT_FALSE(page.js("stand.calls.some(([name]) => name === 'launch')").asBoolean());

    // The repair is a full check; once it succeeds, Play is back.
    ASSERT_TRUE(page.click("#verify"));
    ASSERT_TRUE(page.waitFor("stand.waiting('checkManifest')"));
    EXPECT_EQ(text(page.js("stand.running[0].args")), R"(["stable",""])");
    page.end("checkManifest", true, "'updateComplete'");
    ASSERT_TRUE(page.waitFor("!document.getElementById('play').hidden && !stand.running.length"));
    EXPECT_EQ(textOf(page, "stream-state"), "Build 100 is installed.");
    EXPECT_EQ(textOf(page, "verify"), "Verify files");
    EXPECT_EQ(textOf(page, "play"), play);

    // A failure that found nothing to repair leaves Play.
    ASSERT_TRUE(page.click("#verify"));
    page.end("checkManifest", false, text(obj({{"Message", str("Failed to download one or more files.")}})));
    ASSERT_TRUE(page.waitFor("!stand.running.length"));
    EXPECT_TRUE(shown(page, "play"));
    EXPECT_EQ(textOf(page, "stream-state"), "Build 100 is installed.");
}

// An update to a new build that fails before its apply, as the launcher answers it (no repair
// asked for: the host went away mid-download): the installed build stays installed, and the
// update is offered again.
TEST(PageStreams, AFailedUpdateLeavesTheInstalledBuildAndOffersTheUpdateAgain) {
    Page page;
    ASSERT_TRUE(installed(page));
    ASSERT_TRUE(page.click("#refresh-streams"));
    ASSERT_TRUE(page.waitFor("stand.waiting('listStreams')"));
    page.end("listStreams", true, "{Streams: [{StreamName: 'stable', BuildId: 101}]}");
    ASSERT_TRUE(page.waitFor("!stand.running.length && !document.getElementById('install').hidden"));
    EXPECT_EQ(textOf(page, "stream-state"), "Build 101 is available; build 100 is installed.");

    const std::string cause = "The download server did not answer in time. Try again in a moment.";
    ASSERT_TRUE(page.click("#install"));
    ASSERT_TRUE(page.waitFor("stand.waiting('checkManifest')"));
    page.end("checkManifest", false, text(obj({{"ErrorCode", num(-1)}, {"Message", str(cause)}, {"Reason", str("timeout")}})));
    ASSERT_TRUE(page.waitFor("!stand.running.length"));
    EXPECT_EQ(textOf(page, "stream-state"), "Build 101 is available; build 100 is installed.");
    EXPECT_EQ(textOf(page, "stream-message"), "The update failed: " + cause);
    EXPECT_TRUE(shown(page, "install"));
    EXPECT_EQ(textOf(page, "install"), "Update");
    EXPECT_EQ(textOf(page, "verify"), "Verify files");
    EXPECT_FALSE(page.js("document.getElementById('verify').classList.contains('primary')").asBoolean());
}

} // namespace
