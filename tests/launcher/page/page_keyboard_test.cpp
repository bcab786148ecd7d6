// The page with the keyboard in the real browser: Tab goes round every control of a screen, and
// every stop shows where it is (a ring that is drawn, not cut by its pane, on a control that is
// shown in the window). The presses are real key events, as the launcher sends them.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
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
    {"StreamsInTheSmallestWindow", 800, 500, [](Page& p) { return p.streamScreen(14) && p.newsLoaded(); },
     {"#signout", "#refresh-streams", "#install", "#exit"}},
    {"StreamsWhileInstalling", 960, 580,
     [](Page& p) {
         return p.streamScreen() && p.newsLoaded() && p.click("#install") && p.waitFor("stand.waiting('checkManifest')");
     },
     {"#progress-cancel", "#view-log"}},
};

class PageKeyboard : public ::testing::TestWithParam<Screen> {};

TEST_P(PageKeyboard, EveryTabStopShowsItsFocusRing) {
    const Screen& s = GetParam();
    Page page;
    ASSERT_TRUE(page.open(s.width, s.height));
    ASSERT_TRUE(s.reach(page));

    // Round the page once: from the first stop until it comes again.
    std::vector<qo::Json> stops;
    std::set<std::string> seen;
    for (int press = 0; press < 60; ++press) {
        page.tab();
        qo::Json at = page.js("probe.focused()");
        const std::string name = at.get("name").asString();
        if (!stops.empty() && name == stops.front().get("name").asString()) break;
        if (at.get("body").asBoolean()) continue;  // out of the page, into the window's frame
        stops.push_back(at);
        seen.insert(name);
    }
    ASSERT_FALSE(stops.empty()) << "Tab reached nothing";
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

} // namespace
