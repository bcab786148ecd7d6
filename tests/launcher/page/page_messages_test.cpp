// The page's messages in the real browser: a cancel the player asked for (a sign-in, a stream
// list, an update) reads as a neutral notice; a failure keeps its fault colour. The colours are
// read from the page's own classes in the message's place, never written down here.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>

#include "tests/launcher/page/page_driver.h"

namespace {

using namespace pagetest;

// Leads the page, case by case, to a single message and checks what the player then sees of it.
// Two tables feed two parameterised tests: a row's reach function drives the page through sign-in,
// listing or an install, then ends the running call with a chosen reply or raises a notice, and
// the test waits for the exact text. One test compares the message's colour with those its classes
// give, the other asks whether any text is cut. Reach functions build on one another, and a false
// from any step ends the case. A last test takes the storage warning through other notices and
// operations.
enum class Looks { Neutral, Warn, Error };

struct MessageCase {
    const char* name;
    std::function<bool(Page&)> reach;  // leads the page to the message
    const char* element;
    const char* base;  // the message's own class: its neutral look
    const char* text;
    Looks looks;
};

bool signInCancelled(Page& page) {
    // The comma operator drops what end() gives and makes the whole expression true; end() runs
    // only if both earlier steps succeeded.
    return page.signingIn() && page.cancelWith("#activity-cancel") &&
           (page.end("login", false, "'canceled'"), true);
}

bool ticketSignInCancelled(Page& page) {
    // The form starts hidden, so the fields are typed into only after the click has shown it.
    if (!page.signedOut() || !page.click("#show-ticket") ||
        !page.waitFor("!document.getElementById('ticket-form').hidden"))
        return false;
    page.type("ticket-name", "tester");
    page.type("ticket-value", "ticket-1");
    // The call must be waiting before it is cancelled and ended, or there would be no running
    // sign-in to answer.
    if (!page.click("#ticket-submit") || !page.waitFor("stand.waiting('loginWithTicket')")) return false;
    if (!page.cancelWith("#activity-cancel")) return false;
    page.end("loginWithTicket", false, "'canceled'");
    return true;
}

// Signed in, with the first stream list running.
bool listing(Page& page) {
    if (!page.signingIn()) return false;
    // The reply is JavaScript source, here an object literal. No click follows: the page asks for
    // the streams by itself once the sign-in succeeds.
    page.end("login", true, "{DisplayName: 'Tester'}");
    return page.waitFor("stand.waiting('listStreams')");
}

bool refreshing(Page& page) {
    return page.streamScreen() && page.click("#refresh-streams") && page.waitFor("stand.waiting('listStreams')");
}

// An install of the selected stream, left running with its progress shown.
bool installing(Page& page) {
    // Both waits matter: the first shows that the launcher call is running and can be ended, the
    // second that the progress area has left its idle state, where its Cancel is.
    return page.streamScreen() && page.click("#install") && page.waitFor("stand.waiting('checkManifest')") &&
           page.waitFor("!document.getElementById('progress').classList.contains('idle')");
}

// Builds the reach function for a row whose install ends without success, with or without a cancel
// before the reply.
std::function<bool(Page&)> installEnds(bool cancelled, const char* reply) {
    // Captures by copy, because the parameters are gone by the time the test calls the lambda.
    // Only the pointer of reply is copied, not its characters, so pass a literal or something that
    // outlives the table.
    return [=](Page& page) {
        // With cancelled false, the right side stops before cancelWith, so the install fails on
        // its own; with true, a cancel that does not work ends the case.
        if (!installing(page) || (cancelled && !page.cancelWith("#progress-cancel"))) return false;
        page.end("checkManifest", false, reply);
        return true;
    };
}

// The name becomes part of the test's name, so keep it unique and made of letters and digits. The
// text is compared exactly, including the words the page puts before the launcher's own.
const MessageCase kMessages[] = {
    {"PasswordSignInCancelled", signInCancelled, "login-error", "msg", "Sign-in was cancelled.", Looks::Neutral},
    {"PasswordRefused",
     [](Page& page) {
         if (!page.signingIn()) return false;
         page.end("login", false, "{Message: 'The Vorn name or the password is wrong.'}");
         return true;
     },
     "login-error", "msg", "The Vorn name or the password is wrong.", Looks::Error},
    {"TicketSignInCancelled", ticketSignInCancelled, "ticket-error", "msg", "Sign-in was cancelled.", Looks::Neutral},
    {"FirstStreamListCancelled",
     [](Page& page) {
         if (!listing(page) || !page.cancelWith("#activity-cancel")) return false;
         page.end("listStreams", false, "'canceled'");
         return true;
     },
     "streams-stale-text", "note", "Listing the streams was cancelled.", Looks::Neutral},
    {"RefreshCancelled",
     [](Page& page) {
         if (!refreshing(page) || !page.cancelWith("#activity-cancel")) return false;
         page.end("listStreams", false, "'canceled'");
         return true;
     },
     "streams-stale-text", "note", "The refresh was cancelled; these are the streams listed before.", Looks::Neutral},
    {"RefreshFailed",
     [](Page& page) {
         if (!refreshing(page)) return false;
         // Only the Message reaches the expected text, after the page's own first sentence; the
         // Reason is not shown.
         page.end("listStreams", false, "{Reason: 'timeout', Message: 'The Vorn service could not be reached.'}");
         return true;
     },
     "streams-stale-text", "note", "These streams could not be refreshed. The Vorn service could not be reached.",
     Looks::Warn},
    // The launcher answers a cancel with "canceled", or with whatever the step it stopped said.
    {"InstallCancelled", installEnds(true, "'canceled'"), "stream-message", "msg", "The install was cancelled.",
     Looks::Neutral},
    {"InstallCancelledMidStep", installEnds(true, "'Download aborted'"), "stream-message", "msg",
     "The install was cancelled.", Looks::Neutral},
    {"InstallFailed", installEnds(false, "'No space left on the disk'"), "stream-message", "msg",
     "The install failed: No space left on the disk", Looks::Error},
};

class PageMessages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(PageMessages, ACancelLooksNeutralAndAFailureKeepsItsFaultColour) {
    const MessageCase& c = GetParam();
    Page page;
    ASSERT_TRUE(page.open(960, 580));
    ASSERT_TRUE(c.reach(page));
    const std::string id = c.element;
    // text(str()) turns the expected words into a quoted literal, so quotes or backslashes in them
    // cannot break the script. If the wait fails, the text actually on the page is printed.
    ASSERT_TRUE(page.waitFor("document.getElementById('" + id + "').textContent === " + text(str(c.text))))
        << "shown: " << page.js("document.getElementById('" + id + "').textContent").asString();

    const std::string base = c.base;
    // The probe is given the neutral class and a fault class, such as "msg" and "msg warn", and
    // answers with the colour of each beside the message's present colour. Two calls are needed to
    // learn both fault colours; the present and neutral ones are taken from the first.
    qo::Json warn = page.js("probe.colours('" + id + "', '" + base + "', '" + base + " warn')");
    qo::Json error = page.js("probe.colours('" + id + "', '" + base + "', '" + base + " error')");
    const std::string colour = warn.get("colour").asString(), neutral = warn.get("neutral").asString();
    const std::string warnColour = warn.get("fault").asString(), errorColour = error.get("fault").asString();
    // Without these two checks a stylesheet that gave a fault the neutral colour would let the
    // comparison below pass whatever class the message had.
    ASSERT_NE(neutral, warnColour);
    ASSERT_NE(neutral, errorColour);
    const std::string shown = "#" + id + " (class \"" + warn.get("className").asString() + "\") is " + colour +
                              "; neutral " + neutral + ", warn " + warnColour + ", error " + errorColour;
    switch (c.looks) {
    case Looks::Neutral: EXPECT_EQ(colour, neutral) << shown; break;
    case Looks::Warn: EXPECT_EQ(colour, warnColour) << shown; break;
    case Looks::Error: EXPECT_EQ(colour, errorColour) << shown; break;
    }
}

INSTANTIATE_TEST_SUITE_P(Page, PageMessages, ::testing::ValuesIn(kMessages),
                         [](const ::testing::TestParamInfo<MessageCase>& info) { return info.param.name; });

// [SECTION] Messages read whole

const std::string kData = "/home/player/.local/share/Vorn Entertainment/Vorn/data";
// Strings at namespace scope are initialised in the order they stand in the file, so kData must
// stay above this one, and all of these above kWhole.
const std::string kDiskFull = "There is not enough free space in the data folder " + kData +
                              ". The update needs up to 1.02 GB there, and 312 MB is free. Free some space and try again.";
// One folder name here runs to 51 characters without a space, so the text fits a narrow box only
// if it can break inside a word.
const std::string kGameFolder = "/home/player/games/a_rather_deep_folder_for_the_games_of_this_computer/vorn/stable";
const std::string kReadOnly =
    "The game folder " + kGameFolder + " cannot be written to. Check its permissions, then try again.";
const std::string kLogPath = "/home/player/.local/share/Vorn Entertainment/Vorn/logs/a_rather_deep_folder_for_the_"
                             "launcher_log_files/VornLauncherLog.txt";
const std::string kStorage = "The launcher cannot write its data in /home/player/.local/share/Vorn Entertainment/Vorn "
                             "(No space left on device): the streams it installs and the log of this run are lost when it closes. "
                             "Free some space, then start the launcher again.";

struct WindowSize {
    int width, height;
};

// The text is a std::string, unlike in MessageCase, because rows join the page's words to the long
// strings above.
struct WholeCase {
    const char* name;
    std::function<bool(Page&)> reach;  // leads the page to the message
    const char* element;
    std::string text;  // the whole message, as the page shows it
};

// The stream installed, then verified; the verify left running.
bool verifying(Page& page) {
    if (!installing(page)) return false;
    page.end("checkManifest", true, "'updateComplete'");
    // An install and a verify both run as checkManifest. Waiting until nothing runs makes sure
    // that the last wait sees the verify's call and not the install's.
    return page.waitFor("!document.getElementById('verify').hidden && !stand.running.length") &&
           page.click("#verify") && page.waitFor("stand.waiting('checkManifest')");
}

const WholeCase kWhole[] = {
    {"DiskFull",
     [](Page& page) {
         if (!installing(page)) return false;
         // The reply is built as JSON and then used as JavaScript source, which keeps the long
         // text properly quoted.
         page.end("checkManifest", false, text(obj({{"Message", str(kDiskFull)}})));
         return true;
     },
     "stream-message", "The install failed: " + kDiskFull},
    {"ReadOnlyVerify",
     [](Page& page) {
         if (!verifying(page)) return false;
         // The same call fails as in DiskFull, but after a verify the page opens the message with
         // "The check failed: " instead of "The install failed: ".
         page.end("checkManifest", false, text(obj({{"Message", str(kReadOnly)}})));
         return true;
     },
     "stream-message", "The check failed: " + kReadOnly},
    {"LogNotOpened",
     [](Page& page) {
         if (!page.signedOut()) return false;
         // No call is running here: the stand reports the failure by itself, so being signed out
         // is enough to reach the notice.
         page.js("stand.openFailed('viewLog', " + text(str(kLogPath)) + ")");
         return true;
     },
     "notice-text", "The log file could not be opened: this computer has no program set up to show it. It is " + kLogPath},
    {"StorageFailed",
     [](Page& page) {
         if (!page.streamScreen()) return false;
         // This goes to the storage banner's own element, while the game folder's message in the
         // next row goes to the common notice.
         page.js("stand.storageFailed(" + text(str(kStorage)) + ")");
         return true;
     },
     "storage-notice-text", kStorage},
    {"GameFolderBanner",
     [](Page& page) {
         if (!page.streamScreen()) return false;
         page.js("stand.raise('sanityTestFailed', " + text(str(kReadOnly)) + ")");
         return true;
     },
     "notice-text", kReadOnly},
    {"SignInRefused",
     [](Page& page) {
         if (!page.signingIn()) return false;
         page.end("login", false, text(obj({{"Message", str("The Vorn name or the password is wrong. After five more "
                                                               "tries the account is locked for an hour; ask for a "
                                                               "recovery mail to choose a new password.")}})));
         return true;
     },
     "login-error",
     "The Vorn name or the password is wrong. After five more tries the account is locked for an hour; ask for a "
     "recovery mail to choose a new password."},
    {"RefreshFailed",
     [](Page& page) {
         if (!refreshing(page)) return false;
         page.end("listStreams", false, text(obj({{"Reason", str("storage")}, {"Message", str(kDiskFull)}})));
         return true;
     },
     "streams-stale-text", "These streams could not be refreshed. " + kDiskFull},
};

// GoogleTest finds PrintTo through the argument's namespace and uses it when it describes a
// parameter; without it the struct would be printed as raw bytes.
void PrintTo(const WholeCase& c, std::ostream* out) { *out << c.name; }
void PrintTo(const WindowSize& size, std::ostream* out) { *out << size.width << "x" << size.height; }

class PageWhole : public ::testing::TestWithParam<std::tuple<WholeCase, WindowSize>> {};

// Nothing of a long message is cut: it wraps in its box, which grows, at both window sizes.
TEST_P(PageWhole, AMessageIsReadWhole) {
    // Binds by reference, so the row with its std::function and string is not copied.
    const auto& [c, size] = GetParam();
    Page page;
    ASSERT_TRUE(page.open(size.width, size.height));
    ASSERT_TRUE(c.reach(page));
    const std::string id = c.element;
    ASSERT_TRUE(page.waitFor("document.getElementById('" + id + "').textContent === " + text(str(c.text))))
        << "shown: " << page.js("document.getElementById('" + id + "').textContent").asString();
    // The probe is expected to answer with an empty string; any other answer appears in the
    // failure output.
    EXPECT_EQ(page.js("probe.cut('" + id + "')").asString(), "") << "#" << id << " is cut";
}

// Joins row and size, as in DiskFull_800x500. The size is needed because each row runs twice and
// test names must be unique; the "x" keeps to the characters GoogleTest allows.
std::string wholeName(const ::testing::TestParamInfo<std::tuple<WholeCase, WindowSize>>& info) {
    const WindowSize size = std::get<1>(info.param);
    return std::string(std::get<0>(info.param).name) + "_" + std::to_string(size.width) + "x" +
           std::to_string(size.height);
}

// Combine pairs every row with both sizes: 7 rows and 2 sizes give 14 tests.
INSTANTIATE_TEST_SUITE_P(Page, PageWhole,
                         ::testing::Combine(::testing::ValuesIn(kWhole),
                                            ::testing::Values(WindowSize{960, 580}, WindowSize{800, 500})),
                         wholeName);

// The launcher cannot write its data: the warning stays in a banner of its own, beside every
// other notice (a game folder's from the same start too), and no operation that starts clears
// it; a later one replaces it.
TEST(PageStorage, TheStorageWarningStaysBesideOtherNoticesUntilAnotherReplacesIt) {
    Page page;
    ASSERT_TRUE(page.open(960, 580));
    ASSERT_TRUE(page.streamScreen());
    // These hold JavaScript expressions, not values: each use reads the page afresh.
    const std::string storage = "document.getElementById('storage-notice-text').textContent";
    const std::string notice = "document.getElementById('notice-text').textContent";
    // By default checkVisibility ignores the CSS visibility property; the option makes an element
    // hidden that way count as not shown.
    const std::string bothShown = "['notice', 'storage-notice'].every((id) => document.getElementById(id)"
                                  ".checkVisibility({ visibilityProperty: true }))";
    // The game folder's banner, then the data folder's warning a moment later: both are read.
    page.js("stand.raise('sanityTestFailed', " + text(str(kReadOnly)) + ")");
    page.js("stand.storageFailed(" + text(str(kStorage)) + ")");
    // Waits for the later of the two messages, so that the earlier one can then be checked at once
    // for having survived it.
    ASSERT_TRUE(page.waitFor(storage + " === " + text(str(kStorage))));
    EXPECT_EQ(page.js(notice).asString(), kReadOnly);
    EXPECT_TRUE(page.js(bothShown).asBoolean());
    EXPECT_TRUE(page.js("document.getElementById('storage-notice').classList.contains('warn')").asBoolean());
    EXPECT_EQ(page.js("probe.cut('storage-notice-text')").asString(), "");
    EXPECT_EQ(page.js("probe.cut('notice-text')").asString(), "");

    // The other notice goes; the warning stays.
    ASSERT_TRUE(page.click("#notice-dismiss"));
    ASSERT_TRUE(page.waitFor(notice + " === ''"));
    EXPECT_EQ(page.js(storage).asString(), kStorage);
    page.js("stand.openFailed('viewLog', '/tmp/log.txt')");
    // Only the start is compared, since the page adds the log's path at the end.
    ASSERT_TRUE(page.waitFor(notice + ".startsWith('The log file could not be opened')"));
    EXPECT_TRUE(page.js(bothShown).asBoolean());

    // An operation that starts clears the banner of what the last one said, not this.
    ASSERT_TRUE(page.click("#refresh-streams"));
    // The warning is read while the listing runs and again after it has ended, so a clearing at
    // either point would be noticed.
    ASSERT_TRUE(page.waitFor("stand.waiting('listStreams')"));
    EXPECT_EQ(page.js(storage).asString(), kStorage);
    page.end("listStreams", true, "{Streams: [{StreamName: 'stable', BuildId: 100}]}");
    ASSERT_TRUE(page.waitFor("!stand.running.length"));
    EXPECT_EQ(page.js(storage).asString(), kStorage);

    page.js("stand.storageFailed('The launcher cannot write its log.')");
    // The comparison is exact, so it fails if the new warning were added to the old one instead of
    // replacing it.
    EXPECT_TRUE(page.waitFor(storage + " === 'The launcher cannot write its log.'"));
}

} // namespace
