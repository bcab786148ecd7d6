// The page's script API, frames and input against a real headless browser.
#include "browser_fixture.h"

#include "qo/json.h"
#include "tools/loopback/http_server.h"

#include <sstream>

namespace browsertest {
namespace {

// Goes through a stream because readFrom takes one. The tests use it to unpack reports that the
// page built with JSON.stringify.
qo::Json parse(const std::string& text) {
    std::istringstream in(text);
    return qo::Json::readFrom(in);
}

const char* const kCallsPage = R"(<!doctype html><html><head>
<script>window.paramsAtFirstScript = typeof gEngineParams === "object" ? gEngineParams.build : "missing";</script>
</head><body><script>
engine.ready.then(async function () {
  var out = {};
  out.params = window.paramsAtFirstScript;
  out.text = await engine.call("echoText", "h\u00e9llo \u2028 \"q\" <\/script>");
  out.neg = await engine.call("negate", true);
  out.twice = await engine.call("twice", 21.25);
  out.join = await engine.call("joinAll", "a", false, 3);
  out.nothing = String(await engine.call("nothing"));
  var refused = [["echoText", [5]], ["negate", []], ["joinAll", ["a", 1, 2]], ["missing", []], ["twice", [[1]]]];
  out.refused = [];
  for (var i = 0; i < refused.length; ++i) {
    try { await engine.call.apply(null, [refused[i][0]].concat(refused[i][1])); out.refused.push("resolved"); }
    catch (e) { out.refused.push(e instanceof Error ? e.message : "not an Error"); }
  }
  engine.call("report", JSON.stringify(out));
});
</script></body></html>)";

TEST_F(BrowserTest, PageCallsBoundFunctionsOfEveryArgumentTypeAndGetsTheirResults) {
    files.files["coui://ui/index.html"] = kCallsPage;
    // Set before start() so that it is in place when the page loads.
    app.script = L"gEngineParams = {\"build\": \"110299\"};\n";
    start();
    ASSERT_TRUE(until([&] { return !app.reports.empty(); })) << ::testing::PrintToString(log.lines) << ::testing::PrintToString(app.errors);
    qo::Json out = parse(app.reports[0]);
    EXPECT_EQ(out.get("params").asString(), "110299");  // the view's script ran before the page's
    // The JavaScript escapes come back as UTF-8: U+00E9 as C3 A9 and U+2028 as E2 80 A8.
    EXPECT_EQ(out.get("text").asString(), "h\xC3\xA9llo \xE2\x80\xA8 \"q\" </script>");
    EXPECT_EQ(out.get("neg").type(), qo::Json::TYPE_Boolean);
    EXPECT_FALSE(out.get("neg").asBoolean(true));
    // 21.25 and 42.5 are exact in binary, so comparing with == is sound here.
    EXPECT_EQ(out.get("twice").asNumber(), 42.5);
    EXPECT_EQ(out.get("join").asString(), "a|false|3");
    // The page wraps this result in String() because JSON.stringify leaves out a property whose
    // value is undefined, and the check would have nothing to read.
    EXPECT_EQ(out.get("nothing").asString(), "undefined");
    qo::Json refused = out.get("refused");
    ASSERT_EQ(refused.arrayLength(), 5u);
    // Same order as the page's refused list. There, concat flattens one level only: [5] passes the
    // number 5, [] passes no arguments, and [[1]] passes the array [1] as the first argument.
    // joinAll gets 1 where the accepted call had a boolean.
    const char* const expected[] = {
        "engine.call(echoText): the arguments do not match the function's",
        "engine.call(negate): the arguments do not match the function's",
        "engine.call(joinAll): the arguments do not match the function's",
        "engine.call(missing): no function is bound under that name",
        "engine.call(twice): argument 1 is not a string, number, boolean or null",
    };
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(refused.get(i).asString(), expected[i]) << i;
    EXPECT_EQ(app.bindings, 1);
    EXPECT_FALSE(app.wrongThread);
    // The page and nothing else came from the file handler, through its coui address.
    EXPECT_EQ(files.asked.front(), "coui://ui/index.html");
}

// Each "news" event is stored as a real array, since the bare arguments object would turn into a
// JSON object. The "silent" listener is added and removed again, so any trace of it in the result
// means that off() failed. The "listening" report tells the test that the listeners are in place
// and events may be sent.
const char* const kEventsPage = R"(<!doctype html><html><body><script>
var got = [];
function silent() { got.push("silent listener called"); }
engine.on("news", function () { got.push(Array.prototype.slice.call(arguments)); });
engine.on("news", silent);
engine.off("news", silent);
engine.on("done", function () { engine.call("report", JSON.stringify(got)); });
engine.on("Ready", function () { got.push("ready event"); });
engine.ready.then(function () { engine.call("report", "listening"); });
</script></body></html>)";

TEST_F(BrowserTest, EventsReachThePageAsValuesInOrder) {
    files.files["coui://ui/index.html"] = kEventsPage;
    start();
    ASSERT_TRUE(reported("listening"));
    // Text that would break out of, or end, a script if it were pasted into one without escaping:
    // a closing tag, the two Unicode line separators, and every kind of quote with a backslash and
    // a template placeholder.
    const std::string awkward[] = {
        "</script><script>window.parent.hacked = 1</script>",
        "line\xE2\x80\xA8separator\xE2\x80\xA9paragraph",
        "quotes ' \" ` and \\ backslash ${x}",
    };
    Binder* w = GetScriptEventWriter(app.view->GetId());
    ASSERT_NE(w, nullptr);
    for (const std::string& text : awkward) {
        // The count given here matches the three values written before EndEvent: a string, a
        // boolean and a number. The same writer serves all three events in turn.
        w->BeginEvent("news", 3);
        w->WriteString(text.c_str());
        CoherentBindInternal(w, true);
        w->WriteNumber(2.5);
        w->EndEvent();
    }
    // An event without arguments, which must arrive as an empty array. "done" follows it, so the
    // page reports only after everything sent earlier has been collected.
    app.view->TriggerEvent("news");
    app.view->TriggerEvent("done");
    // The first report is "listening"; the second holds the collected events.
    ASSERT_TRUE(until([&] { return app.reports.size() >= 2; }));
    qo::Json got = parse(app.reports[1]);
    // One "ready event", three written events and the bare one make five.
    ASSERT_EQ(got.arrayLength(), 5u) << app.reports[1];
    // The cast picks the lookup by index, since a literal 0 is also a null pointer constant.
    EXPECT_EQ(got.get(size_t(0)).asString(), "ready event");
    for (size_t i = 0; i < 3; ++i) {
        qo::Json args = got.get(i + 1);
        ASSERT_EQ(args.arrayLength(), 3u);
        EXPECT_EQ(args.get(size_t(0)).asString(), awkward[i]);
        EXPECT_TRUE(args.get(size_t(1)).asBoolean());
        EXPECT_EQ(args.get(size_t(2)).asNumber(), 2.5);
    }
    EXPECT_EQ(got.get(size_t(4)).arrayLength(), 0u);
}

// The news frame: remote content that tries to call "launch" and to take the launcher's page.
const char* const kRemote = R"(<!doctype html><html><body style="margin:0">
<a id="top" href="%BASE%/left-top" target="_top" style="display:block;height:50px;background:#00f">top</a>
<a id="blank" href="%BASE%/left-blank" target="_blank" style="display:block;height:50px;background:#0f0">blank</a>
<script>
var x = new XMLHttpRequest();
x.open("POST", "https://coui.invalid/__call/launch");
x.onload = function () { parent.postMessage("remote:" + x.responseText, "*"); };
x.onerror = function () { parent.postMessage("remote:failed", "*"); };
x.send("[]");
</script></body></html>)";

// Only this page can reach engine.call with success, so it relays what its two frames post to it
// as reports. %NEWS% is filled in by the test once the server's address is known.
const char* const kFramedPage = R"(<!doctype html><html><body style="margin:0">
<iframe id="news" src="%NEWS%" style="border:0;width:200px;height:100px;display:block"></iframe>
<iframe id="own" src="sub.html" style="border:0;width:10px;height:10px"></iframe>
<script>
window.addEventListener("message", function (e) { engine.call("report", String(e.data)); });
engine.on("ping", function () { engine.call("report", "still here"); });
</script></body></html>)";

// Sends the same request as the remote page, with "[]" as an empty argument list, but marks its
// answer "own:" so that the two reports can be told apart.
const char* const kOwnSubframe = R"(<!doctype html><html><body><script>
var x = new XMLHttpRequest();
x.open("POST", "https://coui.invalid/__call/launch");
x.onload = function () { parent.postMessage("own:" + x.responseText, "*"); };
x.onerror = function () { parent.postMessage("own:failed", "*"); };
x.send("[]");
</script></body></html>)";

// Replaces every occurrence, as the two %BASE% links of the remote page need. Each search starts
// again from the beginning, so the new text must not contain the old one, and the old one must not
// be empty, or the loop would not end.
std::string replace(std::string s, const std::string& what, const std::string& with) {
    for (size_t at; (at = s.find(what)) != std::string::npos;) s.replace(at, what.size(), with);
    return s;
}

TEST_F(BrowserTest, OtherFramesCannotCallAndLinksThatLeaveThePageGoToTheOpener) {
    loopback::HttpServer::Options options;
    options.extraRoutes = [](httplib::Server& server, loopback::HttpServer& self) {
        // The page is put together on each request, because its links need the address of the
        // running server, which self supplies.
        server.Get("/news.html", [&self](const httplib::Request&, httplib::Response& res) {
            res.set_content(replace(kRemote, "%BASE%", self.baseUrl()), "text/html");
        });
    };
    loopback::HttpServer remote(options);
    std::vector<std::string> opened;
    std::mutex openedMutex;
    setLinkOpener([&](const std::string& url) {
        std::lock_guard<std::mutex> lock(openedMutex);
        opened.push_back(url);
    });
    // Takes the lock for each look and lets it go again, so the opener can add an address between
    // two polls.
    auto openedCount = [&] {
        std::lock_guard<std::mutex> lock(openedMutex);
        return opened.size();
    };
    files.files["coui://ui/index.html"] = replace(kFramedPage, "%NEWS%", remote.url("/news.html"));
    files.files["coui://ui/sub.html"] = kOwnSubframe;
    // The news frame is 200 by 100 and is clicked at y 75, which would lie outside the 64 by 48
    // view that the other tests get.
    app.info.Width = 320;
    app.info.Height = 200;
    start();
    ASSERT_TRUE(until([&] { return app.reports.size() >= 2; })) << ::testing::PrintToString(app.reports);
    // The two frames may finish in either order; sorting puts "own:" before "remote:".
    std::sort(app.reports.begin(), app.reports.end());
    // Refused: our own sub-frame gets the reason; the remote frame's refusal is not even
    // readable to it (no cross-origin permission), so its request fails.
    EXPECT_EQ(app.reports[0],
              "own:[false,\"engine.call(launch): only the page's main frame may call bound functions\"]");
    EXPECT_EQ(app.reports[1], "remote:failed");
    EXPECT_EQ(app.launches, 0);

    // A user's clicks on the remote frame's links: the page stays, the addresses go outside.
    auto click = [&](int x, int y) {
        // One event object serves press and release. The left button counts as held during the
        // press and no longer at the release.
        MouseEventData e;
        e.X = x;
        e.Y = y;
        e.Type = MouseEventData::MouseDown;
        e.Button = MouseEventData::ButtonLeft;
        e.MouseModifiers.IsLeftButtonDown = true;
        app.view->PreClick();
        app.view->MouseEvent(e);
        e.Type = MouseEventData::MouseUp;
        e.MouseModifiers.IsLeftButtonDown = false;
        app.view->MouseEvent(e);
    };
    // Clicked once the remote frame shows its two links.
    ASSERT_TRUE(until([&] { return app.draws && app.pixel(20, 20) == bgra(0, 0, 255) && app.pixel(20, 75) == bgra(0, 255, 0); }))
        << app.draws << " frames, the last " << std::hex << app.pixel(20, 20) << " " << app.pixel(20, 75);
    // The links are 50 pixels high each, so y 20 hits the first and y 75 the second. Waiting for
    // the first address before the second click fixes their order in the list.
    click(20, 20);
    ASSERT_TRUE(until([&] { return openedCount() >= 1; }));
    click(20, 75);
    ASSERT_TRUE(until([&] { return openedCount() >= 2; }));
    {
        std::lock_guard<std::mutex> lock(openedMutex);
        EXPECT_EQ(opened[0], remote.url("/left-top"));
        EXPECT_EQ(opened[1], remote.url("/left-blank"));
    }
    EXPECT_EQ(remote.hitCount("/left-top"), 0u);
    // Still our page, never loaded again.
    app.view->TriggerEvent("ping");
    EXPECT_TRUE(reported("still here"));
    EXPECT_EQ(app.bindings, 1);
}

// The form starts 30 pixels down, which leaves plain red above it for the pixel check, the double
// click and the wheel. The first field gets the focus before "ready" is reported, so keys sent
// after that land in it. The submit handler prevents the default, which would load the page anew
// and lose the fields.
const char* const kInputPage = R"(<!doctype html><html><body style="margin:0;background:#ff0000">
<form id="f" style="position:absolute;left:0;top:30px">
<input id="a" autofocus style="width:20px"><input id="b" style="width:20px"><button style="width:4px">ok</button>
</form>
<script>
function report(what) { engine.call("report", what); }
var a = document.getElementById("a"), b = document.getElementById("b");
a.addEventListener("input", function () { report("a=" + a.value); });
b.addEventListener("input", function () { report("b=" + b.value); });
b.addEventListener("focus", function () { report("focus b"); });
document.getElementById("f").addEventListener("submit", function (e) {
  e.preventDefault(); report("submit " + a.value + " " + b.value);
});
document.addEventListener("dblclick", function () { report("double click"); });
document.addEventListener("wheel", function (e) { report("wheel " + (e.deltaY > 0 ? "down" : "up")); });
engine.ready.then(function () { a.focus(); report("ready"); });
</script></body></html>)";

void key(View* view, KeyEventData::EventType type, int code, bool shift = false) {
    KeyEventData k;
    k.Type = type;
    k.KeyCode = code;
    k.Modifiers.IsShiftDown = shift;
    view->KeyEvent(k);
}

// Sends what a keyboard would: key down, character, key up. The outer two carry the key's code,
// which for a letter is its capital, and the middle one the character itself. 'i' gives 73, 105,
// 73; 'H' gives 72 three times, with shift. Other characters pass unchanged, which fits digits and
// space.
void type(View* view, char c) {
    bool upper = c >= 'A' && c <= 'Z';
    int vk = upper ? c : (c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    key(view, KeyEventData::KeyDown, vk, upper);
    key(view, KeyEventData::Char, c, upper);
    key(view, KeyEventData::KeyUp, vk, upper);
}

TEST_F(BrowserTest, FramesFillTheSurfaceAtTheViewSizeThroughAResizeAndInputReachesThePage) {
    files.files["coui://ui/index.html"] = kInputPage;
    start();
    ASSERT_TRUE(reported("ready"));
    // bgra takes red, green and blue in that order, so the page's #ff0000 is bgra(255, 0, 0).
    ASSERT_TRUE(until([&] { return app.draws > 0 && app.pixel(2, 2) == bgra(255, 0, 0); }));
    EXPECT_EQ(app.drawnWidth, 64);
    EXPECT_EQ(app.drawnHeight, 48);
    EXPECT_EQ(app.surfaces, (std::vector<std::pair<unsigned, unsigned>>{{64, 48}}));

    // Typing, Backspace, Tab to the next field, Enter submits.
    type(app.view, 'H');
    type(app.view, 'i');
    ASSERT_TRUE(reported("a=Hi"));
    key(app.view, KeyEventData::KeyDown, 8);
    key(app.view, KeyEventData::KeyUp, 8);
    ASSERT_TRUE(reported("a=H"));
    key(app.view, KeyEventData::KeyDown, 37);  // left arrow, then a letter before the H
    key(app.view, KeyEventData::KeyUp, 37);
    type(app.view, 'x');
    ASSERT_TRUE(reported("a=xH"));
    key(app.view, KeyEventData::KeyDown, 9);
    key(app.view, KeyEventData::KeyUp, 9);
    ASSERT_TRUE(reported("focus b"));
    type(app.view, 'z');
    ASSERT_TRUE(reported("b=z"));
    // Enter is sent with its character event, unlike Backspace, the arrow and Tab above.
    key(app.view, KeyEventData::KeyDown, 13);
    key(app.view, KeyEventData::Char, 13);
    key(app.view, KeyEventData::KeyUp, 13);
    ASSERT_TRUE(reported("submit xH z"));

    // Two quick clicks at one place make a double click; the wheel scrolls.
    for (int i = 0; i < 2; ++i) {
        MouseEventData e;
        e.X = 50;
        e.Y = 10;
        e.Button = MouseEventData::ButtonLeft;
        e.Type = MouseEventData::MouseDown;
        app.view->PreClick();
        app.view->MouseEvent(e);
        e.Type = MouseEventData::MouseUp;
        app.view->MouseEvent(e);
    }
    ASSERT_TRUE(reported("double click"));
    MouseEventData wheel;
    wheel.Type = MouseEventData::MouseWheel;
    wheel.X = 10;
    wheel.Y = 10;
    // The signs are opposite: a negative WheelY reaches the page as a positive deltaY, which it
    // reports as "down".
    wheel.WheelY = -10;  // towards the user
    app.view->MouseEvent(wheel);
    ASSERT_TRUE(reported("wheel down"));

    // A resize: the old surface goes, one of the new size comes, and frames fill it.
    app.view->Resize(80, 40);
    app.view->PostResize();
    app.view->Resize(80, 40);  // the adapter's second resize changes nothing
    // Read after the resize, so that the wait needs a frame drawn later than this point.
    int before = app.draws;
    ASSERT_TRUE(until([&] { return app.draws > before && app.drawnWidth == 80; }));
    EXPECT_EQ(app.drawnHeight, 40);
    // The last pixel of an 80 by 40 surface, so the picture reaches the far corner.
    EXPECT_EQ(app.pixel(79, 39), bgra(255, 0, 0));
    // The old surface must be gone before the new one is made, and the repeated resize must add no
    // entry.
    EXPECT_EQ(app.events, (std::vector<std::string>{"create 64x48", "destroy", "create 80x40"}));
    EXPECT_FALSE(app.wrongThread);
}

// A page that changes every frame for a while, as a progress bar does, then stops on blue.
const char* const kChangingPage = R"page(<!doctype html><html><body style="margin:0;background:#000000">
<script>
var step = 0;
function next() {
  ++step;
  if (step < 60) {
    document.body.style.background = "rgb(" + (step * 4) + "," + (255 - step * 4) + ",0)";
    requestAnimationFrame(next);
  } else {
    document.body.style.background = "#0000ff";
    requestAnimationFrame(function () { engine.call("report", "done"); });
  }
}
engine.ready.then(function () { requestAnimationFrame(next); });
</script></body></html>)page";

TEST_F(BrowserTest, FramesOfAPageThatKeepsChangingArriveWholeAndTheLastOneStays) {
    files.files["coui://ui/index.html"] = kChangingPage;
    start();
    // The report can arrive before the blue frame has been drawn, hence the separate wait for the
    // pixels below.
    ASSERT_TRUE(reported("done"));
    // Every pixel of the surface shows the last picture, not part of an earlier frame.
    auto allBlue = [&] {
        // The size comes first, so that no pixel is read outside a surface of another size.
        if (app.drawnWidth != 64 || app.drawnHeight != 48) return false;
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 64; ++x)
                if (app.pixel(x, y) != bgra(0, 0, 255)) return false;
        return true;
    };
    ASSERT_TRUE(until(allBlue));
    // The page runs through 59 colours, from rgb(4,251,0) to rgb(236,19,0), before blue. How many
    // of them get drawn is left open; a few draws are enough to show that frames came along the
    // way.
    EXPECT_GT(app.draws, 2);
    EXPECT_TRUE(app.errors.empty());
    EXPECT_FALSE(app.wrongThread);
}

// A page that waits, red, until the application's file "go.txt" is there, then turns blue. It
// asks for the file itself: no input, event or answer of the application tells of the change.
const char* const kWaitingPage = R"page(<!doctype html><html><body style="margin:0;background:#ff0000">
<script>
function poll() {
  fetch("go.txt", { cache: "no-store" }).then(function (r) {
    if (r.ok) document.body.style.background = "#0000ff";
    else setTimeout(poll, 50);
  }, function () { setTimeout(poll, 50); });
}
engine.ready.then(poll);
</script></body></html>)page";

TEST_F(BrowserTest, APageAtRestThatChangesByItselfIsShownWhole) {
    files.files["coui://ui/index.html"] = kWaitingPage;
    start();
    auto all = [&](uint32_t colour) {
        if (app.drawnWidth != 64 || app.drawnHeight != 48) return false;
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 64; ++x)
                if (app.pixel(x, y) != colour) return false;
        return true;
    };
    auto atRest = [&] {
        // The lock gives nothing once the page object is gone, and that counts as not at rest.
        auto p = page.lock();
        return p && p->watchingAtRest();
    };
    ASSERT_TRUE(until([&] { return all(bgra(255, 0, 0)); }));
    // Red, and nothing new for a while: the page is at rest, its full-size frames off.
    ASSERT_TRUE(until(atRest));
    // A surface that no longer shows the page when the watch begins (as after a change made
    // while the streams were swapped) gets the page's picture once more.
    const std::vector<uint32_t> green(64 * 48, bgra(0, 255, 0));
    // Writes straight into the surface's memory, behind the view's back. The result must be all 64
    // * 48 * 4 = 12288 bytes, so a short write fails here and not as a puzzling colour later.
    ASSERT_EQ(pwrite(app.drawn.Descriptor, green.data(), green.size() * 4, 0), ssize_t(green.size() * 4));
    int shown = app.draws;
    ASSERT_TRUE(until([&] { return all(bgra(255, 0, 0)); }));
    EXPECT_GT(app.draws, shown);
    // Once that picture is in, only the watch can tell of a change.
    ASSERT_TRUE(until([&] {
        auto p = page.lock();
        return p && p->checkedAtRest();
    }));
    shown = app.draws;
    // The page asks again 50 ms after each failed fetch, so it finds the file by itself and turns
    // blue.
    files.files["coui://ui/go.txt"] = "go";
    ASSERT_TRUE(until([&] { return all(bgra(0, 0, 255)); }));
    EXPECT_GT(app.draws, shown);
    // Blue stays, and the page goes back to rest.
    ASSERT_TRUE(until(atRest));
    EXPECT_TRUE(all(bgra(0, 0, 255)));
    EXPECT_TRUE(app.errors.empty());
    EXPECT_FALSE(app.wrongThread);
}

// The file names hold no query and a real space, so "?v=2" has to be cut off and "%20" decoded
// before the lookup. With a doctype, browsers refuse a stylesheet that is not served as text/css,
// so the colour vouches for that type too.
TEST_F(BrowserTest, MissingPageFilesAreNotFoundAndTheMimeTypeFollowsTheName) {
    files.files["coui://ui/index.html"] = R"(<!doctype html><html><head>
<link rel="stylesheet" href="style/main.css?v=2"></head><body><script>
engine.ready.then(async function () {
  var missing = await fetch("nothing/here.js");
  var css = getComputedStyle(document.body).backgroundColor;
  var spaced = await (await fetch("with%20space.txt")).text();
  var typed = (await fetch("data.json")).headers.get("Content-Type");
  engine.call("report", [missing.status, css, spaced, typed].join(";"));
});
</script></body></html>)";
    files.files["coui://ui/style/main.css"] = "body { background: rgb(1, 2, 3); }";
    files.files["coui://ui/with space.txt"] = "spaced";
    files.files["coui://ui/data.json"] = "{}";
    start();
    ASSERT_TRUE(reported("404;rgb(1, 2, 3);spaced;application/json")) << (app.reports.empty() ? "" : app.reports[0]);
}

} // namespace
} // namespace browsertest
