// The game update and the launch through the page, against the development service: fresh
// install, nothing to do, a new build, a corrupt bundle and the run after it, unsafe names, and
// the game started with the session's arguments.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/launcher/launcher_fixture.h"
#include "tools/devservice/devservice.h"
#include "tools/publish/publisher.h"

namespace launchertest {
namespace {

using devservice::Service;

// A file that cannot be opened reads as an empty string, with no error raised. A test that
// compares the result with real content therefore fails on a missing file just as it does on wrong
// content.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A game that writes each argument on a line of args.txt beside itself.
std::string gameScript(const std::string& build) {
    // The script writes to args.part and renames it at the end, so whoever polls for args.txt
    // finds it complete as soon as it exists. The build number in the shell comment gives the two
    // builds' scripts different contents, so bin/game changes between the builds too.
    return "#!/bin/sh\n# build " + build +
           "\nd=$(dirname \"$0\")\nfor a in \"$@\"; do echo \"$a\"; done > \"$d/args.part\"\nmv \"$d/args.part\" \"$d/args.txt\"\n";
}

// Lays out two builds below dir and the service's description of them. Between build 100 and 101,
// bin/game and data/level.txt change and data/new.txt is added, so an update has files to replace
// and one to create. Tests publish from the same folders later, so dir has to outlive the service.
devservice::Config twoBuilds(const TempDir& dir) {
    dir.write("builds/v1/bin/game", gameScript("1"));
    dir.write("builds/v1/data/level.txt", "level one");
    dir.write("builds/v2/bin/game", gameScript("2"));
    dir.write("builds/v2/data/level.txt", "level two");
    dir.write("builds/v2/data/new.txt", "new in two");
    // permissions() replaces the whole mode by default, so both scripts end as 0700 whatever mode
    // they were written with, and their owner can execute them.
    for (const char* b : {"builds/v1/bin/game", "builds/v2/bin/game"})
        std::filesystem::permissions(dir / b, std::filesystem::perms::owner_all);
    // The order of the builds matters: the service offers 100 first, and newBuild("stable") moves
    // it on to 101.
    dir.write("service.json", R"({"titleId": 7,
        "accounts": [{"name": "player", "password": "pw"}],
        "streams": [{"name": "stable", "titleId": 7, "builds": [{"id": "100", "folder": "builds/v1"},
                                                             {"id": "101", "folder": "builds/v2"}]}]})");
    // Tests may still change the returned config, or add files to the build folders, before they
    // make a Service from it.
    return devservice::Config::load(dir / "service.json");
}

// A launcher signed in to a service of its own, with the stream list already fetched. The members
// are built in the order they are declared: the service needs the folder's config, and the harness
// needs the service's URL, so the declarations must not be reordered.
class UpdateTest : public ::testing::Test {
protected:
    // The service's CA file has to be in place before start(), ahead of the first request to the
    // service. The stream list is fetched here because checkManifest and launch look their stream
    // up by name. EXPECT is used since GoogleTest's ASSERT macros cannot stand in a constructor.
    UpdateTest() : harness({"--service-url", service.serviceUrl()}) {
        harness.dir.write("ui/cacert.pem", readAll(Service::caFile()));
        harness.start();
        EXPECT_TRUE(run("login", {std::string("player"), std::string("pw")}).first);
        EXPECT_TRUE(run("listStreams").first);
    }
    // The launcher goes first, then the service's threads, then the temporary folders.
    ~UpdateTest() override {
        harness.gui.reset();
        owned.reset();
    }
    std::pair<bool, std::string> run(const std::string& name, std::vector<Value> args = {}) {
        return harness.runOperation(name, std::move(args));
    }
    // Runs the page's check of the stable stream to its end. `minimal` is the build the page holds
    // to be installed, or "" for none, as in a Verify. On success the text is "updateComplete"
    // when files had to be brought and "manifestCheckSuccess" when nothing was left to do.
    std::pair<bool, std::string> update(const std::string& minimal) {
        return run("checkManifest", {std::string("stable"), minimal});
    }
    // Path of an installed file in the launcher's default game folder. It does not hold for a
    // launcher started with "-d", which installs elsewhere.
    std::string game(const std::string& rel) const {
        return harness.userData("Test Company", "Test Game") + "/streams/stable/" + rel;
    }

    TempDir serviceDir;
    std::unique_ptr<Service> owned = std::make_unique<Service>(twoBuilds(serviceDir));
    Service& service = *owned;
    LauncherHarness harness;
};

// Goes through the states of one installation in order: nothing there, up to date, checked in full
// without finding anything, then one build behind. Each step relies on what the step before it
// left on disk.
TEST_F(UpdateTest, InstallNothingToDoAndANewBuild) {
    EXPECT_EQ(update("100"), std::make_pair(true, std::string("updateComplete")));
    EXPECT_EQ(readAll(game("data/level.txt")), "level one");
    EXPECT_EQ(update("100"), std::make_pair(true, std::string("manifestCheckSuccess")));
    // Another minimal build, or none (the page's Verify): the full check runs and finds nothing.
    // Both are normal states, told as information: the two builds, or that none was given.
    const struct {
        const char* minimal;
        const char* logged;
    } others[] = {
        {"99", " INFO Manifest found, but stream (100) does not match minimal build (99)\n"},
        {"", " INFO No installed build given for stream stable; checking every file against build 100\n"},
    };
    for (const auto& c : others) {
        SCOPED_TRACE(c.minimal);
        // A new capture for each case, so the WARN count below covers this one check and not the
        // install before it.
        CapturedLog log;
        EXPECT_EQ(update(c.minimal), std::make_pair(true, std::string("manifestCheckSuccess")));
        EXPECT_TRUE(log.contains(c.logged));
        EXPECT_TRUE(log.contains(" INFO No files need updating!"));
        EXPECT_EQ(log.count(" WARN "), 0u);
    }

    // The service now offers build 101, but the launcher learns of it through the stream list, so
    // the list is fetched again before the update.
    service.newBuild("stable");
    ASSERT_TRUE(run("listStreams").first);
    // The stored manifest belongs to build 100: the one of 101 is fetched and applied.
    EXPECT_EQ(update("101"), std::make_pair(true, std::string("updateComplete")));
    EXPECT_EQ(readAll(game("data/level.txt")), "level two");
    EXPECT_EQ(readAll(game("data/new.txt")), "new in two");
    EXPECT_EQ(update("101"), std::make_pair(true, std::string("manifestCheckSuccess")));
}

// The first run fetches damaged bundles and must fail. The second passes the same minimal build,
// "100", and must still end in "updateComplete". If the failed run counted as installed, the
// answer would be "manifestCheckSuccess" with the game's files missing.
TEST_F(UpdateTest, AFailedUpdateIsNeverReportedAsInstalled) {
    service.setSwitches({.corruptBundles = true});
    auto [ok, text] = update("100");
    EXPECT_FALSE(ok) << text;
    service.setSwitches({});
    // Same build id as the page's minimum, stored manifest present: still a full check and update.
    EXPECT_EQ(update("100"), std::make_pair(true, std::string("updateComplete")));
    EXPECT_EQ(readAll(game("data/level.txt")), "level one");
}

TEST_F(UpdateTest, UnknownStreamsAndUnsafeNamesFailWithoutWriting) {
    auto [ok, text] = run("checkManifest", {std::string("nightly"), std::string("1")});
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, R"({"Message":"Unable to find stream nightly"})");

    const std::string url = service.downloadHost("stable").downloadUrl();
    // Each reply has exactly one unsafe field, with the others well formed, so that each check is
    // tried alone: the stream name "..", the manifest name "../../evil.gz", and the title folder
    // "a/../b".
    const std::string bad[] = {
        R"({"Streams":[{"StreamName":"..","BuildId":"1","DownloadUrl":")" + url + R"(","ManifestName":"manifest.gz","TitleFolder":"stable","AuthSuffix":"?sig=dev"}]})",
        R"({"Streams":[{"StreamName":"s","BuildId":"1","DownloadUrl":")" + url + R"(","ManifestName":"../../evil.gz","TitleFolder":"stable","AuthSuffix":"?sig=dev"}]})",
        R"({"Streams":[{"StreamName":"s","BuildId":"1","DownloadUrl":")" + url + R"(","ManifestName":"manifest.gz","TitleFolder":"a/../b","AuthSuffix":"?sig=dev"}]})",
    };
    for (const std::string& reply : bad) {
        SCOPED_TRACE(reply);
        service.setStreamListReply(reply);
        ASSERT_TRUE(run("listStreams").first);
        // The list itself is accepted, and the refusal comes when the stream is used, by
        // checkManifest and by launch alike. The name is read back from the launcher because it
        // differs between the replies: ".." in the first, "s" in the others.
        const std::string name = harness.gui->streams().begin()->first;
        std::tie(ok, text) = run("checkManifest", {name, std::string("1")});
        EXPECT_FALSE(ok);
        EXPECT_NE(text.find("Invalid stream information"), std::string::npos) << text;
        std::tie(ok, text) = run("launch", {name, std::string("")});
        EXPECT_FALSE(ok);
    }
    EXPECT_FALSE(std::filesystem::exists(harness.userData("Test Company", "Test Game") + "/streams/s"));
    // Where the second reply's manifest name would lead: from a folder two levels down, such as
    // streams/s, "../../evil.gz" climbs to the game's data folder and lands beside streams.
    EXPECT_FALSE(std::filesystem::exists(harness.userData("Test Company", "Test Game") + "/evil.gz"));
}

// The game gets the session ticket as its first argument, followed by the page's string split into
// arguments with its quotes honoured. Here `--level 3 "two words"` becomes three arguments, so
// args.txt holds four lines in all, the last one `two words`.
TEST_F(UpdateTest, LaunchHandsTheTicketAndThePagesArguments) {
    ASSERT_EQ(update("100"), std::make_pair(true, std::string("updateComplete")));
    const std::string ticket = harness.gui->sessionTicket();
    ASSERT_TRUE(service.validTicket(ticket));
    auto [ok, text] = run("launch", {std::string("stable"), std::string(R"(--level 3 "two words")")});
    EXPECT_TRUE(ok) << text;
    EXPECT_EQ(text, "launched!");
    EXPECT_EQ(harness.exitRequestsOnceSettled(1), 1);
    // The game runs as a process of its own and may still be working when the launch is reported,
    // so its file is polled for, with up to 1000 waits of 10 ms, about ten seconds.
    for (int i = 0; i < 1000 && !std::filesystem::exists(game("bin/args.txt")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(readAll(game("bin/args.txt")), "--ticket=" + ticket + "\n--level\n3\ntwo words\n");
}

TEST_F(UpdateTest, CancelDuringTheDownloadThenResume) {
    publish::Options options;
    options.version = "100";
    // Publishing the same folder as the same version gives the bundles the same checksums as those
    // the service hands out. That is how the test knows which files on the download host to slow
    // down. The delay leaves time to cancel while the download is still running.
    for (const auto& b : publish::publishFolder(serviceDir / "builds/v1", options).bundles)
        service.downloadHost("stable").setFault("hashed/" + b.checksum, {.slowMs = 100});
    // callText only starts the operation and returns its id. The test drives the frames itself
    // from here, so that it can step in during the download, and collects the result with
    // waitForResult(id).
    const std::string id = harness.callText("checkManifest", {std::string("stable"), std::string("100")});
    ASSERT_FALSE(id.empty());
    auto downloading = [&] {
        for (const auto& e : harness.page->eventsNamed("asyncProgress"))
            if (!e.args.empty() && text(e.args[0]).find("Downloading update") != std::string::npos) return true;
        return false;
    };
    // The cancel must not be sent before the download step has shown itself, or the test would
    // cover a cancel during some earlier step. The loop gives up after 2000 rounds, and the ASSERT
    // below then ends the test.
    for (int i = 0; i < 2000 && !downloading(); ++i) {
        harness.frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(downloading());
    harness.call("asyncCancel");
    PageEvent e = harness.waitForResult(id);
    // The result event has three arguments: the second is the success flag and the third is the
    // reply text.
    ASSERT_EQ(e.args.size(), 3u);
    EXPECT_FALSE(std::get<bool>(e.args[1]));
    // Before the apply: nothing installed was touched, nothing needs repair.
    EXPECT_EQ(text(e.args[2]), R"({"Message":"canceled"})");

    service.setSwitches({});  // the bundles arrive at full speed again
    EXPECT_EQ(update("100"), std::make_pair(true, std::string("updateComplete")));
    EXPECT_EQ(readAll(game("data/level.txt")), "level one");
}

TEST_F(UpdateTest, ADownloadHostThatStopsAnsweringFailsTheUpdateWithinTheStallLimit) {
    // One second instead of the default minute, so that a silent host is given up on quickly
    // enough for a test.
    harness.gui->setStallTimeout(1);
    publish::Options options;
    options.version = "100";
    const auto publication = publish::publishFolder(serviceDir / "builds/v1", options);
    struct Case {
        const char* what;
        std::vector<std::string> stalled;  // files below the title folder
        std::string message;
        const char* reason;  // "" when the step's own text is shown
    };
    std::vector<std::string> bundles;
    for (const auto& b : publication.bundles) bundles.push_back("hashed/" + b.checksum);
    // The manifest is fetched before the bundles, so the first case stops at the manifest and the
    // second gets past it. Neither installs anything, which is why the update after the loop still
    // answers "updateComplete".
    const Case cases[] = {
        {"manifest", {service.downloadHost("stable").manifestName()},
         "The download server did not answer in time. Try again in a moment.", "timeout"},
        // The player reads why; the step's text goes to the log.
        {"bundles", bundles, "The download server did not answer in time. Try again in a moment.", "timeout"},
    };
    for (const Case& c : cases) {
        for (const auto& name : c.stalled) service.downloadHost("stable").setFault(name, {.stall = true});
        const auto started = std::chrono::steady_clock::now();
        auto [ok, text] = update("100");
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_FALSE(ok) << c.what;
        EXPECT_NE(text.find(c.message), std::string::npos) << c.what << ": " << text;
        // The message is looked for inside the reply, because other fields may stand beside it.
        // The reason is read from the parsed JSON and compared exactly, and a missing field reads
        // as "".
        std::istringstream in(text);
        EXPECT_EQ(qo::Json::readFrom(in).get("Reason").asString(""), c.reason) << text;
        EXPECT_NE(readAll(harness.gui->logPath()).find("Nothing received for 1 second"), std::string::npos) << c.what;
        // Each attempt waits out the limit once; far below the default minute.
        EXPECT_LT(seconds, 9.0) << c.what;
        for (const auto& name : c.stalled) service.downloadHost("stable").setFault(name, {});
    }
    EXPECT_EQ(update("100"), std::make_pair(true, std::string("updateComplete")));
}

// An update from build 100 to 101 that fails, or is cancelled, before its apply begins (the
// download host goes away, the player cancels): build 100 stays installed as it was, its files
// and the launcher's record of it with it, and the reply asks for no repair. The next check of
// build 101 picks up from there.
TEST_F(UpdateTest, AnUpdateEndedBeforeItsApplyLeavesTheInstalledBuildAsItWas) {
    ASSERT_EQ(update("100"), std::make_pair(true, std::string("updateComplete")));
    // The launcher's record of the installed build, a file that holds just the build id. It must
    // still say 100 after each failed run and turn to 101 only once the update has gone through.
    const std::string record = harness.userData("Test Company", "Test Game") + "/streams/.state/stable.installed";
    ASSERT_EQ(readAll(record), "100");
    service.newBuild("stable");
    ASSERT_TRUE(run("listStreams").first);
    harness.gui->setStallTimeout(1);
    publish::Options options;
    options.version = "101";
    std::vector<std::string> bundles;
    for (const auto& b : publish::publishFolder(serviceDir / "builds/v2", options).bundles)
        bundles.push_back("hashed/" + b.checksum);
    // Progress of the download after the first `from` progress events.
    auto downloading = [&](size_t from) {
        const auto events = harness.page->eventsNamed("asyncProgress");
        for (size_t i = from; i < events.size(); ++i)
            if (!events[i].args.empty() && text(events[i].args[0]).find("Downloading update") != std::string::npos)
                return true;
        return false;
    };
    const struct {
        const char* what;
        devservice::Fault fault;
        bool cancel;
        const char* reply;
    } cases[] = {
        {"host away", {.stall = true}, false,
         R"({"ErrorCode":-1,"Message":"The download server did not answer in time. Try again in a moment.","Reason":"timeout","Kept":"65 B of 130 B"})"},
        {"cancelled", {.slowMs = 100}, true, R"({"Message":"canceled"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& name : bundles) service.downloadHost("stable").setFault(name, c.fault);
        const size_t from = harness.page->eventsNamed("asyncProgress").size();
        // The page passes 100, the build that is installed, while the service offers 101: the
        // usual start of an update.
        const std::string id = harness.callText("checkManifest", {std::string("stable"), std::string("100")});
        ASSERT_FALSE(id.empty());
        if (c.cancel) {
            for (int i = 0; i < 2000 && !downloading(from); ++i) {
                harness.frame();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            ASSERT_TRUE(downloading(from));
            harness.call("asyncCancel");
        }
        PageEvent e = harness.waitForResult(id);
        ASSERT_EQ(e.args.size(), 3u);
        EXPECT_FALSE(std::get<bool>(e.args[1]));
        // A cancel keeps what arrived by then, which depends on when it came.
        const std::string reply = c.cancel ? std::regex_replace(text(e.args[2]), std::regex(R"(,"Kept":"[0-9]+ B of 130 B")"), "")
                                           : text(e.args[2]);
        EXPECT_EQ(reply, c.reply);
        EXPECT_EQ(readAll(game("data/level.txt")), "level one");
        // data/new.txt comes only with build 101, so finding it here would mean that the apply had
        // begun.
        EXPECT_FALSE(std::filesystem::exists(game("data/new.txt")));
        EXPECT_EQ(readAll(record), "100");
        for (const auto& name : bundles) service.downloadHost("stable").setFault(name, {});
    }
    EXPECT_EQ(update("100"), std::make_pair(true, std::string("updateComplete")));
    EXPECT_EQ(readAll(game("data/level.txt")), "level two");
    EXPECT_EQ(readAll(record), "101");
}

// Each run is told as what it is, on the page's progress and in the log: a first install, an
// update, and a Verify that mends files of the installed build (a repair, not an update); each
// with the download host away, so that it fails, then back.
TEST_F(UpdateTest, EachRunIsShownAndLoggedAsWhatItIs) {
    harness.gui->setStallTimeout(1);
    // The bundles of a build, as the download host names them.
    auto bundlesOf = [&](const char* folder, const char* version) {
        publish::Options options;
        options.version = version;
        std::vector<std::string> names;
        for (const auto& b : publish::publishFolder(serviceDir / folder, options).bundles)
            names.push_back("hashed/" + b.checksum);
        return names;
    };
    // The cases form a chain and cannot be reordered: the install leaves build 100 in place, the
    // repair needs that build with a file missing, and the update needs it whole again.
    const struct {
        const char* what;
        std::function<void()> before;  // brings the installed build the run starts from, after the case before
        const char* minimal;
        const char* build;             // the bundles fetched
        const char* version;
        const char* step;              // the download step's progress
        const char* logged;            // the failure's log line, as the page says it
    } cases[] = {
        {"install", [] {}, "", "builds/v1", "100", "Downloading update 100", " WARN The install failed: "},
        {"repair",
         // After the install above.
         [&] { ASSERT_TRUE(std::filesystem::remove(game("data/level.txt"))); },
         "", "builds/v1", "100", "Repairing files", " WARN The check failed: "},
        {"update",
         [&] {
             // This Verify proves that the repair made build 100 whole. Otherwise the run below
             // would start from a damaged installation. Only then does the service move on to
             // build 101.
             ASSERT_EQ(update(""), std::make_pair(true, std::string("manifestCheckSuccess")));
             service.newBuild("stable");
             ASSERT_TRUE(run("listStreams").first);
         },
         "100", "builds/v2", "101", "Downloading update 101", " WARN The update failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.before();
        const std::vector<std::string> bundles = bundlesOf(c.build, c.version);
        for (const auto& name : bundles) service.downloadHost("stable").setFault(name, {.stall = true});
        const size_t from = harness.page->eventsNamed("asyncProgress").size();
        CapturedLog log;
        // Two runs with the same arguments: the first fails because the bundles stall, the second
        // succeeds once the faults are cleared. The progress and the log examined below cover
        // both.
        EXPECT_FALSE(update(c.minimal).first);
        for (const auto& name : bundles) service.downloadHost("stable").setFault(name, {});
        EXPECT_TRUE(update(c.minimal).first);
        // Each progress event carries a JSON text whose "message" names the step. A set is enough,
        // because a step reports many times and only its wording matters here.
        std::set<std::string> steps;
        const auto events = harness.page->eventsNamed("asyncProgress");
        for (size_t i = from; i < events.size(); ++i) {
            std::istringstream in(text(events[i].args[0]));
            steps.insert(qo::Json::readFrom(in).get("message").asString());
        }
        EXPECT_TRUE(steps.count(c.step)) << ::testing::PrintToString(steps);
        if (std::string(c.step) == "Repairing files") {
            for (const char* other : {"Downloading update 100", "Decompressing update", "Updating game files"})
                EXPECT_FALSE(steps.count(other)) << ::testing::PrintToString(steps);
        }
        // The first count asks for the line that fits this kind of run, the second for any failure
        // line. Both being 1 means that the failure was logged once, under no other name, and that
        // the successful run added none.
        EXPECT_EQ(log.count(c.logged), 1u) << ::testing::PrintToString(log.lines());
        EXPECT_EQ(log.count(" failed: "), 1u) << ::testing::PrintToString(log.lines());
    }
    EXPECT_EQ(readAll(game("data/level.txt")), "level two");
}

TEST(UpdateSanityTest, AGameFolderThatCannotBeMadeRaisesTheEvent) {
    TempDir serviceDir;
    auto owned = std::make_unique<Service>(twoBuilds(serviceDir));
    Service& service = *owned;
    TempDir blocked;
    blocked.write("file", "a file where the game folder's parent should be");
    // The "-d" folder lies below a regular file, so no mkdir can create it, whatever rights the
    // test runs with.
    LauncherHarness harness({"--service-url", service.serviceUrl(), "-d", blocked / "file/game"});
    harness.dir.write("ui/cacert.pem", readAll(Service::caFile()));
    harness.start();
    auto run = [&](const std::string& name, std::vector<Value> args) {
        return harness.runOperation(name, std::move(args)).first;
    };
    ASSERT_TRUE(run("login", {std::string("player"), std::string("pw")}));
    ASSERT_TRUE(run("listStreams", {}));
    EXPECT_FALSE(run("checkManifest", {std::string("stable"), std::string("100")}));
    // The event reaches the page as frames run, so up to 100 frames are allowed for it. The check
    // after the loop then asks for exactly one event.
    for (int i = 0; i < 100 && harness.page->eventsNamed("sanityTestFailed").empty(); ++i) harness.frame();
    EXPECT_EQ(harness.page->eventsNamed("sanityTestFailed").size(), 1u);
    harness.gui.reset();
    owned.reset();
}

// Restores the process's file-creation mask.
struct ScopedUmask {
    // umask() can only tell the old mask by setting a new one, so a single call does both. The
    // mask belongs to the whole process, so files made by any of its threads are affected while
    // this object lives.
    explicit ScopedUmask(mode_t mask) : old(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old); }
    mode_t old;
};

// The permission bits of the path itself, as lstat does not follow a symbolic link. A path that
// cannot be read gives 01000, which equals neither 0700 nor 0600, so a missing file shows up as a
// mismatch.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : mode_t(01000);
}

TEST(PrivateFiles, WhatTheLauncherKeepsIsTheUsersAloneAfterARun) {
    // A common mask, under which plain creation gives 0755 folders and 0644 files.
    ScopedUmask mask(022);
    TempDir serviceDir;
    auto owned = std::make_unique<Service>(twoBuilds(serviceDir));
    Service& service = *owned;
    LauncherHarness harness({"--service-url", service.serviceUrl()});
    harness.dir.write("ui/cacert.pem", readAll(Service::caFile()));
    const std::string logData = harness.userData("Vorn Entertainment", "VornLauncher");
    const std::string caData = harness.userData("Test Company", "VornLauncher");
    const std::string gameData = harness.userData("Test Company", "Test Game");
    // An earlier run left its log and a stream's state readable by everyone.
    harness.dir.write(logData.substr(harness.dir.path().size() + 1) + "/VornLauncherLog.txt", "earlier run\n");
    // write() takes a path relative to the harness's folder, so the folder's own path and the
    // slash after it are cut off: with "/tmp/x", the first seven characters go and "/tmp/x/a/b"
    // becomes "a/b".
    harness.dir.write(gameData.substr(harness.dir.path().size() + 1) + "/streams/.state/stable.installed", "99");
    // The wide modes are set outright and before start(), so the test also covers the launcher
    // tightening what it finds, not just creating new files privately.
    for (const std::string& f : {logData, gameData, gameData + "/streams/.state"}) ::chmod(f.c_str(), 0755);
    ::chmod((logData + "/VornLauncherLog.txt").c_str(), 0644);
    ::chmod((gameData + "/streams/.state/stable.installed").c_str(), 0644);

    harness.start();
    auto run = [&](const std::string& name, std::vector<Value> args) {
        return harness.runOperation(name, std::move(args)).first;
    };
    ASSERT_TRUE(run("login", {std::string("player"), std::string("pw")}));
    ASSERT_TRUE(run("listStreams", {}));
    ASSERT_TRUE(run("checkManifest", {std::string("stable"), std::string("100")}));

    struct Expected {
        std::string path;
        mode_t mode;
    } expected[] = {
        {logData, 0700},
        {logData + "/VornLauncherLog.txt", 0600},
        {caData, 0700},
        {caData + "/cacert.pem", 0600},
        {caData + "/localstore", 0700},
        {gameData, 0700},
        {gameData + "/streams/.state", 0700},
        {gameData + "/streams/.state/stable.build", 0600},
        {gameData + "/streams/.state/stable.installed", 0600},
    };
    for (const Expected& e : expected) EXPECT_EQ(modeOf(e.path), e.mode) << e.path;
    // The earlier run's "99" has been replaced, so the mode checked above is that of a record
    // written anew by this run.
    EXPECT_EQ(readAll(gameData + "/streams/.state/stable.installed"), "100");
    // The open log is never handed to a started program as a descriptor of its own, whoever
    // starts it: the stream's and the one started programs get as their output (only as their
    // standard output and error) are both close-on-exec.
    struct stat log {};
    // The log is recognised by device and inode, which identify the file whatever path a
    // descriptor was opened through.
    ASSERT_EQ(::stat((logData + "/VornLauncherLog.txt").c_str(), &log), 0);
    int logDescriptors = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        struct stat st {};
        const int fd = std::atoi(entry.path().filename().c_str());
        // Skips descriptors that are closed by now and those of other files, among them the one
        // the directory iterator itself holds on /proc/self/fd.
        if (::fstat(fd, &st) != 0 || st.st_dev != log.st_dev || st.st_ino != log.st_ino) continue;
        ++logDescriptors;
        EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << fd;
    }
    // The exact count keeps the loop from passing without having looked at anything. It has to be
    // taken before gui.reset(), while the launcher still has its log open.
    EXPECT_EQ(logDescriptors, 2);
    harness.gui.reset();
    owned.reset();
}

// The fixture signs in but installs nothing, so there is no bin/game to start. The launcher must
// not ask to exit, as it does after a launch that worked.
TEST_F(UpdateTest, LaunchOfAMissingGameIsAnError) {
    auto [ok, text] = run("launch", {std::string("stable"), std::string("")});
    EXPECT_FALSE(ok) << text;
    EXPECT_EQ(harness.platform->exitRequests.load(), 0);
}

} // namespace
} // namespace launchertest

namespace launchertest {
namespace {

// A download host over plain HTTP: refused, unless in developer mode (with a warning).
TEST(UpdateTransport, PlainHttpNeedsDeveloperMode) {
    for (bool devmode : {false, true}) {
        SCOPED_TRACE(devmode ? "--devmode" : "no --devmode");
        TempDir serviceDir;
        devservice::Config config = twoBuilds(serviceDir);
        // Only the download host loses TLS. Sign-in and the stream list work in both modes, so the
        // outcome is decided in checkManifest.
        config.downloadTls = false;
        auto owned = std::make_unique<Service>(config);
        std::vector<std::string> args = {"--service-url", owned->serviceUrl()};
        if (devmode) args.push_back("--devmode");
        LauncherHarness harness(args);
        harness.dir.write("ui/cacert.pem", readAll(Service::caFile()));
        harness.start();
        qo::LogSinkMemory log(0);
        auto run = [&](const std::string& name, std::vector<Value> a) { return harness.runOperation(name, std::move(a)); };
        ASSERT_TRUE(run("login", {std::string("player"), std::string("pw")}).first);
        ASSERT_TRUE(run("listStreams", {}).first);
        auto [ok, message] = run("checkManifest", {std::string("stable"), std::string("100")});
        size_t warnings = 0;
        // Each comparison adds 0 or 1, so this counts the lines that mention the missing HTTPS. A
        // refused update must log none of them: the warning belongs to developer mode, where the
        // update goes ahead.
        for (const auto& line : log.messages()) warnings += line.find("without HTTPS") != std::string::npos;
        const std::string game = harness.userData("Test Company", "Test Game") + "/streams/stable/";
        if (devmode) {
            EXPECT_TRUE(ok) << message;
            EXPECT_GT(warnings, 0u);
            EXPECT_EQ(readAll(game + "data/level.txt"), "level one");
        } else {
            EXPECT_FALSE(ok);
            EXPECT_NE(message.find("must use HTTPS"), std::string::npos) << message;
            EXPECT_EQ(warnings, 0u);
            EXPECT_FALSE(std::filesystem::exists(game + "data/level.txt"));
        }
        harness.gui.reset();
        owned.reset();
    }
}

// "-d" naming a folder of the player's: the first install deletes nothing of it, the next build
// removes only what the first one brought and dropped, and the cache ends empty.
TEST(UpdateFolders, AFolderOfThePlayersKeepsItsFiles) {
    TempDir serviceDir;
    devservice::Config config = twoBuilds(serviceDir);
    // Added after the config is loaded but before the Service is made, so build 100 includes the
    // file. Build 101 does not have it, which gives the second update something to delete.
    serviceDir.write("builds/v1/data/old.txt", "only in one");
    auto owned = std::make_unique<Service>(config);
    TempDir mine;
    mine.write("letter.txt", "a player's letter");
    mine.write("data/notes.txt", "the player's notes");
    // "-t" puts the cache beside the player's folder, not inside it, and the process id keeps
    // tests running at the same time apart. No TempDir owns this folder, so the test removes it
    // itself at the end.
    LauncherHarness harness({"--service-url", owned->serviceUrl(), "-d", mine.path(), "-t", mine / "../cache-" +
                                                                                              std::to_string(getpid())});
    harness.dir.write("ui/cacert.pem", readAll(Service::caFile()));
    harness.start();
    auto run = [&](const std::string& name, std::vector<Value> a) { return harness.runOperation(name, std::move(a)); };
    ASSERT_TRUE(run("login", {std::string("player"), std::string("pw")}).first);
    ASSERT_TRUE(run("listStreams", {}).first);
    EXPECT_EQ(run("checkManifest", {std::string("stable"), std::string("100")}),
              std::make_pair(true, std::string("updateComplete")));
    EXPECT_EQ(readAll(mine / "data/old.txt"), "only in one");
    owned->newBuild("stable");
    ASSERT_TRUE(run("listStreams", {}).first);
    EXPECT_EQ(run("checkManifest", {std::string("stable"), std::string("101")}),
              std::make_pair(true, std::string("updateComplete")));
    EXPECT_EQ(readAll(mine / "letter.txt"), "a player's letter");
    // The hardest case: the notes lie in data/, a folder the game uses too, and the update deletes
    // old.txt right beside them. Only files that build 100 brought may go.
    EXPECT_EQ(readAll(mine / "data/notes.txt"), "the player's notes");
    EXPECT_EQ(readAll(mine / "data/new.txt"), "new in two");
    EXPECT_FALSE(std::filesystem::exists(mine / "data/old.txt"));
    const std::string cache = mine / "../cache-" + std::to_string(getpid());
    EXPECT_TRUE(std::filesystem::is_empty(cache));
    // Nothing of the apply's own state may remain in the state folder once the update is complete.
    EXPECT_FALSE(std::filesystem::exists(harness.userData("Test Company", "Test Game") + "/streams/.state/stable.apply"));
    harness.gui.reset();
    owned.reset();
    std::filesystem::remove_all(cache);
}

} // namespace
} // namespace launchertest
