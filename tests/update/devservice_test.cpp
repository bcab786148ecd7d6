// The development service against the engine's own HTTP client, over HTTPS with the throw-away
// CA: sign-in, account, stream list, the download host, the update check and the setup host, and
// the failure switches. Also the launcher image format and its attach tool, and the service's
// program as a child process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loader_pump.h"
#include "tests/update/fs_fixture.h"
#include "tools/devservice/devservice.h"
#include "tools/imagetool/launcher_image.h"
#include "tools/publish/publisher.h"
#include "update/download.h"
#include "update/json_request.h"

using devservice::Service;
using updatetest::readFile;
using updatetest::TempDir;
using updatetest::writeFile;

namespace {

// Starts a Service on a small configuration written to a temporary folder and checks its replies
// through the launcher's own request functions. Sign-in yields a ticket, the ticket opens the
// stream list, and the list gives the address and suffix under which the manifest is fetched.
// Switches set on the service stay in force until the next setSwitches call, so the order of steps
// inside a test matters. The later tests need no fixture: they parse configurations directly, pack
// and unpack launcher images, and run the built programs as child processes, judging them by exit
// status.
std::string compact(const qo::Json& json) {
    std::ostringstream out;
    json.writeTo(out);
    return out.str();
}

qo::Json parse(const std::string& text) {
    std::istringstream in(text);
    return qo::Json::readFrom(in);
}

publish::Options versioned(const std::string& version) {
    publish::Options options;
    options.version = version;
    return options;
}

// The default title id is the one in the ServiceFiles configuration; any other value makes the
// service refuse the sign-in before a ticket is made out.
std::string loginBody(const std::string& name, const std::string& password, double titleId = 4) {
    qo::Json body = qo::Json::makeObject();
    body.set("TitleId", qo::Json::makeNumber(titleId));
    body.set("AuthMethod", qo::Json::makeString("VornCredentials"));
    body.set("VornName", qo::Json::makeString(name));
    body.set("Password", qo::Json::makeString(password));
    return compact(body);
}

// Two builds of one stream and a launcher folder, described by a configuration file.
struct ServiceFiles {
    // The build folders and the launcher folder must exist under the paths that service.json
    // names, which are relative to the folder holding that file. The program file gets mode 0755
    // because the image test expects its executable flag to survive packing.
    ServiceFiles() {
        writeFile(dir / "builds/v1/game", "#!/bin/sh\necho one\n", 0755);
        writeFile(dir / "builds/v1/data/level.txt", "level one");
        writeFile(dir / "builds/v2/game", "#!/bin/sh\necho two\n", 0755);
        writeFile(dir / "builds/v2/data/level.txt", "level two, longer");
        writeFile(dir / "launcher/app/VornLauncher", "launcher program", 0755);
        writeFile(dir / "launcher/app/ui/index.html", "<html></html>");
        // The tests lean on these values: "kept" has a fixed ticket that works without a sign-in,
        // authSuffix must end every download address, and builds are listed in the order newBuild
        // steps through them, "100" and then "101".
        writeFile(dir / "service.json", R"({
            "titleId": 4,
            "accounts": [
                {"name": "player", "password": "pa55word", "displayName": "Player One",
                 "email": "player@example.com"},
                {"name": "kept", "password": "x", "email": "kept@example.com", "ticket": "kept-ticket"}],
            "streams": [
                {"name": "stable", "description": "The stable stream", "titleFolder": "stable",
                 "authSuffix": "?sig=dev", "news": "<p>news</p>",
                 "builds": [{"id": "100", "folder": "builds/v1"}, {"id": "101", "folder": "builds/v2"}]}],
            "launcher": {"folder": "launcher/app"}
        })");
    }
    // Members are initialised before the constructor body runs, so the folder is there for the
    // writes above although it is declared below them.
    TempDir dir;
};

// GoogleTest builds a new fixture for each test, so files, service, switches, tickets and the
// cancel flag never carry over from one test to the next.
class DevServiceTest : public ::testing::Test {
protected:
    DevServiceTest() : service(devservice::Config::load(files.dir / "service.json")) {}

    // Blocks until the reply is in. It throws when the reply is not JSON and gives a null value
    // when the request is cancelled, so callers check the type before they read members.
    qo::Json post(const std::string& path, const std::string& body) {
        update::DownloadProgress progress(&cancel);
        return update::jsonRequest(loader, service.serviceUrl() + path, body, "application/json", progress, "");
    }
    qo::Json get(const std::string& path, const std::string& auth) {
        update::DownloadProgress progress(&cancel);
        return update::jsonRequest(loader, service.serviceUrl() + path, progress, auth);
    }
    // A refused or failed request comes back as an empty string, which is what the tests check
    // for. The error text stays in the local progress object and is lost.
    std::string text(const std::string& url, const std::string& auth = "") {
        update::DownloadProgress progress(&cancel);
        return update::downloadString(loader, url, progress, auth);
    }
    // Makes a new ticket on each call, so a test that needs one identity throughout must keep the
    // string.
    std::string login() {
        qo::Json reply = post("/GC/Authenticate", loginBody("player", "pa55word"));
        return reply.get("SessionTicket").asString();
    }
    // The platform is part of the question: with OSX the configured streams are listed, with Win32
    // the list is empty even for a valid ticket.
    std::string streams(const std::string& ticket) {
        return text(service.serviceUrl() + "/Launcher/ListStreams?Platform=OSX", ticket);
    }

    // The order of these members matters. The files must be written before service loads them, and
    // loader must exist before pump takes it. Destruction runs the other way, so the pump goes
    // before the loader and the service before its files.
    ServiceFiles files;
    Service service;
    std::shared_ptr<net::HttpLoader> loader{net::createCurlHttpLoader(Service::caFile())};
    testsupport::LoaderPump pump{loader};
    update::CancelFlag cancel;
};

TEST_F(DevServiceTest, SignInRepliesAndSwitches) {
    using devservice::Switches;
    // Ticket and NoTicket are both account replies and differ in one member. Error is a JSON
    // object with ErrorCode -1. NotJson never reaches the caller as a value, because the client
    // throws.
    enum Outcome { Ticket, NoTicket, Error, NotJson };
    struct Case {
        const char* what;
        std::string body;
        Switches switches;
        Outcome outcome;
        std::string message;  // Error: text the message holds
    };
    // An unknown user and a wrong password give the same message, so the reply does not tell which
    // names exist. The rows with a switch send the right credentials, so their outcome comes from
    // the switch alone.
    const Case cases[] = {
        {"right password", loginBody("player", "pa55word"), {}, Ticket, ""},
        {"wrong password", loginBody("player", "nope"), {}, Error, "Invalid user name or password"},
        {"unknown user", loginBody("nobody", "pa55word"), {}, Error, "Invalid user name or password"},
        {"other title", loginBody("player", "pa55word", 5), {}, Error, "Unknown title"},
        {"body not JSON", "name=player", {}, Error, "not JSON"},
        {"wrong-password switch", loginBody("player", "pa55word"), {.wrongPassword = true}, Error,
         "Invalid user name or password"},
        {"server errors", loginBody("player", "pa55word"), {.serverError = true}, Error, "Internal server error"},
        {"reply not JSON", loginBody("player", "pa55word"), {.notJson = true}, NotJson, ""},
        {"reply without ticket", loginBody("player", "pa55word"), {.noTicket = true}, NoTicket, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // This replaces the whole set, so a row with empty switches also clears what the row
        // before it turned on.
        service.setSwitches(c.switches);
        if (c.outcome == NotJson) {
            EXPECT_THROW(post("/GC/Authenticate", c.body), std::runtime_error);
            continue;
        }
        qo::Json reply = post("/GC/Authenticate", c.body);
        // The reads below need an object. The assertion leaves the test at once, so later rows do
        // not run after a reply of another kind.
        ASSERT_TRUE(reply.isObject()) << compact(reply);
        if (c.outcome == Error) {
            EXPECT_EQ(reply.get("ErrorCode").asNumber(), -1);
            EXPECT_NE(reply.get("Message").asString().find(c.message), std::string::npos) << compact(reply);
            EXPECT_FALSE(reply.hasKey("SessionTicket"));
            continue;
        }
        EXPECT_EQ(reply.get("DisplayName").asString(), "Player One");
        EXPECT_EQ(reply.get("VornName").asString(), "player");
        // The account members are there in both cases; the ticket alone decides between Ticket and
        // NoTicket.
        EXPECT_EQ(reply.hasKey("SessionTicket"), c.outcome == Ticket);
        if (c.outcome == Ticket) {
            EXPECT_TRUE(service.validTicket(reply.get("SessionTicket").asString()));
        }
    }
}

TEST_F(DevServiceTest, TicketsOpenUserInfoAndStreamList) {
    const std::string ticket = login();
    ASSERT_EQ(ticket.size(), 32u);
    // This second sign-in must not end the first ticket: the first row below still uses the
    // earlier one and expects it to be valid.
    EXPECT_NE(ticket, login()) << "every sign-in gets a ticket of its own";

    struct Case {
        std::string ticket;
        bool valid;
        std::string name;
    };
    const Case cases[] = {
        {ticket, true, "player"},
        {"kept-ticket", true, "kept"},  // from the configuration
        {"", false, ""},
        {"forged", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ticket);
        qo::Json info = get("/GC/UserInfo", c.ticket);
        if (c.valid) {
            EXPECT_EQ(info.get("VornName").asString(), c.name);
        } else {
            // UserInfo answers a bad ticket with a JSON error, while the stream list below answers
            // it with nothing at all.
            EXPECT_EQ(info.get("ErrorCode").asNumber(), -1) << compact(info);
        }
        // Empty text here means refused, not a list without streams, which would still be a JSON
        // object. For "forged" both sides are true, for "kept-ticket" both are false.
        EXPECT_EQ(streams(c.ticket).empty(), !c.valid);
    }
}

TEST_F(DevServiceTest, RecoveryMailGoesOnlyToKnownAddresses) {
    auto send = [&](const std::string& email) {
        qo::Json body = qo::Json::makeObject();
        body.set("TitleId", qo::Json::makeNumber(4));
        body.set("Email", qo::Json::makeString(email));
        return post("/GameClient/SendAccountRecoveryEmail", compact(body));
    };
    EXPECT_EQ(compact(send("player@example.com")), "{}");  // 200 with an empty body
    EXPECT_EQ(send("stranger@example.com").get("ErrorCode").asNumber(), -1);
    EXPECT_EQ(send("").get("ErrorCode").asNumber(), -1);
    // Comparing the whole list also shows that the two refused requests left no entry.
    EXPECT_EQ(service.recoveryMails(), std::vector<std::string>{"player@example.com"});
}

TEST_F(DevServiceTest, StreamListNamesTheDownloadHostAndFollowsNewBuilds) {
    const std::string ticket = login();
    qo::Json list = parse(streams(ticket)).get("Streams");
    ASSERT_EQ(list.arrayLength(), 1u);
    // The index is cast because get also takes a member name, and a bare 0 could stand for a null
    // pointer as well as for an index.
    qo::Json s = list.get(size_t(0));
    EXPECT_EQ(s.get("StreamName").asString(), "stable");
    EXPECT_EQ(s.get("BuildId").asString(), "100");
    EXPECT_EQ(s.get("Description").asString(), "The stable stream");
    EXPECT_EQ(s.get("TitleId").asNumber(), 4);
    EXPECT_EQ(s.get("TitleFolder").asString(), "stable");
    EXPECT_EQ(s.get("ManifestName").asString(), "manifest.gz");
    EXPECT_EQ(s.get("AuthSuffix").asString(), "?sig=dev");

    // The manifest where a launcher looks for it, for the build the list names.
    const std::string base = s.get("DownloadUrl").asString();
    // The address must end in a slash because the title folder is appended to it directly.
    ASSERT_EQ(base.substr(0, 8), "https://");
    ASSERT_EQ(base.back(), '/');
    // The manifest is compressed, so it is fetched as raw bytes, inflated and then parsed. Its
    // version is the id of the build it was published for.
    auto manifestVersion = [&](const std::string& url) {
        update::DownloadProgress progress(&cancel);
        std::vector<char> bytes;
        update::download(loader, url, progress, bytes);
        EXPECT_TRUE(progress.error.empty()) << progress.error;
        return parse(publish::inflate(std::string(bytes.begin(), bytes.end()))).get("version").asString();
    };
    // Put together from the list's own members: DownloadUrl, TitleFolder, ManifestName and
    // AuthSuffix.
    const std::string manifestUrl = base + "stable/manifest.gz?sig=dev";
    EXPECT_EQ(manifestVersion(manifestUrl), "100");
    EXPECT_TRUE(text(base + "stable/manifest.gz").empty()) << "the suffix is required";

    // Moves the stream to its next configured build and returns that build's id. The manifest
    // address stays the same and now delivers the new build, and the ticket from before the change
    // still works.
    EXPECT_EQ(service.newBuild("stable"), "101");
    EXPECT_EQ(parse(streams(ticket)).get("Streams").get(size_t(0)).get("BuildId").asString(), "101");
    EXPECT_EQ(manifestVersion(manifestUrl), "101");
    EXPECT_EQ(service.newBuild("stable"), "101") << "the last build stays";
    EXPECT_THROW(service.newBuild("nightly"), std::runtime_error);

    // Another platform has no streams; a reply of the test's own replaces the list.
    EXPECT_EQ(text(service.serviceUrl() + "/Launcher/ListStreams?Platform=Win32", ticket), R"({"Streams":[]})");
    // The text is passed on byte for byte, so a list with a repeated name and a missing BuildId
    // reaches the client just as written here.
    service.setStreamListReply(R"({"Streams":[{"StreamName":"a"},{"StreamName":"a","BuildId":"2"}]})");
    EXPECT_EQ(streams(ticket), R"({"Streams":[{"StreamName":"a"},{"StreamName":"a","BuildId":"2"}]})");

    // The news page takes its ticket in the address, not as the separate auth argument that the
    // stream list uses.
    const std::string news = text(service.serviceUrl() + "/Launcher/StreamNews?StreamName=stable&ticket=" + ticket);
    EXPECT_NE(news.find("<p>news</p>"), std::string::npos);
    EXPECT_NE(news.find("Build 101"), std::string::npos);
    EXPECT_TRUE(text(service.serviceUrl() + "/Launcher/StreamNews?StreamName=other&ticket=" + ticket).empty());
}

TEST_F(DevServiceTest, BundlesArriveCorruptOrSlowOnlyWhileTheSwitchIsOn) {
    // Publishing the same folder with the same version gives the bundle checksums the service has,
    // and that is how the test knows a name to ask for. If publishing gave different bytes each
    // time, the first fetch below would fail.
    const publish::Publication pub = publish::publishFolder(files.dir / "builds/v1", versioned("100"));
    ASSERT_FALSE(pub.bundles.empty());
    const publish::Bundle& bundle = pub.bundles.front();
    devservice::DownloadHost& host = service.downloadHost("stable");
    // Returns the checksum of whatever arrived, so damaged and missing bytes both show up as a
    // difference from the bundle's name.
    auto fetch = [&] {
        update::DownloadProgress progress(&cancel);
        std::vector<char> bytes;
        update::download(loader, host.url("hashed/" + bundle.checksum), progress, bytes);
        return publish::sha1Hex(std::string(bytes.begin(), bytes.end()));
    };
    EXPECT_EQ(fetch(), bundle.checksum);
    service.setSwitches({.corruptBundles = true});
    EXPECT_NE(fetch(), bundle.checksum);
    EXPECT_NE(fetch(), bundle.checksum) << "every attempt";
    service.setSwitches({});
    EXPECT_EQ(fetch(), bundle.checksum);
    // A slow host pauses before every piece; the bytes stay whole.
    service.setSwitches({.slowDownloadMs = 60});
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(fetch(), bundle.checksum);
    // At least one piece is sent, so one pause is the least that can pass. There is no upper
    // bound, so a busy machine cannot fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(60));
}

// A set rate holds every bundle to it: the download takes at least its size over the rate and
// arrives whole, in pieces of a twentieth of a second (so the launcher's progress moves).
TEST_F(DevServiceTest, BundlesArriveAtTheSetRate) {
    const publish::Publication pub = publish::publishFolder(files.dir / "builds/v1", versioned("100"));
    ASSERT_FALSE(pub.bundles.empty());
    const publish::Bundle& bundle = pub.bundles.front();
    const int rate = std::max<int>(100, int(bundle.data.size()) * 2);  // half a second at least
    service.setSwitches({.downloadBytesPerSecond = rate});
    devservice::DownloadHost& host = service.downloadHost("stable");
    update::DownloadProgress progress(&cancel);
    std::vector<char> bytes;
    const auto begun = std::chrono::steady_clock::now();
    update::download(loader, host.url("hashed/" + bundle.checksum), progress, bytes);
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_EQ(publish::sha1Hex(std::string(bytes.begin(), bytes.end())), bundle.checksum);
    // The product is taken in 64 bits because size times a million leaves the 32-bit range from
    // 2148 bytes on. For example, 300 bytes at 600 per second give 300000000 / 600 = 500000
    // microseconds.
    EXPECT_GE(took, std::chrono::microseconds(int64_t(bundle.data.size()) * 1000000 / rate));
}

TEST_F(DevServiceTest, CancelEndsAWaitForASlowReply) {
    // The delay is a full minute, so a reply within the test's normal run can only come from the
    // cancel.
    service.setSwitches({.slowMs = 60000});
    // Starts as something other than null, so the check at the end proves that post returned and
    // stored a null value.
    qo::Json reply = qo::Json::makeString("not yet");
    // post blocks, so it runs on its own thread. The main thread leaves reply alone until after
    // the join, so no lock is needed.
    std::thread worker([&] { reply = post("/GC/Authenticate", loginBody("player", "pa55word")); });
    // The request is in once the server has seen it.
    for (int i = 0; i < 1000 && service.online().hitCount("/GC/Authenticate") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Set once the server has counted the request, so it is the wait for the reply that gets cut
    // off. The loop above gives up after 1000 rounds of 10 ms, about ten seconds.
    cancel = true;
    worker.join();
    EXPECT_TRUE(reply.isNull()) << compact(reply);
}

TEST_F(DevServiceTest, UpdateCheckAndSetupHostDescribeTheImage) {
    const std::string image = service.launcherImage();
    const std::string md5 = devservice::md5Hex(image);
    const std::string check = service.updateCheckUrl() + "/Launcher/ChecksumV3?platform=OSX";
    EXPECT_EQ(text(check), md5 + " " + std::to_string(image.size()));
    EXPECT_TRUE(text(service.updateCheckUrl() + "/Launcher/ChecksumV3?platform=Win32").empty());

    const std::string setup = service.setupUrl() + "/KX/OSX/";
    EXPECT_EQ(text(setup + "appchksm.txt"), md5 + "\n");
    // 32 hex digits and the newline.
    EXPECT_EQ(text(setup + "appchksm.txt").size(), 33u);
    EXPECT_EQ(text(setup + "VornLauncher.dmg"), image);
    EXPECT_TRUE(text(service.setupUrl() + "/KX/Win32/VornLauncher.dmg").empty());

    // The image holds the configured launcher folder.
    const auto items = launcherimage::unpack(image);
    std::vector<std::string> paths;
    // The star marks an executable item, so one list checks paths, order and flags together. Paths
    // are relative to the configured launcher folder, which has no entry itself.
    for (const auto& item : items) paths.push_back(item.path + (item.executable ? "*" : ""));
    EXPECT_EQ(paths, (std::vector<std::string>{"VornLauncher*", "ui", "ui/index.html"}));

    service.setSwitches({.wrongImageSize = true});
    // The size is off by one while the checksum stays right, so a client has to compare the two
    // separately.
    EXPECT_EQ(text(check), md5 + " " + std::to_string(image.size() + 1));
    service.setSwitches({.wrongImageChecksum = true});
    EXPECT_NE(text(check).substr(0, 32), md5);
    service.setSwitches({.serverError = true});
    EXPECT_TRUE(text(check).empty());

    // Image and checksum text are set independently, and the text is not worked out from the
    // image. The server error switch is still on here, yet the setup host answers, so that switch
    // does not reach it.
    service.setLauncherImage("new image", "same as before\n");
    EXPECT_EQ(text(setup + "appchksm.txt"), "same as before\n");
    EXPECT_EQ(text(setup + "VornLauncher.dmg"), "new image");
}

TEST(DevServiceConfig, MistakesNameTheMember) {
    struct Case {
        std::string json;
        std::string mention;
    };
    // Types are strict: the string "4" is not taken as a number, nor true as a delay. Stream names
    // must be single path segments like title folders, since a stream without a titleFolder uses
    // its name for it.
    const Case cases[] = {
        {"[]", "not a JSON object"},
        {R"({"titleId": "4"})", "\"titleId\""},
        {R"({"accounts": [{"password": "x"}]})", "accounts[0]"},
        {R"({"accounts": [7]})", "accounts[0]"},
        {R"({"streams": [{"name": "s"}]})", "at least one build"},
        {R"({"streams": [{"name": "../s", "builds": [{"id": "1", "folder": "b"}]}]})", "single path segments"},
        {R"({"streams": [{"name": "s", "titleFolder": "a/b", "builds": [{"id": "1", "folder": "b"}]}]})",
         "single path segments"},
        {R"({"streams": [{"name": "s", "builds": [{"id": "1", "folder": "b"}], "current": 1}]})", "\"current\""},
        {R"({"switches": {"slowMs": true}})", "\"slowMs\""},
        {R"({"switches": {"slowDownloadMs": "100"}})", "\"slowDownloadMs\""},
        {R"({"switches": {"downloadBytesPerSecond": "fast"}})", "\"downloadBytesPerSecond\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        try {
            devservice::Config::fromJson(parse(c.json), "/base");
            // Reached only when fromJson did not throw.
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.mention), std::string::npos) << e.what();
        }
    }
    devservice::Config ok = devservice::Config::fromJson(
        parse(R"({"streams": [{"name": "s", "builds": [{"id": "1", "folder": "b/c"}]}]})"), "/base");
    ASSERT_EQ(ok.streams.size(), 1u);
    // A relative folder is joined to the base folder given to fromJson.
    EXPECT_EQ(ok.streams[0].builds[0].folder, "/base/b/c");
    EXPECT_EQ(ok.streams[0].titleFolder, "s");
    EXPECT_THROW(devservice::Config::load("/nonexistent/service.json"), std::runtime_error);

    // Switches given on top of others replace only the members they name.
    devservice::Switches base{.wrongPassword = true, .slowMs = 5};
    // An explicit 0 counts as given: slowMs goes from 5 to 0, while wrongPassword, which the text
    // does not name, stays true.
    devservice::Switches merged = devservice::Switches::fromJson(
        parse(R"({"slowDownloadMs": 40, "slowMs": 0, "downloadBytesPerSecond": 20000})"), base);
    EXPECT_TRUE(merged.wrongPassword);
    EXPECT_EQ(merged.slowMs, 0);
    EXPECT_EQ(merged.slowDownloadMs, 40);
    EXPECT_EQ(merged.downloadBytesPerSecond, 20000);
}

// Runs a program with arguments; its exit status, or -1.
int run(const std::vector<std::string>& args) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        // The pointers borrow from args, which outlives them in the child. execv wants non-const
        // pointers and a null pointer at the end.
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execv(argv[0], argv.data());
        // Reached only if execv failed. _exit skips the exit handlers and buffered output copied
        // from the test process, and 127 differs from the 0, 1 and 2 the tests expect.
        _exit(127);
    }
    int status = 0;
    // A child ended by a signal also gives -1, so a crash cannot pass for an expected exit status.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

const std::string kImageTool = VORN_BINARY_DIR "/tools/imagetool/imagetool";

TEST(LauncherImage, AttachUnpacksAtTheMountFolder) {
    TempDir dir;
    // Each entry is path, data, folder flag and executable flag. The executable flag becomes mode
    // 0755 on attach, a plain file gets 0644.
    writeFile(dir / "image", launcherimage::pack({{"App", "", true, false},
                                                  {"App/run", "#!/bin/sh\n", false, true},
                                                  {"App/readme.txt", "hello", false, false}}));
    writeFile(dir / "mnt/stale.txt", "from an earlier attach");
    ASSERT_EQ(run({kImageTool, "attach", dir / "image", "-mountpoint", dir / "mnt"}), 0);
    EXPECT_EQ(readFile(dir / "mnt/App/readme.txt"), "hello");
    EXPECT_EQ(updatetest::modeOf(dir / "mnt/App/run"), 0755u);
    EXPECT_EQ(updatetest::modeOf(dir / "mnt/App/readme.txt"), 0644u);
    // Attaching replaces what the mount folder held instead of adding to it.
    EXPECT_FALSE(updatetest::exists(dir / "mnt/stale.txt"));

    // Wrong argument vectors.
    EXPECT_EQ(run({kImageTool, "detach", dir / "image", "-mountpoint", dir / "mnt"}), 2);
    EXPECT_EQ(run({kImageTool, "attach", dir / "image"}), 2);
}

TEST(LauncherImage, MalformedImagesAreRefusedBeforeAnythingIsWritten) {
    const std::string good = launcherimage::pack({{"a.txt", "abc", false, false}});
    // A record by hand: kind, u32 path length, u64 data length, path, data.
    auto record = [](char kind, const std::string& path, const std::string& data) {
        std::string r(1, kind);
        // Lengths go lowest byte first: a path of 7 characters is written as 07 00 00 00.
        for (int i = 0; i < 4; ++i) r.push_back(char((path.size() >> (8 * i)) & 0xff));
        for (int i = 0; i < 8; ++i) r.push_back(char((data.size() >> (8 * i)) & 0xff));
        return r + path + data;
    };
    // 13 bytes with both lengths zero. It closes the hand-made images, so that the record before
    // it is what gets them refused.
    const std::string end = record('e', "", "");
    struct Case {
        const char* what;
        std::string image;
    };
    // The truncated image keeps 27 bytes: 8 of magic, 13 of header, 5 of path and the first of 3
    // data bytes. The huge length is the largest 64-bit number, where adding it to a position
    // would wrap round; its string needs the explicit 13 because it holds zero bytes.
    const Case cases[] = {
        {"empty", ""},
        {"bad magic", "VORNIMG2" + end},
        {"no end record", good.substr(0, good.size() - end.size())},
        {"truncated data", good.substr(0, 8 + 13 + 5 + 1)},
        {"bytes after the end", good + "x"},
        {"parent segment", "VORNIMG1" + record('f', "../evil", "x") + end},
        {"absolute path", "VORNIMG1" + record('f', "/tmp/evil", "x") + end},
        {"empty segment", "VORNIMG1" + record('f', "a//b", "x") + end},
        {"unknown kind", "VORNIMG1" + record('l', "link", "/etc") + end},
        {"folder with data", "VORNIMG1" + record('d', "dir", "x") + end},
        {"huge length", "VORNIMG1" + std::string("f\x01\x00\x00\x00\xff\xff\xff\xff\xff\xff\xff\xff", 13) + "a"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(launcherimage::unpack(c.image), std::runtime_error);
        writeFile(dir / "image", c.image);
        writeFile(dir / "mnt/kept.txt", "kept");
        EXPECT_EQ(run({kImageTool, "attach", dir / "image", "-mountpoint", dir / "mnt"}), 1);
        // A good image would have cleared this folder, so the surviving file shows that the whole
        // image is checked before the folder is touched.
        EXPECT_EQ(readFile(dir / "mnt/kept.txt"), "kept");
    }
    EXPECT_THROW(launcherimage::pack({{"../x", "", false, false}}), std::runtime_error);
    // The counterpart to the refusals: the untouched image unpacks, and the end record is not
    // counted as an item.
    EXPECT_EQ(launcherimage::unpack(good).size(), 1u);
}

TEST(DevServiceProgram, ServesUntilTerminated) {
    ServiceFiles files;
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const std::string program = VORN_BINARY_DIR "/tools/devservice/devservice";
    const std::string config = files.dir / "service.json";
    const std::string ca = files.dir / "ca.pem";
    const std::string info = files.dir / "info.json";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        execl(program.c_str(), program.c_str(), "--config", config.c_str(), "--ca", ca.c_str(), "--info",
              info.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    // The parent must give up its write end, or the read loop would never see the end of the pipe
    // if the child died without printing.
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    ASSERT_FALSE(line.empty()) << "the program printed nothing";
    qo::Json described = parse(line);
    // The info file is read as soon as the line arrives, so the program has to write it before it
    // prints.
    EXPECT_EQ(parse(readFile(info)).get("serviceUrl").asString(), described.get("serviceUrl").asString());
    EXPECT_EQ(described.get("caFile").asString(), ca);

    {
        // The CA file comes from the program, so the loader can be made only after the line is in.
        // The block ends loader and pump before the program is told to stop.
        auto loader = std::shared_ptr<net::HttpLoader>(net::createCurlHttpLoader(ca));
        testsupport::LoaderPump pump(loader);
        update::CancelFlag cancel;
        update::DownloadProgress progress(&cancel);
        qo::Json reply = update::jsonRequest(loader, described.get("serviceUrl").asString() + "/GC/Authenticate",
                                             loginBody("player", "pa55word"), "application/json", progress, "");
        EXPECT_EQ(reply.get("DisplayName").asString(), "Player One") << compact(reply);
        EXPECT_EQ(described.get("downloadUrls").get("stable").asString().substr(0, 8), "https://");
    }

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The program must catch the signal and return 0; death by the signal itself would make
    // WIFEXITED false.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(DevServiceProgram, BadConfigurationFails) {
    TempDir dir;
    writeFile(dir / "service.json", R"({"streams": 3})");
    const std::string program = VORN_BINARY_DIR "/tools/devservice/devservice";
    // Bad content gives 1 and missing arguments give 2. Only arguments that make the program quit
    // belong here, since run waits for the child to end.
    EXPECT_EQ(run({program, "--config", dir / "service.json"}), 1);
    EXPECT_EQ(run({program}), 2);
    // An empty stream list is accepted, so the failures below come from the switches.
    writeFile(dir / "good.json", R"({"streams": []})");
    EXPECT_EQ(run({program, "--config", dir / "good.json", "--switches", "[1]"}), 1);
    EXPECT_EQ(run({program, "--config", dir / "good.json", "--switches", "{"}), 1);
    EXPECT_EQ(run({program, "--config", dir / "good.json", "--switches"}), 2);
}

} // namespace

namespace {

TEST(DevServiceSample, TheSampleConfigurationServes) {
    // Reads the sample from the source tree, so editing it can break this test: it needs a stream
    // "stable" whose first two builds are "1" and "2", and a launcher folder with something in it.
    Service service(devservice::Config::load(VORN_SOURCE_DIR "/tools/devservice/sample/service.json"));
    EXPECT_EQ(service.currentBuildId("stable"), "1");
    EXPECT_EQ(service.newBuild("stable"), "2");
    EXPECT_FALSE(launcherimage::unpack(service.launcherImage()).empty());
}

} // namespace
