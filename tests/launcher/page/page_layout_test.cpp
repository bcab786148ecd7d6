// The page's layout in the real browser at the window's first size (960 x 580) and its smallest
// (800 x 500): an extra sign-in form fits the window in the sign-in form's place, a pane that can
// scroll shows its shades, and the news shows its last line, scrolling the stream pane if needed.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "tests/launcher/page/page_driver.h"

namespace {

using namespace pagetest;

// The two strings name elements in different ways: link is a CSS selector for click, with its '#',
// while form is a bare id that goes into getElementById.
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
    // The click returns once the browser has taken the input events, which does not say that the
    // form is already up, so the test polls for it before measuring.
    ASSERT_TRUE(page.waitFor(std::string("!document.getElementById('") + c.form + "').hidden"));
    // The heading is the first h1 or h2 in a card with a box of some height, since an element that
    // is not displayed measures 0. Without one, the script throws and Page::js fails the test.
    // shownBottom is the nearer of two edges, the pane's own and the window's: a pane at 60 with
    // 600 of inner height in a window 580 high gives 580.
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
    // Boxes are measured from the window's edge, so a scrolled pane could show the form's bottom
    // while its heading had gone off the top. The sum of both scroll offsets must be 0 for the
    // next two checks to mean that everything fits at once.
    EXPECT_EQ(at.get("scrolled").asNumber(-1), 0) << shown;
    EXPECT_GE(at.get("headingTop").asNumber(), at.get("paneTop").asNumber()) << "the heading is above the pane: " << shown;
    // Half a pixel is allowed because layout boxes can have fractional edges: against a shown
    // bottom of 580, a form ending at 580.4 passes and one ending at 581 fails.
    EXPECT_LE(at.get("formBottom").asNumber(), at.get("shownBottom").asNumber() + 0.5) << "the form is cut: " << shown;
}

INSTANTIATE_TEST_SUITE_P(Page, PageForms, ::testing::ValuesIn(kForms),
                         [](const ::testing::TestParamInfo<FormCase>& info) { return info.param.name; });

struct LinksCase {
    const char* name;
    int width, height;
    const char* link;  // opens the form whose link row is looked at; none: the sign-in form's
};

// A null link leaves the sign-in form as it came up. The extra forms are measured at both window
// sizes, as their link rows have less width to share in the small one.
const LinksCase kLinks[] = {
    {"SignIn", 960, 580, nullptr},
    {"Ticket", 960, 580, "#show-ticket"},
    {"TicketSmallest", 800, 500, "#show-ticket"},
    {"Recovery", 960, 580, "#show-recover"},
    {"RecoverySmallest", 800, 500, "#show-recover"},
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it, a
// failing case would be shown as the raw bytes of the struct.
void PrintTo(const LinksCase& c, std::ostream* out) { *out << c.name; }

class PageLinks : public ::testing::TestWithParam<LinksCase> {};

// The links under a form stand apart, each whole, inside the card: beside each other with a gap,
// or one below the other.
TEST_P(PageLinks, TheLinksAreSpacedInsideTheCard) {
    const LinksCase& c = GetParam();
    Page page;
    ASSERT_TRUE(page.open(c.width, c.height));
    ASSERT_TRUE(page.signedOut());
    if (c.link) {
        ASSERT_TRUE(page.click(c.link));
        // Both extra forms take the sign-in form's place, so waiting for that one to hide serves
        // either link, and the case needs no form id.
        ASSERT_TRUE(page.waitFor("document.getElementById('login-form').hidden"));
    }
    // A button's box and its text are measured apart, because text can run out of its box without
    // making the box wider; the range around the button's contents gives the text's own rectangle.
    // The card's inner edges are its box less the padding, where parseFloat turns a computed value
    // such as "24px" into 24.
    qo::Json at = page.js("(() => {"
                          "  const card = document.querySelector('.links').parentElement;"
                          "  const k = card.getBoundingClientRect(), s = getComputedStyle(card);"
                          "  const inner = { left: k.left + parseFloat(s.paddingLeft), right: k.right - parseFloat(s.paddingRight) };"
                          "  const links = [...document.querySelectorAll('.links button')].map((b) => {"
                          "    const r = b.getBoundingClientRect(), range = document.createRange();"
                          "    range.selectNodeContents(b);"
                          "    const t = range.getBoundingClientRect();"
                          "    return { text: b.textContent, left: r.left, right: r.right, top: r.top, bottom: r.bottom,"
                          "             textLeft: t.left, textRight: t.right, textTop: t.top, textBottom: t.bottom }; });"
                          "  return { card: inner, links };"
                          "})()");
    const std::string shown = text(at);
    const qo::Json card = at.get("card"), links = at.get("links");
    // The selector covers the whole document, so this also requires that the page has one row of
    // two link buttons; the reads of index 0 and 1 below depend on it.
    ASSERT_EQ(links.arrayLength(), 2u) << shown;
    for (size_t i = 0; i < 2; ++i) {
        const qo::Json l = links.get(i);
        // These checks are horizontal: the text must start and end within the card's padding, and
        // must also end within its own button.
        EXPECT_GE(l.get("textLeft").asNumber(), card.get("left").asNumber() - 0.5) << "left of the card: " << shown;
        EXPECT_LE(l.get("textRight").asNumber(), card.get("right").asNumber() + 0.5) << "past the card's edge: " << shown;
        EXPECT_LE(l.get("textRight").asNumber(), l.get("right").asNumber() + 0.5) << "past its own box: " << shown;
    }
    const qo::Json a = links.get(0), b = links.get(1);
    // Links count as stacked when the second text starts no higher than the first one's bottom,
    // less half a pixel. With a first bottom of 400, a second top of 399.6 is stacked and needs no
    // gap, while 385 means they share a row.
    const bool stacked = b.get("textTop").asNumber() >= a.get("textBottom").asNumber() - 0.5;
    if (!stacked) {
        // Taken in document order, from the first text's right edge to the second's left.
        // Overlapping texts give a negative number and fail too.
        EXPECT_GE(b.get("textLeft").asNumber() - a.get("textRight").asNumber(), 8) << "no gap between the links: " << shown;
    }
}

INSTANTIATE_TEST_SUITE_P(Page, PageLinks, ::testing::ValuesIn(kLinks),
                         [](const ::testing::TestParamInfo<LinksCase>& info) { return info.param.name; });

// pane is a bare element id, and reach must leave that pane displayed, since a hidden one would
// measure 0 in both heights.
struct PaneCase {
    const char* name;
    std::function<bool(Page&)> reach;
    const char* pane;
};

// Each case needs enough content to overflow its pane at 800 x 500: two streams do for the stream
// pane, while the list of streams takes 14.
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
    // This is the test's precondition: a pane whose content fits would prove nothing about shades.
    // If a layout change makes it fit, the test stops here, and the case needs more content.
    ASSERT_GT(at.get("scrollHeight").asNumber(), at.get("clientHeight").asNumber())
        << "#" << c.pane << " has nothing more to show: " << text(at);
    // The class and the computed background are checked separately, because carrying the class
    // does not prove that the stylesheet really draws an image on this element.
    EXPECT_TRUE(at.get("scroller").asBoolean()) << "#" << c.pane << " is no .scroller";
    EXPECT_NE(at.get("image").asString(), "none") << "#" << c.pane << " has no shades: " << text(at);
}

INSTANTIATE_TEST_SUITE_P(Page, PageShades, ::testing::ValuesIn(kPanes),
                         [](const ::testing::TestParamInfo<PaneCase>& info) { return info.param.name; });

// Shared by the news tests and the tests of a still page, as the window's size in CSS pixels; open
// sets a device scale factor of 1.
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
    // streamScreen waits for the page's own elements and operations, not for the news document.
    // Without this wait, frameJs could find no frame yet, or one still loading.
    ASSERT_TRUE(page.newsLoaded());
    // This runs inside the frame, so the box and innerHeight are both in the frame's coordinates
    // and can be compared directly. The outer parentheses make the braces an object literal rather
    // than a block.
    qo::Json inside = page.frameJs("/news.html", "({ text: document.getElementById('last').textContent,"
                                                 "   bottom: document.getElementById('last').getBoundingClientRect().bottom,"
                                                 "   height: innerHeight })");
    ASSERT_EQ(inside.get("text").asString(), "Coming soon...");
    EXPECT_LE(inside.get("bottom").asNumber(), inside.get("height").asNumber())
        << "the news frame cuts its last line: " << text(inside);

    // Back in the page's own coordinates. The browser limits scrollTop to the largest possible
    // offset, so asking for scrollHeight goes to the end, and does nothing when the pane has no
    // more to show. clientTop adds the pane's top border, so that shownBottom is the lower edge of
    // its inner area.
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
                             // GoogleTest accepts letters, digits and underscores in these names
                             // and needs them to be unique, which gives 960x580 here.
                             return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

// [SECTION] The page sits still

// The boxes of what stands on the stream screen, by id, as the player sees them.
const char* const kStillBoxes =
    "(() => { const out = {};"
    "  for (const id of ['streams-head', 'stream-list', 'stream-name', 'stream-actions', 'progress', 'news', 'bottom'])"
    "    { const b = probe.box(document.getElementById(id)); out[id] = [b.left, b.top, b.right, b.bottom].join(' '); }"
    "  return out; })()";

const std::string kLongFailure =
    "There is not enough free space in the game folder /home/player/games/stable. The update needs up to 512 KB "
    "there, and 252 KB is free. Free some space and try again.";

struct StillCase {
    const char* name;
    // Brings the message from the stream screen; the text it shows and the element it shows in.
    std::function<bool(Page&)> message;
    // The bare id of the element that holds the text, handed to probe.cut once the message is up.
    const char* shownIn;
};

// reply is put into the script as JavaScript source, so callers pass JSON text, which is also a
// valid expression. Page::end returns no result: if it fails, the waitFor below sees the recorded
// failure and gives up instead of polling to its limit. A text that is not empty counts as the
// message, so start from a screen without one.
bool installFails(Page& page, const std::string& reply) {
    if (!page.click("#install") || !page.waitFor("stand.waiting('checkManifest')")) return false;
    page.end("checkManifest", false, reply);
    return page.waitFor("!stand.running.length && document.getElementById('stream-message').textContent !== ''");
}

const StillCase kStill[] = {
    {"LongFailure", [](Page& p) { return installFails(p, text(obj({{"Message", str(kLongFailure)}}))); },
     "stream-message"},
    {"FailureWithWhatIsKept",
     [](Page& p) {
         // The message and the state line are two elements; the state line is the one examined for
         // this case, so its text is waited for as well.
         return installFails(p, text(obj({{"Message", str(kLongFailure)}, {"Kept", str("44.0 MB of 127 MB")}}))) &&
                p.waitFor("document.getElementById('stream-state').textContent.includes('already downloaded')");
     },
     "stream-state"},
    {"Notice",
     [](Page& p) {
         // No operation is running here, so nothing has to be ended. This notice is shown by
         // losing its 'off' class, whereas the storage notice below goes by the hidden attribute,
         // hence the different waits.
         p.js("stand.openFailed('viewLog', '/home/player/.local/share/Vorn Entertainment/VornLauncher/log.txt')");
         return p.waitFor("!document.getElementById('notice').classList.contains('off')");
     },
     "notice-text"},
    {"StorageWarning",
     [](Page& p) {
         p.js("stand.storageFailed('The launcher cannot write its data in /home/player/.local/share (No space left "
              "on device). Free some space and restart the launcher.')");
         return p.waitFor("!document.getElementById('storage-notice').hidden");
     },
     "storage-notice-text"},
};

void PrintTo(const StillCase& c, std::ostream* out) { *out << c.name; }
// The still-page parameter is a tuple, which GoogleTest prints element by element, so the size
// needs its own printer beside the case's.
void PrintTo(const Size& s, std::ostream* out) { *out << s.width << "x" << s.height; }

// Four messages combined with two window sizes make eight tests, each with a page of its own.
class PageStill : public ::testing::TestWithParam<std::tuple<StillCase, Size>> {};

// No empty band stands under the header, and a message, however long, moves nothing of the
// screen: every box is where it was before it came; the message is read whole.
TEST_P(PageStill, AMessageMovesNothingOfTheScreen) {
    const auto& [c, size] = GetParam();
    Page page;
    ASSERT_TRUE(page.open(size.width, size.height));
    ASSERT_TRUE(page.streamScreen());
    // Taken before the message comes, because two of the cases bring up a notice. The header's
    // bottom must equal the screen's top exactly, with no tolerance for rounding.
    qo::Json top = page.js("[probe.box(document.getElementById('top')).bottom, probe.box(document.getElementById('main')).top,"
                           " probe.box(document.getElementById('banners')).height]");
    EXPECT_EQ(top.get(0).asNumber(), top.get(1).asNumber()) << "a band between the header and the screen: " << text(top);
    EXPECT_EQ(top.get(2).asNumber(), 0) << "the notices' band is there without a notice";
    // The same script runs before and after the message and lists the same ids in the same order,
    // so comparing the two as text is enough: any edge that moved, even by a fraction of a pixel,
    // changes the string. The printed difference names the element.
    const qo::Json before = page.js(kStillBoxes);
    ASSERT_TRUE(c.message(page));
    // An empty answer means that nothing cuts the text. Together with the comparison below, this
    // rules out keeping the screen still by clipping a long message.
    EXPECT_EQ(page.js("probe.cut('" + std::string(c.shownIn) + "')").asString(), "") << c.shownIn << " is cut";
    EXPECT_EQ(text(page.js(kStillBoxes)), text(before));
}

INSTANTIATE_TEST_SUITE_P(Page, PageStill,
                         ::testing::Combine(::testing::ValuesIn(kStill), ::testing::Values(Size{960, 580}, Size{800, 500})),
                         [](const ::testing::TestParamInfo<std::tuple<StillCase, Size>>& info) {
                             // Joins both halves of the tuple so that every combination has a
                             // distinct name, such as LongFailure_960x580.
                             const Size& s = std::get<1>(info.param);
                             return std::string(std::get<0>(info.param).name) + "_" + std::to_string(s.width) + "x" +
                                    std::to_string(s.height);
                         });

} // namespace
