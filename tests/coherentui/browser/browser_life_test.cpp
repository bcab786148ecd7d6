// The browser's life: replaced when it dies or hangs, and never outliving the process that
// started it.
#include "browser_fixture.h"
#include "browser_process.h"
#include "tests/support/scoped_env.h"
#include "tools/loopback/http_server.h"

#include <dirent.h>
#include <poll.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace browsertest {
namespace {

const char* const kReadyPage = R"(<!doctype html><html><body><script>
engine.ready.then(function () { engine.call("report", "ready"); });
</script></body></html>)";

size_t count(const std::vector<std::string>& v, const std::string& text) {
    return size_t(std::count(v.begin(), v.end(), text));
}

struct Fault {
    int signal;
    const char* error;
};

class BrowserFault : public BrowserTest, public ::testing::WithParamInterface<Fault> {};

TEST_P(BrowserFault, IsReportedAndANewBrowserShowsThePageAgain) {
    files.files["coui://ui/index.html"] = kReadyPage;
    BrowserPage::Limits limits;
    limits.pingInterval = std::chrono::milliseconds(100);
    limits.answerLimit = std::chrono::milliseconds(1500);
    start(limits);
    ASSERT_TRUE(reported("ready"));
    pid_t first = browserPid();
    ASSERT_GT(first, 0);
    ASSERT_EQ(kill(first, GetParam().signal), 0);
    ASSERT_TRUE(until([&] { return count(app.reports, "ready") == 2; })) << ::testing::PrintToString(app.errors);
    EXPECT_EQ(app.errors, std::vector<std::string>{GetParam().error});
    EXPECT_EQ(app.bindings, 2);
    EXPECT_NE(browserPid(), first);
    EXPECT_EQ(page.lock()->browserStarts(), 2);
    // The old one is gone and reaped, not left as a zombie.
    EXPECT_EQ(kill(first, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

INSTANTIATE_TEST_SUITE_P(Browser, BrowserFault,
                         ::testing::Values(Fault{SIGKILL, "The page's browser exited"},
                                           Fault{SIGSTOP, "The page's browser stopped answering"}),
                         [](const auto& info) { return info.param.signal == SIGKILL ? "Killed" : "Hung"; });

// The names in a folder.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A file of /proc, "" when the process went meanwhile (a stream would throw on that read error).
std::string readProcFile(const std::string& path) {
    std::string bytes;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            bytes.clear();
            break;
        }
        bytes.append(buf, size_t(n));
    }
    close(fd);
    return bytes;
}

// Whatever the browser puts in the temporary folder (its singleton socket among it) is in a
// folder of the library's, which goes with the browser, a killed one too; nothing else is left.
TEST_F(BrowserTest, TheBrowsersTemporaryFilesGoWithIt) {
    const std::string tmp = dir / "tmp";
    std::filesystem::create_directories(tmp);
    testsupport::ScopedEnv tmpdir("TMPDIR", tmp.c_str());
    files.files["coui://ui/index.html"] = kReadyPage;
    start();
    ASSERT_TRUE(reported("ready"));
    const std::vector<std::string> first = entries(tmp);
    ASSERT_EQ(first.size(), 1u) << ::testing::PrintToString(first);
    EXPECT_EQ(first[0].rfind("vorn-", 0), 0u) << first[0];
    // The browser was told to use it (and writes nothing of its own beside it).
    const std::string environ = readProcFile("/proc/" + std::to_string(browserPid()) + "/environ");
    EXPECT_NE(environ.find(std::string("TMPDIR=") + tmp + "/" + first[0] + '\0'), std::string::npos);

    ASSERT_EQ(kill(browserPid(), SIGKILL), 0);
    ASSERT_TRUE(until([&] { return count(app.reports, "ready") == 2; })) << ::testing::PrintToString(app.errors);
    const std::vector<std::string> second = entries(tmp);
    ASSERT_EQ(second.size(), 1u) << ::testing::PrintToString(second);
    EXPECT_NE(second, first);

    app.system->Uninitialize();
    app.system = nullptr;
    EXPECT_EQ(entries(tmp), std::vector<std::string>{});
}

// Process ids whose process group is `group` or whose command line holds `text`; zombies
// (already dead, waiting to be reaped) do not count.
std::vector<pid_t> processesOf(pid_t group, const std::string& text) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (dirent* e = readdir(proc)) {
        pid_t pid = pid_t(atoi(e->d_name));
        if (pid <= 0) continue;
        const std::string stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        char state = 0;
        long parent = 0, pgrp = 0;
        fields >> state >> parent >> pgrp;
        if (state == 'Z') continue;
        const std::string cmd = readProcFile("/proc/" + std::to_string(pid) + "/cmdline");
        if (pgrp == group || cmd.find(text) != std::string::npos) found.push_back(pid);
    }
    closedir(proc);
    return found;
}

// The parent of a process; -1 when it is gone.
pid_t parentOf(pid_t pid) {
    const std::string stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    long parent = -1;
    fields >> state >> parent;
    return pid_t(parent);
}

bool descendsFrom(pid_t pid, pid_t ancestor) {
    for (int depth = 0; depth < 64 && pid > 1; ++depth)
        if ((pid = parentOf(pid)) == ancestor) return true;
    return false;
}

std::string commandOf(pid_t pid) {
    std::string cmd = readProcFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    return cmd.substr(0, 160);
}

// Everything below a folder, as paths relative to it.
std::vector<std::string> everythingIn(const std::string& dir) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        found.push_back(std::filesystem::relative(it->path(), dir).string());
    std::sort(found.begin(), found.end());
    return found;
}

// Waits up to limit for done; whether it came.
bool within(std::chrono::seconds limit, const std::function<bool()>& done) {
    for (Clock::time_point end = Clock::now() + limit; Clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// A player's HOME, empty, with none of the XDG folders named: the defaults below HOME apply.
class PlayerHome {
public:
    explicit PlayerHome(const std::string& home)
        : mHome("HOME", home.c_str()), mConfig("XDG_CONFIG_HOME", nullptr), mCache("XDG_CACHE_HOME", nullptr),
          mData("XDG_DATA_HOME", nullptr), mState("XDG_STATE_HOME", nullptr), mRuntime("XDG_RUNTIME_DIR", nullptr) {
        std::filesystem::create_directories(home);
    }

private:
    testsupport::ScopedEnv mHome, mConfig, mCache, mData, mState, mRuntime;
};

// While it runs, every process of the browser (with the full browser, its crash handlers too,
// which it starts detached) is below the process that started it; none is left once it is
// stopped; and nothing of it is written to HOME. Its processes: the browser's group, and whatever
// names the test's folder in its command line (the profile, the temporary folder and HOME are all
// below it).
TEST_F(BrowserTest, EveryBrowserProcessIsBelowItsStarterAndNothingReachesHome) {
    const std::string tmp = dir / "tmp", home = dir / "home";
    std::filesystem::create_directories(tmp);
    testsupport::ScopedEnv tmpdir("TMPDIR", tmp.c_str());
    PlayerHome player(home);
    files.files["coui://ui/index.html"] = kReadyPage;
    start();
    ASSERT_TRUE(reported("ready"));
    const pid_t browser = browserPid();
    const std::vector<pid_t> running = processesOf(browser, dir.path());
    EXPECT_GE(running.size(), 3u) << ::testing::PrintToString(running);  // the browser, a renderer, ...
    for (pid_t pid : running)
        EXPECT_TRUE(descendsFrom(pid, getpid())) << pid << " (parent " << parentOf(pid) << "): " << commandOf(pid);

    app.system->Uninitialize();
    app.system = nullptr;
    std::vector<pid_t> left;
    within(std::chrono::seconds(10), [&] { return (left = processesOf(browser, dir.path())).empty(); });
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    for (pid_t pid : left) kill(pid, SIGKILL);
    EXPECT_EQ(everythingIn(home), std::vector<std::string>{});
    EXPECT_EQ(entries(tmp), std::vector<std::string>{});
}

// A helper that the browser starts detached, forked twice into a session of its own (as the full
// browser's crash handlers are), stays below the process that started the browser and goes with
// the browser, although it would not end on its own. The browser here is a script that starts
// such a helper, named by the test's folder, and then becomes the real browser.
TEST(BrowserHelpers, AHelperThatLeavesTheBrowsersGroupStaysBelowItsStarterAndGoesWithIt) {
    testsupport::TempDir dir;
    const std::string browserPath = findBrowser();
    ASSERT_FALSE(browserPath.empty());
    const std::string wrapper = dir / "browser", marker = dir / "detached-helper";
    {
        std::ofstream script(wrapper);
        script << "#!/bin/bash\n"
               << "( setsid bash -c 'exec -a \"$0\" sleep 300' '" << marker << "' < /dev/null > /dev/null 2>&1 & )\n"
               << "exec '" << browserPath << "' \"$@\"\n";
    }
    ASSERT_EQ(chmod(wrapper.c_str(), 0700), 0);
    const std::string profile = dir / "profile";
    std::filesystem::create_directories(profile);

    BrowserProcess browser;
    std::string error;
    ASSERT_TRUE(browser.start(BrowserProcess::Options{wrapper, profile, true}, error)) << error;
    std::vector<pid_t> helpers;
    ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return !(helpers = processesOf(-1, marker)).empty(); }))
        << "the helper never ran";
    ASSERT_EQ(helpers.size(), 1u);
    EXPECT_EQ(parentOf(helpers[0]), browser.pid()) << commandOf(helpers[0]);

    browser.stop();
    EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return processesOf(-1, marker).empty(); }));
    for (pid_t pid : processesOf(-1, marker)) kill(pid, SIGKILL);
}

// The browser's renderer processes, by their command lines.
std::vector<pid_t> renderersOf(pid_t browser) {
    std::vector<pid_t> found;
    for (pid_t pid : processesOf(browser, "\x01"))  // the group only: no command line holds that
        if (readProcFile("/proc/" + std::to_string(pid) + "/cmdline").find("--type=renderer") != std::string::npos)
            found.push_back(pid);
    return found;
}

// One renderer for the page and one for a frame of another site (the news from the network),
// which must not share the process that holds the page's bridge to the application; none kept
// spare and none for the browser's own pop-up pages.
TEST_F(BrowserTest, AFrameOfAnotherSiteRunsInARendererOfItsOwnAndNoOtherRendererRuns) {
    loopback::HttpServer::Options options;
    options.extraRoutes = [](httplib::Server& server, loopback::HttpServer&) {
        server.Get("/news.html", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<!doctype html><p>news</p><script>parent.postMessage('news', '*');</script>",
                            "text/html");
        });
    };
    loopback::HttpServer remote(options);
    files.files["coui://ui/index.html"] =
        "<!doctype html><html><body><script>"
        "window.addEventListener('message', function (e) { engine.call('report', String(e.data)); });"
        "</script><iframe src='" + remote.url("/news.html") + "'></iframe></body></html>";
    start();
    ASSERT_TRUE(reported("news"));
    const std::vector<pid_t> renderers = renderersOf(browserPid());
    EXPECT_EQ(renderers.size(), 2u) << ::testing::PrintToString(renderers);
}

// The owner: a process of its own running the library until it is killed; it tells the test
// its browser's pid once the page is up.
[[noreturn]] void runOwner(const std::string& store, int report) {
    Files files;
    files.files["coui://ui/index.html"] = kReadyPage;
    Log log;
    App app;
    app.uiThread = std::this_thread::get_id();
    app.info.Width = 32;
    app.info.Height = 32;
    std::weak_ptr<BrowserPage> page;
    setPageFactory([&page] {
        auto p = std::make_shared<BrowserPage>();
        page = p;
        return p;
    });
    FactorySettings settings;
    std::wstring wideStore(store.begin(), store.end());
    settings.LocalStoragePath = wideStore.c_str();
    app.system = InitializeUISystem(COHERENT_UI_VERSION, settings, &app, Coherent::Logging::Info, &log, &files, nullptr);
    if (!app.system) _exit(2);
    bool told = false;
    for (Clock::time_point end = Clock::now() + std::chrono::seconds(60); Clock::now() < end;) {
        app.system->Update();
        app.system->FetchSurfaces();
        if (!told && app.reported("ready")) {
            std::string line = std::to_string(page.lock()->browserPid()) + "\n";
            if (write(report, line.data(), line.size()) != ssize_t(line.size())) _exit(3);
            told = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    _exit(4);  // never killed: the test has failed
}

TEST(BrowserOwner, NoBrowserProcessOutlivesAnOwnerKilledWithSigkill) {
    testsupport::TempDir dir;
    std::string store = dir / "store";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t owner = fork();
    ASSERT_GE(owner, 0);
    const std::string tmp = dir / "tmp";
    std::filesystem::create_directories(tmp);
    const std::string home = dir / "home";
    std::filesystem::create_directories(home);
    if (owner == 0) {
        close(fds[0]);
        setenv("TMPDIR", tmp.c_str(), 1);
        setenv("HOME", home.c_str(), 1);
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"})
            unsetenv(name);
        runOwner(store, fds[1]);
    }
    close(fds[1]);
    std::string line;
    pollfd p{fds[0], POLLIN, 0};
    for (Clock::time_point end = Clock::now() + std::chrono::seconds(60); line.find('\n') == std::string::npos;) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        if (left <= 0 || poll(&p, 1, left) <= 0) break;
        char buf[64];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, size_t(n));
    }
    close(fds[0]);
    pid_t browser = pid_t(atoi(line.c_str()));
    ASSERT_GT(browser, 0) << "the owner never reported its browser";
    // Its processes: the browser's group, and whatever names the test's folder (the crash
    // handlers, detached from the group, name the temporary folder).
    const std::string folder = dir.path();
    ASSERT_FALSE(processesOf(browser, folder).empty());
    for (pid_t pid : processesOf(browser, folder))
        EXPECT_TRUE(descendsFrom(pid, owner)) << pid << " (parent " << parentOf(pid) << "): " << commandOf(pid);

    ASSERT_EQ(kill(owner, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(owner, &status, 0), owner);
    EXPECT_TRUE(WIFSIGNALED(status));
    std::vector<pid_t> left;
    within(std::chrono::seconds(20), [&] { return (left = processesOf(browser, folder)).empty(); });
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    for (pid_t pid : left) kill(pid, SIGKILL);
    // The owner that would have cleaned up after its browser was killed; the next one does, and
    // nothing of the browser's stays in the temporary folder.
    Coherent::UI::backend::removeBrowserSingleton(store + "/browser");
    EXPECT_EQ(entries(tmp), std::vector<std::string>{});
    EXPECT_EQ(everythingIn(home), std::vector<std::string>{});
}

} // namespace
} // namespace browsertest
