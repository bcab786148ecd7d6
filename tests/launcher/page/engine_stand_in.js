// The launcher's side of the page for the page tests: the functions it binds (engine.call) and
// the events it raises (engine.on). Every asynchronous operation waits until the test ends it
// with stand.end(), so the test holds the page in any state an operation leaves it in.
(function () {
  "use strict";
  if (window.top !== window) return;
  const operations = new Set(["login", "loginWithTicket", "getAccountInfo", "logout", "listStreams",
                              "checkManifest", "launch", "launchOffline", "checkLauncher", "asyncStub"]);
  const listeners = {};
  let nextId = 1;
  const stand = {
    newsPage: "",    // the address of the news, set by the test
    session: false,  // a sign-in succeeded: the news address carries a ticket
    calls: [],       // [name, args] in order
    running: [],     // {id, name, args}
    cancels: 0,
    raise(name, ...args) { (listeners[name] || []).forEach((fn) => fn(...args)); },
    // The running operation's progress as the launcher reports it; download: the members of its
    // "download" object (a download that waits to be tried again carries "retrying").
    progress(message, index, total, download) {
      const p = { message, errors: 0, index: index || 0, total: total || 0 };
      if (download) {
        p.download = Object.assign({ bytesPerSecond: "Calculating ...", etaSeconds: 0, totalExpectedBytes: 0,
                                     totalBytesReceived: 0, downloadsActive: 0, downloadsCompleted: 0,
                                     bytesProgress: "" }, download);
      }
      stand.raise("asyncProgress", JSON.stringify(p));
    },
    // The launcher cannot write its data.
    storageFailed(text) { stand.raise("storageFailed", text); },
    // A desktop program could not open what the player asked for.
    openFailed(what, target) { stand.raise("openFailed", what, target); },
    waiting(name) { return stand.running.some((op) => op.name === name); },
    // Ends the oldest running operation of that name as the launcher would.
    end(name, success, reply) {
      const i = stand.running.findIndex((op) => op.name === name);
      if (i < 0) throw new Error(name + " is not running; running: " + stand.running.map((op) => op.name).join(","));
      const [op] = stand.running.splice(i, 1);
      if (success && (name === "login" || name === "loginWithTicket")) stand.session = true;
      if (success && name === "logout") stand.session = false;
      stand.raise("async_result", op.id, success, typeof reply === "string" ? reply : JSON.stringify(reply));
    },
  };
  window.stand = stand;
  window.gEngineParams = { launcher_build_version: "1.0.7" };
  window.engine = {
    on(name, fn) { (listeners[name] = listeners[name] || []).push(fn); },
    call(name, ...args) {
      stand.calls.push([name, args]);
      if (operations.has(name)) {
        const id = nextId++;
        stand.running.push({ id, name, args });
        return Promise.resolve(id);
      }
      if (name === "makeStreamNewsUrl") {
        return Promise.resolve(stand.newsPage + "?stream=" + encodeURIComponent(args[0] || "") +
                               "&ticket=" + (stand.session ? "t1" : ""));
      }
      if (name === "checkOfflineAvailable") return Promise.resolve(false);
      if (name === "asyncCancel") ++stand.cancels;
      return Promise.resolve();
    },
    ready: Promise.resolve(),
  };
})();
