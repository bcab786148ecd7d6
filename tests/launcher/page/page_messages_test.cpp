// The page's messages in the real browser: a cancel the player asked for (a sign-in, a stream
// list, an update) reads as a neutral notice; a failure keeps its fault colour. The colours are
// read from the page's own classes in the message's place, never written down here.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/launcher/page/page_driver.h"

namespace {

using namespace pagetest;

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
    return page.signingIn() && page.cancelWith("#activity-cancel") &&
           (page.end("login", false, "'canceled'"), true);
}

bool ticketSignInCancelled(Page& page) {
    if (!page.signedOut() || !page.click("#show-ticket") ||
        !page.waitFor("!document.getElementById('ticket-form').hidden"))
        return false;
    page.type("ticket-name", "tester");
    page.type("ticket-value", "ticket-1");
    if (!page.click("#ticket-submit") || !page.waitFor("stand.waiting('loginWithTicket')")) return false;
    if (!page.cancelWith("#activity-cancel")) return false;
    page.end("loginWithTicket", false, "'canceled'");
    return true;
}

// Signed in, with the first stream list running.
bool listing(Page& page) {
    if (!page.signingIn()) return false;
    page.end("login", true, "{DisplayName: 'Tester'}");
    return page.waitFor("stand.waiting('listStreams')");
}

bool refreshing(Page& page) {
    return page.streamScreen() && page.click("#refresh-streams") && page.waitFor("stand.waiting('listStreams')");
}

// An install of the selected stream, left running with its progress shown.
bool installing(Page& page) {
    return page.streamScreen() && page.click("#install") && page.waitFor("stand.waiting('checkManifest')") &&
           page.waitFor("!document.getElementById('progress').classList.contains('idle')");
}

std::function<bool(Page&)> installEnds(bool cancelled, const char* reply) {
    return [=](Page& page) {
        if (!installing(page) || (cancelled && !page.cancelWith("#progress-cancel"))) return false;
        page.end("checkManifest", false, reply);
        return true;
    };
}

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
         page.end("listStreams", false, "{Reason: 'timeout', Message: 'The Vorn service could not be reached.'}");
         return true;
     },
     "streams-stale-text", "note", "These streams could not be refreshed. The Vorn service could not be reached.",
     Looks::Warn},
    // The launcher answers a cancel with "canceled", or with whatever the step it stopped said.
    {"UpdateCancelled", installEnds(true, "'canceled'"), "stream-message", "msg", "The update was cancelled.",
     Looks::Neutral},
    {"UpdateCancelledMidStep", installEnds(true, "'Download aborted'"), "stream-message", "msg",
     "The update was cancelled.", Looks::Neutral},
    {"UpdateFailed", installEnds(false, "'No space left on the disk'"), "stream-message", "msg",
     "The update failed: No space left on the disk", Looks::Error},
};

class PageMessages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(PageMessages, ACancelLooksNeutralAndAFailureKeepsItsFaultColour) {
    const MessageCase& c = GetParam();
    Page page;
    ASSERT_TRUE(page.open(960, 580));
    ASSERT_TRUE(c.reach(page));
    const std::string id = c.element;
    ASSERT_TRUE(page.waitFor("document.getElementById('" + id + "').textContent === " + text(str(c.text))))
        << "shown: " << page.js("document.getElementById('" + id + "').textContent").asString();

    const std::string base = c.base;
    qo::Json warn = page.js("probe.colours('" + id + "', '" + base + "', '" + base + " warn')");
    qo::Json error = page.js("probe.colours('" + id + "', '" + base + "', '" + base + " error')");
    const std::string colour = warn.get("colour").asString(), neutral = warn.get("neutral").asString();
    const std::string warnColour = warn.get("fault").asString(), errorColour = error.get("fault").asString();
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

} // namespace
