// Where the launcher's page shows its controls, read from the page itself through the relay in
// front of its browser (tests/support/devtools_client.h): an element's box, and a recorder of the
// stream screen's boxes that a test puts into the page. Boxes are in page pixels, which are the
// window's. Shared by the end-to-end tests and the benchmarks that run the real launcher; needs
// no test framework.
#pragma once

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qo/json.h"
#include "tests/support/devtools_client.h"

namespace pagebox {

// A box of the page: left, top, width, height.
struct Box {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Box& o) const { return x == o.x && y == o.y && w == o.w && h == o.h; }
    int cx() const { return x + w / 2; }
    int cy() const { return y + h / 2; }
    bool contains(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};

// The box of the element with the id, or (inner) of what it holds inside its border and padding
// (a field's text); false while the page has no such element shown.
inline bool elementBox(devtools::Client& page, const std::string& id, bool inner, Box& box) {
    std::string quoted;
    {
        std::ostringstream q;
        q << qo::JsonQuote(id);
        quoted = q.str();
    }
    const std::string script = "(() => { const e = document.getElementById(" + quoted +
                               "); if (!e) return null; const r = e.getBoundingClientRect();"
                               " if (r.width === 0 && r.height === 0) return null;"
                               " const s = getComputedStyle(e), px = (v) => " +
                               (inner ? "parseFloat(s[v])" : "0") +
                               ";"
                               " const l = r.left + px('borderLeftWidth') + px('paddingLeft'),"
                               " t = r.top + px('borderTopWidth') + px('paddingTop'),"
                               " w = r.right - px('borderRightWidth') - px('paddingRight') - l,"
                               " h = r.bottom - px('borderBottomWidth') - px('paddingBottom') - t;"
                               " return [l, t, w, h].map(Math.round); })()";
    const qo::Json v = page.value(script);
    if (!v.isArray() || v.arrayLength() != 4) return false;
    box = Box{int(v.get(0).asNumber()), int(v.get(1).asNumber()), int(v.get(2).asNumber()), int(v.get(3).asNumber())};
    return box.w > 0 && box.h > 0;
}

// One record of the stream screen: "progress" ("shown" or "idle"), "window" ("WxH") and the
// boxes "news", "action" (Install or Play, whichever is shown), "verify", "cancel", "refresh",
// "offline" as "left,top,width,height", or "-" when not shown.
using Layout = std::map<std::string, std::string>;

inline bool toBox(const std::string& text, Box& box) {
    return std::sscanf(text.c_str(), "%d,%d,%d,%d", &box.x, &box.y, &box.w, &box.h) == 4;
}

// Installs, once per document, a recorder that writes down the stream screen's boxes whenever
// something in the document changed, any of them changed size or the window did (after the
// change's task, as one record per distinct state), and returns {doc, records}: an id of the
// document's recorder and every record it made. Null while the document is still loading.
inline const char* const kRecorderScript = R"JS((() => {
  const key = "__vornTestLayoutRecorder";
  if (!window[key]) {
    if (document.readyState === "loading") return null;
    const $ = (id) => document.getElementById(id);
    const ids = ["library", "stream", "progress", "news", "install", "play", "verify", "progress-cancel",
                 "refresh-streams", "play-offline-stale"];
    if (ids.some((id) => !$(id))) return null;
    const box = (e) => {
      const r = e.getBoundingClientRect();
      return r.width === 0 && r.height === 0 ? "-" : [r.left, r.top, r.width, r.height].map(Math.round).join(",");
    };
    const rec = { doc: String(Math.random()).slice(2) + String(performance.timeOrigin), records: [], last: "", timer: 0 };
    const check = () => {
      rec.timer = 0;
      if ($("library").hidden || $("stream").hidden) return;
      const now = {
        progress: $("progress").classList.contains("idle") ? "idle" : "shown",
        window: innerWidth + "x" + innerHeight,
        news: box($("news")),
        action: box($("play").hidden ? $("install") : $("play")),
        verify: box($("verify")),
        cancel: box($("progress-cancel")),
        refresh: box($("refresh-streams")),
        offline: box($("play-offline-stale")),
      };
      const text = JSON.stringify(now);
      if (text === rec.last) return;
      rec.last = text;
      rec.records.push(now);
    };
    const changed = () => { if (!rec.timer) rec.timer = setTimeout(check, 0); };
    new MutationObserver(changed).observe(document.documentElement,
                                          { subtree: true, childList: true, attributes: true, characterData: true });
    const sizes = new ResizeObserver(changed);
    for (const id of ids) sizes.observe($(id));
    addEventListener("resize", changed);
    window[key] = rec;
    check();
  }
  const rec = window[key];
  return { doc: rec.doc, records: rec.records };
})())JS";

// The records of every document the page showed since the first call, in order: a reloaded page
// gets a recorder of its own at the next call, whose records follow those of the one before.
class LayoutRecords {
public:
    explicit LayoutRecords(devtools::Client& page) : mPage(page) {}

    // All records so far (those known before when the page cannot be read now).
    const std::vector<Layout>& read() {
        const qo::Json v = mPage.value(kRecorderScript);
        if (!v.isObject() || !v.get("doc").isString() || !v.get("records").isArray()) return mAll;
        const std::string doc = v.get("doc").asString();
        if (doc != mDoc) {
            mDoc = doc;
            mBase = mAll.size();
        }
        const qo::Json records = v.get("records");
        mAll.resize(mBase);
        for (size_t i = 0; i < records.arrayLength(); ++i) {
            const qo::Json r = records.get(i);
            Layout layout;
            for (auto it = r.object_begin(); it != r.object_end(); ++it) layout[it->first] = it->second.asString();
            mAll.push_back(layout);
        }
        return mAll;
    }

private:
    devtools::Client& mPage;
    std::string mDoc;
    size_t mBase = 0;
    std::vector<Layout> mAll;
};

} // namespace pagebox
