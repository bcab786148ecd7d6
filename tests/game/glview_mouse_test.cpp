// The view's other buttons through real X input: the middle and extra buttons' presses, drags
// and releases, and drags with the right button, as UIEvents and as the mouse state's held buttons.
#include <gtest/gtest.h>

#include <functional>

#include "host/x11_input.h"
#include "shell_fixture.h"

using namespace shelltest;
using namespace tesk;

namespace {

struct Want {
    uint16_t type;
    int x, y;
    uint32_t button;  // key code; 0 for a move
    uint32_t action;
};

Want moved(int x, int y) { return {ET_MouseMove, x, y, 0, 0}; }
Want pressed(int x, int y, uint32_t code) { return {ET_MouseButton, x, y, code, BA_Down}; }
Want released(int x, int y, uint32_t code) { return {ET_MouseButton, x, y, code, BA_Up}; }

class GLViewMouse : public ViewFixture {};

TEST_F(GLViewMouse, OtherButtonsAndRightDragsFromRealXInput) {
    ASSERT_TRUE(xtest::open());
    int wx = 0, wy = 0;
    glfwGetWindowPos(window->native(), &wx, &wy);
    xtest::move(wx + 200, wy + 100);
    ASSERT_TRUE(testwait::waitUntil([&] { return platform->mouse.x == 200 && platform->mouse.y == 100; },
                                    [] { tesk::host::Application::shared().pollOnce(); }));
    game->take();
    const struct Case {
        const char* name;
        std::function<void()> inject;
        std::vector<Want> want;
        uint32_t held;  // the mouse state's buttons afterwards
    } cases[] = {
        {"middle press", [] { xtest::button(2, true); }, {pressed(200, 100, 3)}, 1u << 3},
        {"drag with the middle button held", [&] { xtest::move(wx + 210, wy + 105); }, {moved(210, 105)}, 1u << 3},
        {"middle release", [] { xtest::button(2, false); }, {released(210, 105, 3)}, 0},
        {"right drag",
         [&] {
             xtest::button(3, true);
             xtest::move(wx + 220, wy + 110);
         },
         {pressed(210, 105, 2), moved(220, 110)},
         1u << 2},
        {"right release", [] { xtest::button(3, false); }, {released(220, 110, 2)}, 0},
        // X numbers the extra buttons from 8 on, after the four wheel buttons.
        {"first extra button dragged",
         [&] {
             xtest::button(8, true);
             xtest::move(wx + 230, wy + 115);
             xtest::button(8, false);
         },
         {pressed(220, 110, 4), moved(230, 115), released(230, 115, 4)},
         0},
        {"second extra button", [] {
             xtest::button(9, true);
             xtest::button(9, false);
         },
         {pressed(230, 115, 5), released(230, 115, 5)},
         0},
        // The sixth button has no key code: neither press nor release reaches the game, but a
        // drag with it still moves.
        {"a button beyond the extra ones",
         [&] {
             xtest::button(10, true);
             xtest::move(wx + 240, wy + 120);
             xtest::button(10, false);
         },
         {moved(240, 120)},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.inject();
        std::vector<Call> got;
        testwait::waitUntil([&] { return got.size() >= c.want.size(); }, [&] {
            tesk::host::Application::shared().pollOnce();
            auto more = dispatches();
            got.insert(got.end(), more.begin(), more.end());
        });
        tesk::host::Application::shared().pollOnce();
        auto late = dispatches();
        got.insert(got.end(), late.begin(), late.end());
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            const UIEvent& e = got[i].event;
            const Want& w = c.want[i];
            EXPECT_EQ(unsigned(e.type), w.type) << i;
            EXPECT_EQ(e.data0, glview::positionWord(w.x, w.y)) << i;
            EXPECT_EQ(e.data1, (w.button << 8) | (w.action << 16)) << i;
            EXPECT_TRUE(got[i].hasNative) << i;
            EXPECT_TRUE(got[i].contextCurrent) << i;
        }
        EXPECT_EQ(platform->mouse.buttons, c.held);
    }
}

} // namespace
