// Sign-in, account and stream-list operations driven through the page, against the development
// service on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/launcher/launcher_fixture.h"
#include "tools/devservice/devservice.h"
#include "tools/loopback/throwaway_ca.h"

namespace launchertest {
namespace {

using devservice::Service;
using devservice::Switches;

// The build file is written before the JSON is put together, so the folder named in "builds"
// exists by the time the service reads it. The path is pasted between two raw string pieces
// unescaped, so it must hold no character that JSON would need escaped. The two accounts serve
// different sign-ins: "player" uses its password, "quiet" has a ticket fixed in advance.
std::string serviceConfig(const TempDir& dir) {
    dir.write("builds/v1/bin/game", "#!/bin/sh\n");
    return R"({"titleId": 7,
        "accounts": [{"name": "player", "password": "pa55word", "displayName": "Player One",
                      "email": "player@example.com"},
                     {"name": "quiet", "password": "x", "displayName": "", "email": "quiet@example.com",
                      "ticket": "kept-ticket"}],
        "streams": [{"name": "stable", "titleId": 7, "builds": [{"id": "100", "folder": ")" +
           (dir / "builds/v1") + R"("}]}]})";
}

// Everything is read from dir, and the build's folder lies in it too, so the folder has to outlive
// the service made from the result.
devservice::Config loadConfig(const TempDir& dir) {
    dir.write("service.json", serviceConfig(dir));
    return devservice::Config::load(dir / "service.json");
}

// A launcher whose page talks to the development service over HTTPS.
class AccountTest : public ::testing::Test {
protected:
    // The harness takes the service's URL in its initializer, so the service must already exist at
    // that point; the member order below sees to that. The CA certificate is written between the
    // harness's construction and start(), so the launcher finds it in place when it starts.
    AccountTest() : harness({"--service-url", service.serviceUrl()}) {
        harness.dir.write("ui/cacert.pem", readText(Service::caFile()));
        harness.start();
    }
    // The launcher goes first, then the service's threads, then the temporary folders.
    ~AccountTest() override {
        harness.gui.reset();
        // From here on the reference `service` dangles, so nothing later in the destruction may
        // use it. Without this line the reverse member order would destroy the harness, its folder
        // included, before the service.
        owned.reset();
    }
    // Reads in binary so that the bytes arrive unchanged. A file that cannot be opened gives an
    // empty string, not a failure here.
    static std::string readText(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Starts a page operation and waits for its result: (success, text).
    std::pair<bool, std::string> run(const std::string& name, std::vector<Value> args = {}) {
        // Returns only with the operation's result. Tests that must act while an operation runs,
        // as the cancelling ones do, start it with callText() and wait with waitForResult().
        return harness.runOperation(name, std::move(args));
    }
    qo::Json parse(const std::string& text) {
        std::istringstream in(text);
        return qo::Json::readFrom(in);
    }

    // The order of these members is the order of construction: the folder holds the configuration
    // the service loads, and the service supplies the URL the harness is started with. Moving one
    // of them would use a member before it is built.
    TempDir serviceDir;
    std::unique_ptr<Service> owned = std::make_unique<Service>(loadConfig(serviceDir));
    Service& service = *owned;
    LauncherHarness harness;
};

// These must match the launcher's wording exactly: the transport test compares the whole "Message"
// with them, while the other tests look for them inside the published text.
const char* const kCannotReach = "Cannot reach the Vorn service. Check your internet connection and try again.";
const char* const kServiceProblem = "The Vorn service has a problem right now. Try again later.";
const char* const kNotInTime = "The Vorn service did not answer in time. Try again in a moment.";
const char* const kNotTrusted = "The connection to the Vorn service could not be trusted, so it was not used.";

TEST_F(AccountTest, LoginOutcomesReachThePage) {
    // What a sign-in may leave as the session ticket: one the service accepts, no text at all, or
    // the word "null".
    enum Ticket { Open, Empty, Null };
    struct Case {
        const char* what;
        std::string password;
        Switches switches;
        bool success;
        std::string message;  // failure: part of the published "Message"
        const char* reason;   // failure: its "Reason"; "" when the service's reply speaks for itself
        Ticket ticket;
    };
    // One launcher runs through all the cases, so their order matters. The first leaves a valid
    // ticket behind, and the wrong password after it therefore shows that a failed sign-in also
    // drops the ticket held before.
    const Case cases[] = {
        {"right password", "pa55word", {}, true, "", "", Open},
        {"wrong password", "nope", {}, false, "Invalid user name or password", "", Empty},
        {"server error", "pa55word", {.serverError = true}, false, kServiceProblem, "service", Empty},
        {"reply not JSON", "pa55word", {.notJson = true}, false, kServiceProblem, "service", Empty},
        {"reply without ticket", "pa55word", {.noTicket = true}, true, "", "", Null},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case hands over a complete set of switches, with unnamed ones at their defaults, so
        // a fault turned on for one case does not last into the next.
        service.setSwitches(c.switches);
        // Made before the operation starts and anew in each case, so the checks below see this
        // case's log lines.
        CapturedLog log;
        auto [ok, text] = run("login", {std::string("player"), c.password});
        EXPECT_EQ(ok, c.success) << text;
        qo::Json reply = parse(text);
        if (!c.success) {
            EXPECT_EQ(reply.get("ErrorCode").asNumber(), -1) << text;
            EXPECT_NE(reply.get("Message").asString().find(c.message), std::string::npos) << text;
            // A refusal in the service's own words carries no "Reason"; the default "" makes the
            // missing key compare equal to the empty reason in the table.
            EXPECT_EQ(reply.get("Reason").asString(""), c.reason) << text;
            // The service's own words for a server fault stay in the log.
            if (c.switches.serverError) {
                EXPECT_TRUE(log.contains("Internal server error")) << ::testing::PrintToString(log.lines());
            }
        } else {
            EXPECT_EQ(reply.get("DisplayName").asString(), "Player One");
        }
        EXPECT_FALSE(log.contains("pa55word")) << "the password reached the log";
        const std::string ticket = harness.gui->sessionTicket();
        switch (c.ticket) {
        case Open: EXPECT_TRUE(service.validTicket(ticket)) << ticket; break;
        case Empty: EXPECT_EQ(ticket, ""); break;
        // A missing ticket is read as JSON null, whose text is the word "null". The sign-in still
        // counts as a success, so the launcher then holds that word as its ticket.
        case Null: EXPECT_EQ(ticket, "null"); break;
        }
    }
}

// Every operation that asks the service tells the player, in one sentence for each kind of
// failure, that the service could not be asked; the library's text goes to the log.
TEST(AccountFailures, EachKindOfTransportFailureHasItsSentence) {
    // The service is shared, but each case builds its own launcher, because the address and the CA
    // file have to be settled before start(). That is why the test does without the AccountTest
    // fixture.
    TempDir serviceDir;
    Service service(loadConfig(serviceDir));
    struct Case {
        const char* what;
        bool reachable;   // false: a port that refuses connections
        bool trusted;     // false: the launcher's CA file is another CA's
        const char* reason;
        const char* sentence;
        const char* logged;  // part of the WARN line's detail
    };
    // The last column holds only the steady part of the logged detail; for the refused connection
    // it stops before the port number, which can vary.
    const Case cases[] = {
        {"unreachable", false, true, "unreachable", kCannotReach, "Failed to connect to 127.0.0.1 port "},
        {"untrusted", true, false, "untrusted", kNotTrusted, "certificate"},
        {"timed out", true, true, "timeout", kNotInTime, "Nothing received for 1 second"},
    };
    const std::pair<const char*, std::vector<Value>> operations[] = {
        {"login", {std::string("player"), std::string("pa55word")}},
        {"loginWithTicket", {std::string("quiet"), std::string("kept-ticket")}},
        {"getAccountInfo", {std::string("player@example.com")}},
        {"listStreams", {}},
    };
    // Runs parallel to operations: entry i is the name the log uses for operation i. A new
    // operation needs an entry at the same place in both arrays and a higher bound in the loop
    // below.
    const char* const what[] = {"Sign-in", "Sign-in with a ticket", "The account recovery mail", "The stream list"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args;
        if (c.reachable) args = {"--service-url", service.serviceUrl()};
        LauncherHarness harness(args);
        // With another CA's file the service is reachable but its certificate does not verify, so
        // the failure comes from the trust check and not from the connection.
        harness.dir.write("ui/cacert.pem", readAll(c.trusted ? Service::caFile() : loopback::ThrowawayCa::get().otherCaFile()));
        harness.start();
        harness.gui->setStallTimeout(1);
        // Only the timeout case delays the reply. Sixty seconds is far beyond the one-second stall
        // limit, so the limit ends each operation first. The reason is turned into a std::string
        // so that the text is compared, not the pointers.
        service.setSwitches({.slowMs = std::string(c.reason) == "timeout" ? 60000 : 0});
        for (size_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(operations[i].first);
            CapturedLog log;
            auto [ok, text] = harness.runOperation(operations[i].first, operations[i].second);
            EXPECT_FALSE(ok) << text;
            std::istringstream in(text);
            const qo::Json reply = qo::Json::readFrom(in);
            EXPECT_EQ(reply.get("ErrorCode").asNumber(), -1) << text;
            EXPECT_EQ(reply.get("Message").asString(), c.sentence) << text;
            EXPECT_EQ(reply.get("Reason").asString(), c.reason) << text;
            EXPECT_TRUE(log.contains(std::string(" WARN ") + what[i] + " failed: ")) << text;
            EXPECT_TRUE(log.contains(c.logged)) << ::testing::PrintToString(log.lines());
            // This covers loginWithTicket too: the ticket it was given is not kept when the
            // service could not be asked.
            EXPECT_EQ(harness.gui->sessionTicket(), "");
        }
        service.setSwitches({});
        harness.gui.reset();
    }
}

TEST_F(AccountTest, EmptyArgumentsAreRefusedAndLeaveTheLauncherFree) {
    // A refused call returns "" in place of an operation number, and no result follows. So these
    // use callText(); run() would wait for a result that does not come.
    EXPECT_EQ(harness.callText("login", {std::string("player"), std::string("")}), "");
    EXPECT_EQ(harness.callText("login", {std::string(""), std::string("pa55word")}), "");
    EXPECT_EQ(harness.callText("loginWithTicket", {std::string("player"), std::string("")}), "");
    EXPECT_EQ(harness.callText("getAccountInfo", {std::string("")}), "");
    EXPECT_FALSE(harness.gui->busy());
    // The refusals must have given the operation slot back, or this valid sign-in would be refused
    // as well.
    EXPECT_TRUE(run("login", {std::string("player"), std::string("pa55word")}).first);
}

TEST_F(AccountTest, CancelEndsASlowLoginSignedOut) {
    service.setSwitches({.slowMs = 60000});
    const std::string id = harness.callText("login", {std::string("player"), std::string("pa55word")});
    ASSERT_FALSE(id.empty());
    // Waits until the service has seen the request, so that the cancel meets a transfer under way
    // and not an operation still starting. The frames keep the launcher running meanwhile; 1000
    // rounds of 5 ms bound the wait at a little over five seconds.
    for (int i = 0; i < 1000 && service.online().hitCount("/GC/Authenticate") == 0; ++i) {
        harness.frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    harness.call("asyncCancel");
    // A cancelled operation still delivers its one result: the number, the success flag and the
    // text.
    PageEvent e = harness.waitForResult(id);
    ASSERT_EQ(e.args.size(), 3u);
    EXPECT_FALSE(std::get<bool>(e.args[1]));
    EXPECT_EQ(harness.gui->sessionTicket(), "");
}

TEST_F(AccountTest, AServiceThatStopsAnsweringFailsTheOperationWithinTheStallLimit) {
    harness.gui->setStallTimeout(1);
    service.setSwitches({.slowMs = 60000});
    struct Case {
        const char* operation;
        std::vector<Value> args;
        std::string message;  // part of the published text
    };
    const Case cases[] = {
        {"login", {std::string("player"), std::string("pa55word")}, kNotInTime},
        {"loginWithTicket", {std::string("quiet"), std::string("kept-ticket")}, kNotInTime},
        {"listStreams", {}, kNotInTime},
    };
    for (const Case& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        auto [ok, text] = run(c.operation, c.args);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_FALSE(ok) << c.operation;
        EXPECT_NE(text.find(c.message), std::string::npos) << c.operation << ": " << text;
        // The lower bound shows that the operation really waited for the one-second limit, with a
        // little slack for the clock. The upper one leaves room for a slow machine yet stays far
        // below the service's 60-second delay.
        EXPECT_GE(seconds, 0.9) << c.operation;
        EXPECT_LT(seconds, 8.0) << c.operation;
        // The operation slot is free again at once.
        EXPECT_FALSE(harness.gui->busy()) << c.operation;
    }
    EXPECT_EQ(harness.gui->sessionTicket(), "");
    service.setSwitches({});
    // With the delay gone the same launcher signs in again, so the timeouts left nothing behind
    // that blocks later operations.
    EXPECT_TRUE(run("login", {std::string("player"), std::string("pa55word")}).first);
}

TEST_F(AccountTest, TicketSignInAndSignOut) {
    auto [ok, text] = run("loginWithTicket", {std::string("quiet"), std::string("kept-ticket")});
    EXPECT_TRUE(ok) << text;
    EXPECT_EQ(parse(text).get("VornName").asString(), "quiet");
    EXPECT_EQ(harness.gui->sessionTicket(), "kept-ticket");

    std::tie(ok, text) = run("logout");
    EXPECT_TRUE(ok);
    EXPECT_EQ(text, "signed out");
    EXPECT_EQ(harness.gui->sessionTicket(), "");
    // Signing out twice is no error: the second call runs as an operation of its own and gives the
    // same text.
    std::tie(ok, text) = run("logout");  // already signed out
    EXPECT_EQ(text, "signed out");

    std::tie(ok, text) = run("loginWithTicket", {std::string("quiet"), std::string("forged")});
    EXPECT_FALSE(ok);
    EXPECT_EQ(parse(text).get("ErrorCode").asNumber(), -1);
    // The launcher was signed out before this attempt, so the empty ticket shows that "forged"
    // itself was not kept.
    EXPECT_EQ(harness.gui->sessionTicket(), "") << "a refused ticket is dropped";
}

TEST_F(AccountTest, RecoveryMail) {
    auto [ok, text] = run("getAccountInfo", {std::string("player@example.com")});
    EXPECT_TRUE(ok);
    // Success carries no text, so the page has only the flag to go by.
    EXPECT_EQ(text, "");
    std::tie(ok, text) = run("getAccountInfo", {std::string("stranger@example.com")});
    EXPECT_FALSE(ok);
    // The service's refusal is passed on whole, without the "ErrorCode" that transport failures
    // and a wrong password get.
    EXPECT_EQ(text, R"({"Message":"No account found with that email address."})");
    // Just the known address is recorded: the request for the stranger's sent no mail.
    EXPECT_EQ(service.recoveryMails(), std::vector<std::string>{"player@example.com"});
}

TEST_F(AccountTest, StreamListAsThePageReceivesIt) {
    auto [ok, text] = run("listStreams");
    EXPECT_FALSE(ok) << "signed out: the service refuses the list";
    EXPECT_EQ(text, R"({"Message":"Couldn't parse stream information"})");
    EXPECT_TRUE(harness.gui->streams().empty());
    ASSERT_TRUE(run("login", {std::string("player"), std::string("pa55word")}).first);

    std::tie(ok, text) = run("listStreams");
    ASSERT_TRUE(ok) << text;
    EXPECT_EQ(parse(text).get("Streams").get(size_t(0)).get("StreamName").asString(), "stable");
    ASSERT_EQ(harness.gui->streams().count("stable"), 1u);
    const LauncherGUI::StreamInfo& s = harness.gui->streams().at("stable");
    EXPECT_EQ(s.BuildId, "100");
    EXPECT_EQ(s.TitleId, 7);
    EXPECT_EQ(s.DownloadUrl, service.downloadHost("stable").downloadUrl());
    // The service's configuration sets neither a title folder nor a manifest name for this stream.
    // The folder expected here equals the stream's name.
    EXPECT_EQ(s.TitleFolder, "stable");
    EXPECT_EQ(s.ManifestName, "manifest.gz");

    struct Case {
        std::string reply;
        bool success;
        std::vector<std::string> names;  // the table's keys afterwards
        std::string buildOfFirst;
        int titleOfFirst;
    };
    // Of two entries with one name the later wins. TitleId keeps 16 bits, so 70000 becomes 70000 -
    // 65536 = 4464, while the text "12" is read as 12. A missing name or build becomes "null". An
    // entry that cannot be read ends the parsing with a failure, but the entries before it stay.
    // The reply {} clears the "null" entry of the case before it: a reply that arrives replaces
    // the table even when it is unusable.
    const Case cases[] = {
        {R"({"Streams":[]})", true, {}, "", 0},
        {R"({"Streams":[{"StreamName":"a","BuildId":"1"},{"StreamName":"a","BuildId":"2"}]})", true, {"a"}, "2", 0},
        {R"({"Streams":[{"StreamName":"a","BuildId":12,"TitleId":70000}]})", true, {"a"}, "12", 4464},
        {R"({"Streams":[{"StreamName":"a","BuildId":1234567,"TitleId":"12"}]})", true, {"a"}, "1234567", 12},
        {R"({"Streams":[{"BuildId":"3"}]})", true, {"null"}, "3", 0},
        {R"({})", false, {}, "", 0},
        {R"({"Streams":[{"StreamName":"a"},5]})", false, {"a"}, "null", 0},
        {R"({"Streams":[{"StreamName":"a","TitleId":[1]}]})", false, {}, "", 0},
        {"not json", false, {}, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        service.setStreamListReply(c.reply);
        std::tie(ok, text) = run("listStreams");
        EXPECT_EQ(ok, c.success);
        // On success the page gets the service's reply unchanged, not a text rebuilt from the
        // table.
        EXPECT_EQ(text, c.success ? c.reply : std::string(R"({"Message":"Couldn't parse stream information"})"));
        std::vector<std::string> names;
        for (const auto& [name, info] : harness.gui->streams()) names.push_back(name);
        EXPECT_EQ(names, c.names);
        if (!names.empty()) {
            EXPECT_EQ(harness.gui->streams().begin()->second.BuildId, c.buildOfFirst);
            EXPECT_EQ(harness.gui->streams().begin()->second.TitleId, c.titleOfFirst);
        }
    }
}

// The table is the launcher's memory of the streams: only a list the service sent replaces it.
// A list that timed out, was cancelled or was refused leaves the streams known before, so that an
// installed build can still be checked and started.
TEST_F(AccountTest, AStreamListThatCouldNotBeHadKeepsTheStreamsKnown) {
    ASSERT_TRUE(run("login", {std::string("player"), std::string("pa55word")}).first);
    ASSERT_TRUE(run("listStreams").first);
    ASSERT_EQ(harness.gui->streams().count("stable"), 1u);
    harness.gui->setStallTimeout(1);

    enum class How { TimedOut, Cancelled, Refused };
    // Refused comes last because it signs the launcher out, and nothing signs it in again until
    // the loop is over.
    const std::pair<How, const char*> cases[] = {
        {How::TimedOut, kNotInTime}, {How::Cancelled, "Couldn't parse stream information"},
        {How::Refused, "Couldn't parse stream information"}};
    for (const auto& [how, message] : cases) {
        SCOPED_TRACE(message);
        service.setSwitches({.slowMs = how == How::Refused ? 0 : 60000});
        if (how == How::Refused) {
            ASSERT_EQ(run("logout").second, "signed out");
        }
        std::pair<bool, std::string> result;
        if (how == How::Cancelled) {
            // The service has already counted the earlier list requests, so the wait below looks
            // for a rise above this number, not for a first hit.
            const size_t before = service.online().hitCount("/Launcher/ListStreams");
            const std::string id = harness.callText("listStreams");
            ASSERT_FALSE(id.empty());
            for (int i = 0; i < 1000 && service.online().hitCount("/Launcher/ListStreams") == before; ++i) {
                harness.frame();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // The one-second stall limit still applies, so the cancel has to come within it;
            // otherwise the result would carry the timeout sentence and not the message expected
            // for this case.
            harness.call("asyncCancel");
            PageEvent e = harness.waitForResult(id);
            ASSERT_EQ(e.args.size(), 3u);
            result = {std::get<bool>(e.args[1]), std::get<std::string>(e.args[2])};
        } else {
            result = run("listStreams");
        }
        EXPECT_FALSE(result.first) << result.second;
        EXPECT_NE(result.second.find(message), std::string::npos) << result.second;
        ASSERT_EQ(harness.gui->streams().count("stable"), 1u) << result.second;
        EXPECT_EQ(harness.gui->streams().at("stable").BuildId, "100");
        EXPECT_EQ(harness.gui->streams().size(), 1u);
    }

    // The service's own empty list does empty it.
    service.setSwitches({});
    // The Refused case left the launcher signed out, and a signed-out launcher is refused the
    // list.
    ASSERT_TRUE(run("login", {std::string("player"), std::string("pa55word")}).first);
    service.setStreamListReply(R"({"Streams":[]})");
    EXPECT_TRUE(run("listStreams").first);
    EXPECT_TRUE(harness.gui->streams().empty());
}

} // namespace
} // namespace launchertest
