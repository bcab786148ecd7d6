// The page with the keyboard and the pointer in the real browser: Tab goes round every control
// of a screen, from the last to the first, and every stop shows where it is (a ring that is drawn,
// not cut by its pane, on a control that is shown in the window); a button that changed under the
// focus ignores a second quick Enter; a double click selects no text. The presses and clicks are
// real input events, as the launcher sends them.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/launcher/page/page_driver.h"

namespace {

using namespace pagetest;

struct Screen {
    const char* name;
    int width, height;
    std::function<bool(Page&)> reach;
    std::vector<std::string> stops;  // some of the stops a round must pass
};


const Screen kScreens[] = {
    {"SignIn", 960, 580, [](Page& p) { return p.signedOut(); },
     {"#login-name", "#login-password", "#login-submit", "#show-recover", "#show-ticket", "#exit"}},
    {"TicketForm", 960, 580,
     [](Page& p) { return p.signedOut() && p.click("#show-ticket") && p.waitFor("!document.getElementById('ticket-form').hidden"); },
     {"#ticket-name", "#ticket-value", "#ticket-submit", "#show-ticket"}},
    {"Streams", 960, 580, [](Page& p) { return p.streamScreen() && p.newsLoaded(); },
     {"#signout", "#refresh-streams", "#install", "#view-log"}},
    // News longer than its frame, which a browser may make a stop of its own as a pane that
    // scrolls: the frame is left out of the round, every stop still shows its ring.
    {"StreamsWithLongNews", 960, 580,
     [](Page& p) {
         p.js("stand.newsPage = " + text(str("file://" + kTestDir + "/long/news.html")));
         return p.streamScreen() && p.newsLoaded();
     },
     {"#install", "#view-log"}},
    {"StreamsInTheSmallestWindow", 800, 500, [](Page& p) { return p.streamScreen(14) && p.newsLoaded(); },
     {"#signout", "#refresh-streams", "#install", "#exit"}},
    {"StreamsWhileInstalling", 960, 580,
     [](Page& p) {
         return p.streamScreen() && p.newsLoaded() && p.click("#install") && p.waitFor("stand.waiting('checkManifest')");
     },
     {"#progress-cancel", "#view-log"}},
};

void PrintTo(const Screen& s, std::ostream* out) { *out << s.name; }

class PageKeyboard : public ::testing::TestWithParam<Screen> {};

// Where a Tab press left the focus, once it has settled: a press into the news frame (a page of
// another process) reaches the frame a moment later, and until then the page has none.
qo::Json settledFocus(Page& page) {
    qo::Json at = page.js("probe.focused()");
    const Clock::time_point end = Clock::now() + std::chrono::seconds(2);
    while (at.get("body").asBoolean() && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // between looks
        at = page.js("probe.focused()");
    }
    return at;
}

TEST_P(PageKeyboard, EveryTabStopShowsItsFocusRing) {
    const Screen& s = GetParam();
    Page page;
    ASSERT_TRUE(page.open(s.width, s.height));
    ASSERT_TRUE(s.reach(page));

    // Round the page once: from the first stop until it comes again. Every press lands on a
    // control of the page: none leaves it for a stop that shows nothing.
    std::vector<qo::Json> stops;
    std::set<std::string> seen;
    bool round = false;
    for (int press = 0; press < 60 && !round; ++press) {
        page.tab();
        qo::Json at = settledFocus(page);
        const std::string name = at.get("name").asString();
        round = !stops.empty() && name == stops.front().get("name").asString();
        if (round) break;
        EXPECT_FALSE(at.get("body").asBoolean())
            << "Tab from " << (stops.empty() ? "the start" : stops.back().get("name").asString()) << " left the controls";
        stops.push_back(at);
        seen.insert(name);
    }
    ASSERT_FALSE(stops.empty()) << "Tab reached nothing";
    EXPECT_TRUE(round) << "Tab never came round to " << stops.front().get("name").asString();
    // The round the other way: Shift+Tab goes back to the stop before, across the wrap too.
    if (round) {
        page.shiftTab();
        EXPECT_EQ(settledFocus(page).get("name").asString(), stops.back().get("name").asString());
    }
    for (const std::string& stop : s.stops) EXPECT_TRUE(seen.count(stop)) << stop << " is no Tab stop";

    for (const qo::Json& at : stops) {
        const std::string name = at.get("name").asString();
        EXPECT_TRUE(at.get("shown").asBoolean()) << name << " is a Tab stop that is not shown: " << text(at);
        EXPECT_TRUE(at.get("inView").asBoolean()) << name << " is focused outside the window: " << text(at);
        EXPECT_TRUE(at.get("ring").asBoolean()) << name << " shows no focus ring: " << text(at);
        EXPECT_EQ(at.get("clippedBy").asString(), "") << "the focus ring of " << name << " is cut: " << text(at);
    }
}

INSTANTIATE_TEST_SUITE_P(Page, PageKeyboard, ::testing::ValuesIn(kScreens),
                         [](const ::testing::TestParamInfo<Screen>& info) { return info.param.name; });

// After sign-in Install has the focus. Enter installs; the install ends and Play takes the
// focus in Install's place: a second Enter soon after was meant for Install and starts no game.
// A later, deliberate Enter does.
TEST(PageKeys, AButtonThatChangedUnderTheFocusIgnoresAQuickEnter) {
    Page page;
    ASSERT_TRUE(page.open(960, 580));
    ASSERT_TRUE(page.streamScreen());
    ASSERT_TRUE(page.waitFor("document.activeElement === document.getElementById('install')"));
    // Install itself came with the stream list: past its own short time first.
    const double listed = page.js("performance.now()").asNumber();
    ASSERT_TRUE(page.waitFor("performance.now() > " + std::to_string(listed + 600)));
    page.enter();
    ASSERT_TRUE(page.waitFor("stand.waiting('checkManifest')"));
    page.end("checkManifest", true, "'updateComplete'");
    const double ended = page.js("performance.now()").asNumber();
    ASSERT_TRUE(page.waitFor("document.activeElement === document.getElementById('play')"));

    page.enter();
    const double pressed = page.js("performance.now()").asNumber();
    ASSERT_LT(pressed - ended, 400) << "the second Enter came too late to tell";
    EXPECT_FALSE(page.js("stand.calls.some(([name]) => name === 'launch')").asBoolean()) << "the quick Enter started the game";
    EXPECT_FALSE(page.js("stand.running.length").asNumber() > 0);

    ASSERT_TRUE(page.waitFor("performance.now() > " + std::to_string(ended + 600)));
    page.enter();
    EXPECT_TRUE(page.waitFor("stand.waiting('launch')"));
}

struct DoubleClickCase {
    const char* name;
    std::function<bool(Page&)> reach;
    const char* target;
    // What the launcher's answer to the first click does before the second one, if anything.
    std::function<void(Page&)> between;
};

bool streams(Page& p) { return p.streamScreen() && p.newsLoaded(); }
bool installRunning(Page& p) { return streams(p) && p.click("#install") && p.waitFor("stand.waiting('checkManifest')"); }

const DoubleClickCase kDoubleClicks[] = {
    // The cancel ends the install at once: the second click lands where Cancel was.
    {"Cancel", installRunning, "#progress-cancel",
     [](Page& p) {
         p.end("checkManifest", false, "'canceled'");
         p.waitFor("document.getElementById('progress').classList.contains('idle')");
     }},
    {"SignOut", streams, "#signout",
     [](Page& p) {
         p.end("logout", true, "'signed out'");
         p.waitFor("!document.getElementById('signin').hidden");
     }},
    {"StreamHeading", streams, "#stream-name", {}},
    {"StreamInList", streams, "#stream-list button[data-stream='stream1']", {}},
    {"SignInHeading", [](Page& p) { return p.signedOut(); }, "#login-form h1", {}},
    {"TicketLink", [](Page& p) { return p.signedOut(); }, "#show-ticket", {}},
};

void PrintTo(const DoubleClickCase& c, std::ostream* out) { *out << c.name; }

class PageDoubleClick : public ::testing::TestWithParam<DoubleClickCase> {};

// Controls, headings and the frame around the news are no text to select.
TEST_P(PageDoubleClick, SelectsNothing) {
    const DoubleClickCase& c = GetParam();
    Page page;
    ASSERT_TRUE(page.open(960, 580));
    ASSERT_TRUE(c.reach(page));
    ASSERT_TRUE(page.doubleClick(c.target, c.between ? std::function<void()>([&] { c.between(page); }) : nullptr));
    qo::Json selection = page.js("probe.selection()");
    EXPECT_NE(selection.get("type").asString(), "Range") << "a double click on " << c.target << " selected "
                                                         << text(selection);
}

INSTANTIATE_TEST_SUITE_P(Page, PageDoubleClick, ::testing::ValuesIn(kDoubleClicks),
                         [](const ::testing::TestParamInfo<DoubleClickCase>& info) { return info.param.name; });

} // namespace
