// The page's layout in the real browser at the window's first size (960 x 580) and its smallest
// (800 x 500): an extra sign-in form fits the window in the sign-in form's place, a pane that can
// scroll shows its shades, and the news shows its last line, scrolling the stream pane if needed.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/launcher/page/page_driver.h"

namespace {

using namespace pagetest;

struct FormCase {
    const char* name;
    const char* link;
    const char* form;
};

const FormCase kForms[] = {
    {"Ticket", "#show-ticket", "ticket-form"},
    {"Recovery", "#show-recover", "recover-form"},
};

class PageForms : public ::testing::TestWithParam<FormCase> {};

// The card's heading and the whole form are in the window as it opens, nothing scrolled.
TEST_P(PageForms, AnExtraFormFitsTheWindowWithoutScrolling) {
    const FormCase& c = GetParam();
    Page page;
    ASSERT_TRUE(page.open(960, 580));
    ASSERT_TRUE(page.signedOut());
    ASSERT_TRUE(page.click(c.link));
    ASSERT_TRUE(page.waitFor(std::string("!document.getElementById('") + c.form + "').hidden"));
    qo::Json at = page.js(std::string("(() => {"
                                      "  const pane = document.getElementById('signin');"
                                      "  const form = document.getElementById('") + c.form + "');"
                          "  const heading = [...document.querySelectorAll('.card h1, .card h2')]"
                          "    .find((h) => h.getBoundingClientRect().height > 0);"
                          "  const p = pane.getBoundingClientRect(), f = form.getBoundingClientRect();"
                          "  const h = heading.getBoundingClientRect();"
                          "  return { scrolled: pane.scrollTop + document.scrollingElement.scrollTop,"
                          "           heading: heading.textContent, headingTop: h.top, paneTop: p.top,"
                          "           formBottom: f.bottom, shownBottom: Math.min(p.top + pane.clientHeight, innerHeight) };"
                          "})()");
    const std::string shown = text(at);
    EXPECT_EQ(at.get("scrolled").asNumber(-1), 0) << shown;
    EXPECT_GE(at.get("headingTop").asNumber(), at.get("paneTop").asNumber()) << "the heading is above the pane: " << shown;
    EXPECT_LE(at.get("formBottom").asNumber(), at.get("shownBottom").asNumber() + 0.5) << "the form is cut: " << shown;
}

INSTANTIATE_TEST_SUITE_P(Page, PageForms, ::testing::ValuesIn(kForms),
                         [](const ::testing::TestParamInfo<FormCase>& info) { return info.param.name; });

struct PaneCase {
    const char* name;
    std::function<bool(Page&)> reach;
    const char* pane;
};

const PaneCase kPanes[] = {
    {"Stream", [](Page& p) { return p.streamScreen(); }, "stream"},
    {"StreamList", [](Page& p) { return p.streamScreen(14); }, "streams"},
};

class PageShades : public ::testing::TestWithParam<PaneCase> {};

// The browser shows no scroll bars: a pane with more than it shows has its shades. (The sign-in
// pane has all of its card in view even in the smallest window.)
TEST_P(PageShades, APaneThatCanScrollHasItsShades) {
    const PaneCase& c = GetParam();
    Page page;
    ASSERT_TRUE(page.open(800, 500));
    ASSERT_TRUE(c.reach(page));
    qo::Json at = page.js(std::string("(() => { const el = document.getElementById('") + c.pane + "');"
                          " return { scrollHeight: el.scrollHeight, clientHeight: el.clientHeight,"
                          "          overflow: getComputedStyle(el).overflowY, scroller: el.matches('.scroller'),"
                          "          image: getComputedStyle(el).backgroundImage }; })()");
    ASSERT_GT(at.get("scrollHeight").asNumber(), at.get("clientHeight").asNumber())
        << "#" << c.pane << " has nothing more to show: " << text(at);
    EXPECT_TRUE(at.get("scroller").asBoolean()) << "#" << c.pane << " is no .scroller";
    EXPECT_NE(at.get("image").asString(), "none") << "#" << c.pane << " has no shades: " << text(at);
}

INSTANTIATE_TEST_SUITE_P(Page, PageShades, ::testing::ValuesIn(kPanes),
                         [](const ::testing::TestParamInfo<PaneCase>& info) { return info.param.name; });

struct Size {
    int width, height;
};

class PageNews : public ::testing::TestWithParam<Size> {};

// The news frame is tall enough for its page's last line, and its bottom is in the window, at
// once or after scrolling the stream pane to its end.
TEST_P(PageNews, TheNewsShowsItsLastLine) {
    const Size size = GetParam();
    Page page;
    ASSERT_TRUE(page.open(size.width, size.height));
    ASSERT_TRUE(page.streamScreen());
    ASSERT_TRUE(page.newsLoaded());
    qo::Json inside = page.frameJs("/news.html", "({ text: document.getElementById('last').textContent,"
                                                 "   bottom: document.getElementById('last').getBoundingClientRect().bottom,"
                                                 "   height: innerHeight })");
    ASSERT_EQ(inside.get("text").asString(), "Coming soon...");
    EXPECT_LE(inside.get("bottom").asNumber(), inside.get("height").asNumber())
        << "the news frame cuts its last line: " << text(inside);

    qo::Json at = page.js("(() => { const pane = document.getElementById('stream');"
                          " pane.scrollTop = pane.scrollHeight;"
                          " const p = pane.getBoundingClientRect(), n = document.getElementById('news').getBoundingClientRect();"
                          " return { newsBottom: n.bottom, newsHeight: n.height,"
                          "          shownBottom: Math.min(p.top + pane.clientTop + pane.clientHeight, innerHeight) }; })()");
    EXPECT_LE(at.get("newsBottom").asNumber(), at.get("shownBottom").asNumber() + 0.5)
        << "the news frame's bottom cannot be reached: " << text(at);
}

INSTANTIATE_TEST_SUITE_P(Page, PageNews, ::testing::Values(Size{960, 580}, Size{800, 500}),
                         [](const ::testing::TestParamInfo<Size>& info) {
                             return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

} // namespace
