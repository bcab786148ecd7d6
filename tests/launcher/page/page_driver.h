// The launcher's page, its real files, in the real headless browser at a window's size, driven
// over the browser's debugging pipe as the launcher drives it: real key presses and clicks, and
// the page's state read back through its DOM. The launcher's side of the page is a stand-in
// (engine_stand_in.js) that holds every operation until the test ends it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "browser_process.h"
#include "qo/json.h"
#include "tests/support/temp_dir.h"

namespace pagetest {

using Coherent::UI::backend::BrowserMessage;
using Coherent::UI::backend::BrowserProcess;
using Clock = std::chrono::steady_clock;

inline const std::string kTestDir = std::string(VORN_SOURCE_DIR) + "/tests/launcher/page";

// The page's files: the source tree's, or another copy of them named by VORN_PAGE_UI_DIR.
inline std::string uiDir() {
    const char* other = std::getenv("VORN_PAGE_UI_DIR");
    return other && *other ? std::string(other) : std::string(VORN_SOURCE_DIR) + "/launcher/resources/ui";
}

inline qo::Json str(const std::string& s) { return qo::Json::makeString(s); }
inline qo::Json num(double d) { return qo::Json::makeNumber(d); }
inline qo::Json yes(bool b) { return qo::Json::makeBoolean(b); }
inline qo::Json obj(std::initializer_list<std::pair<const char*, qo::Json>> members) {
    qo::Json o = qo::Json::makeObject();
    for (auto& [k, v] : members) o.set(k, v);
    return o;
}
inline std::string text(const qo::Json& j) {
    std::ostringstream out;
    j.writeTo(out);
    return out.str();
}

// One browser for the whole suite; each test gets a page in a fresh browser context (storage of
// its own: the page keeps where the player was).
class Browser {
public:
    static Browser& shared() {
        Browser*& browser = slot();
        if (!browser) browser = new Browser;
        return *browser;
    }
    // After the last test: the browser, its profile and its temporary folder go.
    static void stopShared() {
        delete slot();
        slot() = nullptr;
    }

    bool ok() const { return mStarted && !mProcess.gone(); }
    const std::string& failure() const { return mError; }

    // Sends a command and waits for its reply; a reply with an error fails the test.
    qo::Json call(const std::string& method, const qo::Json& params, const std::string& session = std::string()) {
        const int id = mProcess.send(method, params, session);
        const Clock::time_point end = Clock::now() + std::chrono::seconds(15);
        while (Clock::now() < end && !mProcess.gone()) {
            for (BrowserMessage& m : mProcess.take()) {
                if (m.id != id) continue;
                if (!m.error.isNull()) ADD_FAILURE() << method << ": " << text(m.error);
                return m.result;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ADD_FAILURE() << method << ": no answer from the browser";
        return qo::Json();
    }

private:
    Browser() {
        const std::string executable = Coherent::UI::backend::findBrowser();
        if (executable.empty()) {
            mError = "no browser installed";
            return;
        }
        std::filesystem::create_directories(mDir / "profile");
        mStarted = mProcess.start(BrowserProcess::Options{executable, mDir / "profile", true}, mError);
    }

    static Browser*& slot() {
        static Browser* browser = nullptr;
        return browser;
    }

    testsupport::TempDir mDir;
    BrowserProcess mProcess;
    bool mStarted = false;
    std::string mError;
};

struct BrowserStop : ::testing::Environment {
    void TearDown() override { Browser::stopShared(); }
};
inline ::testing::Environment* const kBrowserStop = ::testing::AddGlobalTestEnvironment(new BrowserStop);

// The page in one tab.
class Page {
public:
    Browser& browser = Browser::shared();

    // Opens the page at the window's size; false (with the test failed) when it did not come up.
    bool open(int width, int height) {
        if (!browser.ok()) {
            ADD_FAILURE() << "the browser did not start: " << browser.failure();
            return false;
        }
        mContext = browser.call("Target.createBrowserContext", obj({})).get("browserContextId").asString();
        const std::string target = browser.call("Target.createTarget", obj({{"url", str("about:blank")},
                                                                            {"browserContextId", str(mContext)}}))
                                       .get("targetId").asString();
        mSession = browser.call("Target.attachToTarget", obj({{"targetId", str(target)}, {"flatten", yes(true)}}))
                       .get("sessionId").asString();
        if (mSession.empty()) return false;
        send("Page.enable", obj({}));
        send("Runtime.enable", obj({}));
        // The launcher's window has the focus while the player uses it.
        send("Emulation.setFocusEmulationEnabled", obj({{"enabled", yes(true)}}));
        resize(width, height);
        const std::string script = testsupport::readAll(kTestDir + "/engine_stand_in.js") + "\n" +
                                   testsupport::readAll(kTestDir + "/page_probe.js");
        send("Page.addScriptToEvaluateOnNewDocument", obj({{"source", str(script)}}));
        send("Page.navigate", obj({{"url", str("file://" + uiDir() + "/index.html")}}));
        if (!waitFor("window.stand && document.readyState === 'complete'")) return false;
        js("stand.newsPage = " + text(str("file://" + kTestDir + "/news.html")));
        return true;
    }

    ~Page() {
        if (!mContext.empty() && browser.ok())
            browser.call("Target.disposeBrowserContext", obj({{"browserContextId", str(mContext)}}));
    }

    void resize(int width, int height) {
        send("Emulation.setDeviceMetricsOverride", obj({{"width", num(width)}, {"height", num(height)},
                                                        {"deviceScaleFactor", num(1)}, {"mobile", yes(false)}}));
    }

    qo::Json send(const std::string& method, const qo::Json& params) { return browser.call(method, params, mSession); }

    // The value of an expression (a promise's, once it settles); an exception fails the test.
    qo::Json js(const std::string& expression) {
        qo::Json r = send("Runtime.evaluate", obj({{"expression", str(expression)}, {"returnByValue", yes(true)},
                                                   {"awaitPromise", yes(true)}}));
        if (r.hasKey("exceptionDetails")) {
            ADD_FAILURE() << expression << ": " << text(r.get("exceptionDetails"));
            return qo::Json();
        }
        return r.get("result").get("value");
    }

    // The value of an expression in the frame (a frame of another process) whose address holds
    // `address`; null while there is none.
    qo::Json frameJs(const std::string& address, const std::string& expression) {
        qo::Json infos = browser.call("Target.getTargets", obj({})).get("targetInfos");
        for (size_t i = 0; i < infos.arrayLength(); ++i) {
            qo::Json info = infos.get(i);
            if (info.get("type").asString() != "iframe" ||
                info.get("url").asString().find(address) == std::string::npos)
                continue;
            const std::string target = info.get("targetId").asString();
            if (!mFrames.count(target))
                mFrames[target] = browser.call("Target.attachToTarget", obj({{"targetId", str(target)},
                                                                             {"flatten", yes(true)}}))
                                      .get("sessionId").asString();
            return browser.call("Runtime.evaluate", obj({{"expression", str(expression)}, {"returnByValue", yes(true)}}),
                                mFrames[target])
                .get("result").get("value");
        }
        return qo::Json();
    }

    // Waits until the expression is true in the page.
    bool waitFor(const std::string& condition, std::chrono::seconds limit = std::chrono::seconds(10)) {
        const Clock::time_point end = Clock::now() + limit;
        const std::string expression = "(() => { try { return Boolean(" + condition + "); } catch (e) { return false; } })()";
        while (Clock::now() < end) {
            if (js(expression).asBoolean()) return true;
            if (::testing::Test::HasFailure()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // between looks
        }
        ADD_FAILURE() << "never true: " << condition;
        return false;
    }

    // Waits until the news frame has its page.
    bool newsLoaded() {
        const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < end && !::testing::Test::HasFailure()) {
            if (frameJs("/news.html", "document.readyState").asString() == "complete") return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ADD_FAILURE() << "the news never came";
        return false;
    }

    void key(int code, const char* name) {
        for (const char* type : {"rawKeyDown", "keyUp"})
            send("Input.dispatchKeyEvent", obj({{"type", str(type)}, {"windowsVirtualKeyCode", num(code)},
                                                {"nativeVirtualKeyCode", num(code)}, {"key", str(name)},
                                                {"code", str(name)}}));
    }
    void tab() { key(9, "Tab"); }
    void shiftTab() {
        for (const char* type : {"rawKeyDown", "keyUp"})
            send("Input.dispatchKeyEvent", obj({{"type", str(type)}, {"windowsVirtualKeyCode", num(9)},
                                                {"nativeVirtualKeyCode", num(9)}, {"key", str("Tab")},
                                                {"code", str("Tab")}, {"modifiers", num(8)}}));
    }
    // Enter as a keyboard sends it: the key and its character, which activates a focused button.
    void enter() {
        send("Input.dispatchKeyEvent", obj({{"type", str("keyDown")}, {"windowsVirtualKeyCode", num(13)},
                                            {"nativeVirtualKeyCode", num(13)}, {"key", str("Enter")},
                                            {"code", str("Enter")}, {"text", str("\r")}, {"unmodifiedText", str("\r")}}));
        send("Input.dispatchKeyEvent", obj({{"type", str("keyUp")}, {"windowsVirtualKeyCode", num(13)},
                                            {"nativeVirtualKeyCode", num(13)}, {"key", str("Enter")},
                                            {"code", str("Enter")}}));
    }

    // Moves the pointer to the middle of the element; false (a failure added) when there is none.
    bool pointAt(const std::string& selector, qo::Json& x, qo::Json& y) {
        qo::Json at = js("probe.centre(" + text(str(selector)) + ")");
        if (!at.isObject()) {
            ADD_FAILURE() << "nothing to click: " << selector;
            return false;
        }
        x = at.get("x");
        y = at.get("y");
        send("Input.dispatchMouseEvent", obj({{"type", str("mouseMoved")}, {"x", x}, {"y", y}}));
        return true;
    }

    // A click of the pointer in the middle of the element.
    bool click(const std::string& selector) {
        qo::Json x, y;
        if (!pointAt(selector, x, y)) return false;
        for (const char* type : {"mousePressed", "mouseReleased"})
            send("Input.dispatchMouseEvent", obj({{"type", str(type)}, {"x", x}, {"y", y}, {"button", str("left")},
                                                  {"buttons", num(std::string(type) == "mousePressed" ? 1 : 0)},
                                                  {"clickCount", num(1)}}));
        return true;
    }

    // A double click of the pointer in the middle of the element, as the window sends one: two
    // presses in one place, the second counted as the second click; between: what happens
    // between them (the launcher answers the first one).
    bool doubleClick(const std::string& selector, const std::function<void()>& between = {}) {
        qo::Json x, y;
        if (!pointAt(selector, x, y)) return false;
        for (int count : {1, 2}) {
            if (count == 2 && between) between();
            for (const char* type : {"mousePressed", "mouseReleased"})
                send("Input.dispatchMouseEvent", obj({{"type", str(type)}, {"x", x}, {"y", y}, {"button", str("left")},
                                                      {"buttons", num(std::string(type) == "mousePressed" ? 1 : 0)},
                                                      {"clickCount", num(count)}}));
        }
        return true;
    }

    void type(const std::string& id, const std::string& value) {
        js("document.getElementById(" + text(str(id)) + ").value = " + text(str(value)));
    }

    // Ends the running operation of that name; reply is JSON or plain text.
    void end(const std::string& name, bool success, const std::string& replyJs) {
        ASSERT_TRUE(waitFor("stand.waiting(" + text(str(name)) + ")"));
        js("stand.end(" + text(str(name)) + ", " + (success ? "true" : "false") + ", " + replyJs + ")");
    }

    // [SECTION] The player's ways to the page's screens

    // The sign-in screen, with the launcher's own update check done.
    bool signedOut() {
        end("checkLauncher", true, "''");
        return waitFor("!document.getElementById('signin').hidden && !stand.running.length");
    }

    // A sign-in with the password, left running.
    bool signingIn() {
        if (!signedOut()) return false;
        type("login-name", "tester");
        type("login-password", "secret");
        return click("#login-submit") && waitFor("stand.waiting('login')");
    }

    // The stream screen with the streams listed and the first selected.
    bool streamScreen(int streams = 2) {
        if (!signingIn()) return false;
        end("login", true, R"({"DisplayName": "Tester"})");
        std::string list = "{Streams: [";
        for (int i = 0; i < streams; ++i)
            list += "{StreamName: '" + std::string(i == 0 ? "stable" : "stream" + std::to_string(i)) +
                    "', BuildId: " + std::to_string(100 + i) + ", Description: 'Builds of stream " +
                    std::to_string(i) + "'},";
        end("listStreams", true, list + "]}");
        return waitFor("!document.getElementById('stream').hidden && !stand.running.length");
    }

    // Cancels the running operation the way the player does: the button shown for it.
    bool cancelWith(const std::string& button) {
        const int before = int(js("stand.cancels").asNumber());
        return click(button) && waitFor("stand.cancels === " + std::to_string(before + 1));
    }

private:
    std::string mContext, mSession;
    std::map<std::string, std::string> mFrames;  // target -> session
};

} // namespace pagetest
