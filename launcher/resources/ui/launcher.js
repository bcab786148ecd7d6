// The launcher's page. The launcher binds its functions into the page (engine.call, a promise of
// the function's result), raises "async_result", "asyncProgress", "sanityTestFailed",
// "openFailed" and "storageFailed" (engine.on) and sets gEngineParams before this script runs.
//
// One operation runs at a time: an asynchronous function answers with the operation's number,
// or "" when it did not start, and its outcome arrives later as "async_result" with that number.
// Results are JSON or plain text. Lines written with log() reach the launcher's log; they never
// carry the password or the session ticket.
//
// The page may be loaded again while the launcher runs on (its browser was restarted). It then
// comes back to where the player was: what it keeps in its storage (never the password or the
// ticket) says where that was, and the launcher says whether the session is still open and
// whether an operation still runs.
(function () {
  "use strict";

  const params = (typeof gEngineParams === "object" && gEngineParams) || {};
  const $ = (id) => document.getElementById(id);

  function log(text) { console.log("page: " + text); }
  // Shown failures also reach the log at the library's default level.
  function warn(text) { console.warn("page: " + text); }

  // [SECTION] Results

  // The text of a result as a value: JSON when it parses, else the text itself.
  function parseResult(text) {
    if (typeof text !== "string" || text === "") return text;
    try { return JSON.parse(text); } catch (e) { return text; }
  }

  // What to show of a result or failure. A refusal's message may itself be the service's JSON
  // error body.
  function messageOf(value, fallback) {
    if (value && typeof value === "object" && typeof value.Message === "string") {
      const inner = parseResult(value.Message);
      if (inner && typeof inner === "object" && typeof inner.Message === "string") return inner.Message;
      return value.Message || fallback;
    }
    if (typeof value === "string" && value !== "") return value;
    return fallback;
  }

  // A failure of the network or of the service, whose kind the launcher names: nothing the
  // player typed was refused.
  function networkFailure(value) {
    return Boolean(value && typeof value === "object" && typeof value.Reason === "string" && value.Reason);
  }

  // [SECTION] Formatting

  function formatDuration(seconds) {
    if (typeof seconds !== "number" || !isFinite(seconds) || seconds < 0) return "";
    seconds = Math.round(seconds);
    if (seconds < 60) return seconds + " s";
    const minutes = Math.floor(seconds / 60);
    if (minutes < 60) return minutes + " min " + (seconds % 60) + " s";
    return Math.floor(minutes / 60) + " h " + (minutes % 60) + " min";
  }

  // [SECTION] Messages on the page
  //
  // A message lives as long as what it tells of: the banner's until the next operation starts (or
  // it is dismissed); a stream's result while that stream is shown at the same build and no other
  // operation has started; a form's line until the form is sent again or another form opens.
  // Every message has its space reserved, so that showing one moves no control.

  // A reserved line: its text, or nothing.
  function setLine(id, text, kind, quiet) {
    const node = $(id);
    const changed = node.textContent !== (text || "");
    node.textContent = text || "";
    node.classList.toggle("warn", kind === "warn");
    node.classList.toggle("error", kind === "error" || (kind === undefined && node.dataset.error === "1"));
    node.title = text || "";
    if (text && changed && !quiet) log(id + ": " + text);
  }
  ["login-error", "ticket-error"].forEach((id) => { $(id).dataset.error = "1"; });

  // That the launcher cannot write its data stays said, in a banner of its own, until a later
  // such message replaces it: another notice stands beside it, not in its place.
  function storageWarning(text) {
    const before = buttonFaces();
    $("storage-notice-text").textContent = text;
    $("storage-notice").title = text;
    $("storage-notice").hidden = !text;
    guardChanged(before);
    if (text) warn("storage notice: " + text);
  }
  let noticeShown = "";
  function notice(text, kind) {
    text = text || "";
    // The banner grows with a long message: what it moves is held like what an operation moved.
    const before = buttonFaces();
    $("notice").className = "banner" + (text ? "" : " off") + (kind ? " " + kind : "");
    $("notice-text").textContent = text;
    $("notice").title = text;
    guardChanged(before);
    if (text && text !== noticeShown) (kind ? warn : log)("notice: " + text);
    noticeShown = text;
  }
  $("notice-dismiss").addEventListener("click", () => notice(""));

  // The result of the last operation on a stream.
  const streamNote = { text: "", kind: "", stream: "", build: "" };
  function streamMessage(text, kind, stream, build) {
    streamNote.text = text || "";
    streamNote.kind = kind || "";
    streamNote.stream = stream || "";
    streamNote.build = build === undefined ? "" : String(build);
    // A cancel the player asked for is no failure: only errors are warnings.
    if (text) (kind === "error" ? warn : log)("stream message: " + text);
  }

  // The launcher's own texts for its steps, where the page says it in other words.
  const pageWords = { "Logging in": "Signing in" };

  let activityText = "";
  function activity(text) {
    text = pageWords[text] || text;
    $("activity-text").textContent = text;
    if (text === activityText) return;
    activityText = text;
    log("activity: " + text);
  }

  // [SECTION] What the page keeps
  //
  // In IndexedDB: a write there is with the browser's storage once it completes, so a browser
  // that is ended right after keeps it (local storage writes wait seconds before they are). It
  // holds the build installed per stream and where the player was (signed in, the streams'
  // names, builds and descriptions, the one selected, the running operation's number and kind);
  // never the password or the ticket. The Vorn name in the sign-in form is kept as well, for the
  // page that comes back to an open session.

  const keeper = (function () {
    const opened = new Promise((resolve) => {
      try {
        const request = indexedDB.open("vorn-launcher", 1);
        request.onupgradeneeded = () => request.result.createObjectStore("page");
        request.onsuccess = () => resolve(request.result);
        request.onerror = () => resolve(null);
        request.onblocked = () => resolve(null);
      } catch (e) {
        resolve(null);
      }
    });
    return {
      read(key) {
        return opened.then((db) => new Promise((resolve) => {
          if (!db) return resolve(undefined);
          try {
            const request = db.transaction("page").objectStore("page").get(key);
            request.onsuccess = () => resolve(request.result);
            request.onerror = () => resolve(undefined);
          } catch (e) {
            resolve(undefined);
          }
        }));
      },
      write(key, value) {
        opened.then((db) => {
          if (!db) return;
          try {
            db.transaction("page", "readwrite").objectStore("page").put(value, key);
          } catch (e) { /* kept for this page */ }
        });
      },
    };
  })();

  // Builds installed per stream (build numbers only).
  const installed = (function () {
    let map = {};
    return {
      load() {
        return keeper.read("installed").then((kept) => {
          if (kept && typeof kept === "object") {
            map = kept;
            return;
          }
          // Kept by an earlier page in its local storage.
          try { map = JSON.parse(localStorage.getItem("vorn.installedBuilds") || "{}") || {}; } catch (e) { map = {}; }
        });
      },
      get: (stream) => (Object.prototype.hasOwnProperty.call(map, stream) ? String(map[stream]) : ""),
      set(stream, build) {
        map[stream] = build;
        keeper.write("installed", Object.assign({}, map));
      },
    };
  })();

  // Streams whose installed build was found missing or damaged files that the launcher could not
  // mend: stream -> that build, until a later check or update of the stream succeeds.
  const damaged = (function () {
    let map = {};
    const save = () => keeper.write("damaged", Object.assign({}, map));
    return {
      load() {
        return keeper.read("damaged").then((kept) => { map = kept && typeof kept === "object" ? kept : {}; });
      },
      has: (stream, build) => Object.prototype.hasOwnProperty.call(map, stream) && String(map[stream]) === build,
      set(stream, build) { map[stream] = build; save(); },
      clear(stream) {
        if (!Object.prototype.hasOwnProperty.call(map, stream)) return;
        delete map[stream];
        save();
      },
    };
  })();

  // Where the player was, as the page loaded before this one left it.
  let stored = {};
  let savedText = "";

  // The fields of an operation that a page loaded again needs to take its result over.
  const kept = ["id", "name", "label", "stream", "build", "kind", "then", "user", "cancelled"];

  function savePlace() {
    if (state.restoring) return;
    const op = state.running;
    const place = {
      signedIn: state.signedIn,
      name: state.displayName,
      user: $("login-name").value.trim(),
      selected: state.selected,
      streams: state.streams.map((s) => ({ StreamName: s.StreamName, BuildId: s.BuildId, Description: s.Description })),
      running: op && op.id ? Object.fromEntries(kept.filter((k) => op[k] !== undefined).map((k) => [k, op[k]])) : null,
    };
    const text = JSON.stringify(place);
    if (text === savedText) return;
    savedText = text;
    keeper.write("place", place);
  }

  // [SECTION] Operations

  const state = {
    ready: false,
    restoring: true,  // until the page knows whether it comes back to a session
    signedIn: false,
    displayName: "",
    streams: [],
    selected: "",
    offline: false,
    listAnswered: false,  // the service has answered a stream list in this session
    listFailure: "",      // why the last stream list could not be had, in the player's words
    listCancelled: false, // the player cancelled it: nothing failed
    running: null,  // {name, label, id, cancelled, ...the fields its result needs}
    verified: {},   // stream -> build found complete in this run
    kept: {},       // stream -> {build, text}: what an install or update that ended left downloaded
  };
  // Results no operation of this page claimed yet: one may come before its call's answer.
  const early = new Map();
  // Operations of the page before that ended while this one started; their results may still
  // be on their way.
  const ended = new Map();

  const cancellable = new Set(["login", "loginWithTicket", "getAccountInfo", "checkManifest", "launch",
                               "listStreams", "checkLauncher"]);

  // The operations whose start ends what the shown stream's line said.
  const streamWork = new Set(["checkManifest", "launch", "login", "loginWithTicket", "logout"]);

  // Starts an asynchronous function; handlers[name] gets its result. extra: fields the handler
  // reads from the operation. One the page starts by itself (auto) leaves the messages alone.
  function start(label, name, args, extra, auto) {
    if (!state.ready) { notice("The launcher is still starting; try again in a moment.", "warn"); return false; }
    if (state.running) {
      notice("Please wait: " + state.running.label.toLowerCase() + " is still running.", "warn");
      return false;
    }
    // What the last operation the player asked for left to say is over now.
    if (!auto) notice("");
    if (streamWork.has(name)) streamMessage("");
    const op = Object.assign({ name, label, id: "", cancelled: false }, extra || {});
    state.running = op;
    activity(label + " ...");
    log("start " + name);
    render();
    engine.call(name, ...args).then((id) => {
      if (state.running !== op) return;
      if (id === "" || id === undefined || id === null) {
        state.running = null;
        log("busy " + name);
        notice("The launcher is busy with another operation. Try again when it has finished.", "warn");
        activity("Busy");
        render();
        return;
      }
      claim(op, String(id));
    }, (error) => {
      if (state.running !== op) return;
      state.running = null;
      log("refused " + name + ": " + error.message);
      notice(label + " could not be started: " + error.message, "error");
      activity("Ready");
      render();
    });
    return true;
  }

  // The operation has its number: its result may be here already.
  function claim(op, id) {
    op.id = id;
    render();
    if (early.has(id)) {
      const [success, text] = early.get(id);
      early.delete(id);
      finish(op, success, text);
    }
  }

  function finish(op, success, text) {
    const before = buttonFaces();
    if (state.running === op) {
      state.running = null;
      activity("Ready");
    }
    const value = parseResult(text);
    log("result " + op.name + " " + (success ? "ok" : "failed"));
    render();
    try {
      const handler = handlers[op.name];
      if (handler) handler(op, Boolean(success), value);
      else if (!success) notice(messageOf(value, "An operation failed."), "error");
    } finally {
      render();
      guardChanged(before);
      afterRestore();
    }
  }

  // [SECTION] Clicks meant for what a button was
  //
  // An operation that ends may put another action under the pointer (Install turns into Play
  // in the same place): the second click of a double click must not start it. A button that
  // appeared, moved or got another text when an operation ended ignores pointer clicks for the
  // double-click time, or until the pointer has left it and come back. The keyboard the same
  // way: a focused button that changed ignores Enter and Space for the double-click time (the
  // second of two quick presses was meant for what the button was).

  const doubleClickMs = 500;  // the window's double-click time
  const guarded = new Map();  // button key -> {since, left, back}
  let pointer = null;         // the pointer's last place in the page, {x, y}

  function buttonKey(button) { return button.id || (button.dataset.stream !== undefined ? "stream:" + button.dataset.stream : ""); }
  function buttonByKey(key) {
    for (const b of document.querySelectorAll("button")) if (buttonKey(b) === key) return b;
    return null;
  }

  // What the player sees of each button: where it is and what it says.
  function buttonFaces() {
    const faces = new Map();
    for (const b of document.querySelectorAll("button")) {
      const key = buttonKey(b);
      if (!key) continue;
      const r = b.getBoundingClientRect();
      faces.set(key, r.width === 0 && r.height === 0 ? ""
        : [r.left, r.top, r.width, r.height].map(Math.round).join(",") + " " + b.textContent);
    }
    return faces;
  }

  function inside(button, at) {
    const r = button.getBoundingClientRect();
    return at.x >= r.left && at.x < r.right && at.y >= r.top && at.y < r.bottom;
  }

  function guardChanged(before) {
    const now = performance.now();
    for (const [key, face] of buttonFaces()) {
      if (!face || before.get(key) === face) continue;
      const button = buttonByKey(key);
      guarded.set(key, { since: now, left: !pointer || !inside(button, pointer), back: false });
    }
  }

  // byKey: the click comes from a key press on the focused button.
  function held(button, byKey) {
    const g = guarded.get(buttonKey(button));
    if (!g) return false;
    if (performance.now() - g.since >= doubleClickMs) {
      guarded.delete(buttonKey(button));
      return false;
    }
    return byKey || !g.back;
  }

  // Every place the pointer passed: the browser joins quick moves into one event.
  document.addEventListener("pointermove", (event) => {
    const moves = typeof event.getCoalescedEvents === "function" ? event.getCoalescedEvents() : [];
    for (const move of moves.length ? moves : [event]) {
      pointer = { x: move.clientX, y: move.clientY };
      for (const [key, g] of guarded) {
        const button = buttonByKey(key);
        if (!button) { guarded.delete(key); continue; }
        if (!inside(button, pointer)) g.left = true;
        else if (g.left) g.back = true;
      }
    }
  }, true);
  // Into a frame, whose moves this page does not see.
  document.addEventListener("mouseout", (event) => {
    const button = event.target instanceof Element ? event.target.closest("button") : null;
    const g = button && guarded.get(buttonKey(button));
    if (g && !(event.relatedTarget instanceof Node && button.contains(event.relatedTarget))) g.left = true;
  }, true);
  document.documentElement.addEventListener("mouseleave", () => {
    pointer = null;
    for (const g of guarded.values()) g.left = true;
  });
  document.addEventListener("click", (event) => {
    const button = event.target instanceof Element ? event.target.closest("button") : null;
    if (!button) return;
    // detail counts the pointer's clicks; a click made by a key has none. Enter in a field sends
    // its form with a click on the form's button, which has not the focus: no key aimed at it.
    const byKey = event.detail === 0;
    if (byKey ? document.activeElement !== button || !held(button, true) : !held(button, false)) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    log("click on " + buttonKey(button) + " ignored: it changed under the " + (byKey ? "focus" : "pointer"));
  }, true);

  // Tab goes round the page's controls: from the last to the first and, with Shift, from the
  // first to the last, never out of the page to a stop that shows nothing.
  function tabStops() {
    return [...document.querySelectorAll("button, input, iframe, a[href], [tabindex]")].filter((el) =>
      el.tabIndex >= 0 && !el.disabled && el.checkVisibility({ visibilityProperty: true }));
  }
  document.addEventListener("keydown", (event) => {
    if (event.key !== "Tab" || event.altKey || event.ctrlKey || event.metaKey) return;
    const stops = tabStops();
    if (!stops.length) return;
    const at = document.activeElement;
    const to = !event.shiftKey && at === stops[stops.length - 1] ? stops[0]
      : event.shiftKey && at === stops[0] ? stops[stops.length - 1] : null;
    if (!to) return;
    event.preventDefault();
    to.focus();
  });

  // The selected stream's main action, for the keyboard.
  function focusAction() {
    const button = !$("play").hidden ? $("play") : !$("install").hidden ? $("install") : $("verify");
    if (!button.hidden && !button.disabled && !$("library").hidden) button.focus();
  }

  function onAsyncResult(id, success, text) {
    id = String(id);
    const op = state.running;
    if (op && (op.id === id || op.id === "*")) return finish(op, success, text);
    if (ended.has(id)) {
      const earlier = ended.get(id);
      ended.delete(id);
      return finish(earlier, success, text);
    }
    log("result of operation " + id + " " + (success ? "ok" : "failed") + " kept");
    early.set(id, [success, text]);
    // Only the latest few can still be claimed.
    while (early.size > 8) early.delete(early.keys().next().value);
  }

  function onProgress(json) {
    const op = state.running;
    let p;
    try { p = JSON.parse(json); } catch (e) { return; }
    if (!p || typeof p !== "object") return;
    const message = typeof p.message === "string" ? p.message : "";
    // An operation of the page before whose record was lost: its steps tell an update.
    if (op && op.name === "unknown" && updateSteps.some((step) => message.startsWith(step))) {
      const s = stream(state.selected);
      Object.assign(op, { name: "checkManifest", stream: state.selected, label: "Updating " + state.selected });
      if (s) op.build = String(s.BuildId);
      log("resumed checkManifest");
    }
    const onStream = op && (op.name === "checkManifest" || op.name === "launch");
    // The footer is seen from every stream's page: it names the stream.
    if (op && !op.cancelled) {
      activity(onStream && op.stream && message ? op.label + ": " + message : message || op.label + " ...");
    }
    if (!onStream) return;

    if (!progressShown()) {
      setProgressShown(true);
      $("activity-cancel").hidden = true;
    }
    const d = p.download;
    let step = message;
    // A download step counts its finished downloads (its own count may stay at 0 until it ends);
    // a step that checks again after its work counts on past its total.
    const done = Math.max(Number(p.index) || 0, d && typeof d.downloadsCompleted === "number" ? d.downloadsCompleted : 0);
    if (p.total > 0) step += " (" + Math.min(done, p.total) + " of " + p.total + ")";
    if (p.errors > 0) step += ", " + p.errors + (p.errors === 1 ? " error" : " errors");
    $("progress-step").textContent = step;

    let fraction = -1;
    if (d && d.totalExpectedBytes > 0) fraction = Math.min(1, d.totalBytesReceived / d.totalExpectedBytes);
    else if (p.total > 0) fraction = Math.min(1, p.index / p.total);
    setBar(fraction);

    if (d) {
      // A download that waits to be tried again says so in place of a rate and a time left.
      const retrying = typeof d.retrying === "string" ? d.retrying : "";
      $("progress-bytes").textContent = d.bytesProgress || "";
      $("progress-rate").textContent = retrying || d.bytesPerSecond || "";
      const calculating = d.bytesPerSecond === "Calculating ...";
      const left = calculating || retrying ? "" : formatDuration(d.etaSeconds);
      $("progress-eta").textContent = left ? left + " left" : "";
    } else {
      $("progress-bytes").textContent = "";
      $("progress-rate").textContent = "";
      $("progress-eta").textContent = "";
    }
    log("progress " + step + (d ? " " + d.bytesProgress + " rate " + ($("progress-rate").textContent || "-") + " eta " +
                                  ($("progress-eta").textContent || "-") : ""));
  }

  // The progress texts of the game update's steps.
  const updateSteps = ["Sanity test", "Checking for updates", "Fetching manifest", "Checking manifest",
                       "Downloading update", "Decompressing update", "Updating game files", "Repairing files"];

  // The progress panel keeps its place when idle: hidden, not removed. The running operation's
  // progress and its Cancel are on its stream's page; another stream's page says in their place
  // what runs, with the way to its page.
  let progressOn = false;
  function progressShown() { return progressOn; }
  function setProgressShown(on) {
    progressOn = on;
    drawProgress();
  }

  const doingWords = { Installing: "is being installed", Updating: "is being updated", Checking: "is being checked",
                       Verifying: "is having its files verified", Repairing: "is having its files repaired" };
  function drawProgress() {
    const op = state.running;
    const on = progressOn && Boolean(op) && (op.name === "checkManifest" || op.name === "launch");
    const away = on && Boolean(op.stream) && op.stream !== state.selected;
    $("progress").classList.toggle("idle", !on);
    $("progress").classList.toggle("away", away);
    $("progress-away").textContent = away
      ? op.stream + " " + (op.name === "launch" ? "is starting" : doingWords[op.kind] || "is being updated") + "."
      : "";
    $("progress-goto").textContent = away ? "Go to " + op.stream : "";
  }
  $("progress-goto").addEventListener("click", () => {
    const op = state.running;
    if (op && op.stream && stream(op.stream)) select(op.stream);
  });

  function setBar(fraction) {
    const bar = $("progress-bar");
    bar.classList.toggle("indeterminate", fraction < 0);
    if (fraction < 0) {
      bar.removeAttribute("aria-valuenow");
      $("progress-fill").style.width = "";
    } else {
      bar.setAttribute("aria-valuenow", String(Math.round(fraction * 100)));
      $("progress-fill").style.width = (fraction * 100).toFixed(1) + "%";
    }
  }

  function showProgress(text) {
    setProgressShown(true);
    $("progress-step").textContent = text;
    setBar(-1);
    ["progress-bytes", "progress-rate", "progress-eta"].forEach((id) => { $(id).textContent = ""; });
  }

  function cancel() {
    const op = state.running;
    if (!op || !cancellable.has(op.name) || op.cancelled) return;
    op.cancelled = true;
    activity(op.label + ": cancelling ...");
    log("cancel " + op.name);
    engine.call("asyncCancel").catch((error) => notice("Cancel failed: " + error.message, "error"));
    render();
  }

  // [SECTION] Sign-in

  $("login-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const name = $("login-name").value.trim();
    const password = $("login-password").value;
    if (!name || !password) {
      log("sign-in form incomplete");
      setLine("login-error", "Enter your Vorn name and password.");
      (name ? $("login-password") : $("login-name")).focus();
      return;
    }
    setLine("login-error", "");
    // The password stays in its field until the service has answered: a sign-in that could not
    // reach the service is tried again without typing it again.
    start("Signing in", "login", [name, password], { user: name });
  });

  // A sign-in the service accepted: the secret's field is emptied and the session begins.
  function accepted(op, success, reply, field) {
    if (!success || !reply || typeof reply !== "object") return false;
    $(field).value = "";
    signedIn(reply.DisplayName || reply.VornName || op.user || "");
    return true;
  }

  function onLogin(op, success, reply) {
    if (accepted(op, success, reply, "login-password")) return;
    // The service refused what was typed: the password goes. It stays after a failure of the
    // network or of the service, and after a cancel.
    const refused = !op.cancelled && !networkFailure(reply);
    if (refused) $("login-password").value = "";
    if (op.cancelled) setLine("login-error", "Sign-in was cancelled.", "");
    else setLine("login-error", messageOf(reply, "Sign-in failed."));
    // Enter in the field sends the form again.
    if (!$("signin").hidden) $("login-password").focus();
  }

  $("ticket-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const name = $("ticket-name").value.trim();
    const ticket = $("ticket-value").value.trim();
    if (!name || !ticket) {
      setLine("ticket-error", "Enter your Vorn name and the session ticket.");
      return;
    }
    setLine("ticket-error", "");
    start("Signing in", "loginWithTicket", [name, ticket], { user: name });
  });

  function onTicketLogin(op, success, reply) {
    if (accepted(op, success, reply, "ticket-value")) return;
    if (success || op.cancelled) {
      setLine("ticket-error", "Sign-in was cancelled.", "");
      return;
    }
    if (!networkFailure(reply)) $("ticket-value").value = "";
    setLine("ticket-error", messageOf(reply, "The ticket was not accepted."));
  }

  $("recover-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const email = $("recover-email").value.trim();
    if (!email) {
      setLine("recover-message", "Enter the e-mail address of your account.", "error");
      return;
    }
    setLine("recover-message", "");
    start("Sending the recovery mail", "getAccountInfo", [email], { email });
  });

  function onRecover(op, success, reply) {
    if (success) {
      setLine("recover-message", "A recovery mail is on its way" + (op.email ? " to " + op.email : "") + ".", "");
    } else {
      setLine("recover-message", messageOf(reply, "The recovery mail could not be sent."), "error");
    }
  }

  // One form of the card at a time: an extra form takes the sign-in form's place, so that the
  // card fits the window; its link leads back.
  const formLinks = { "recover-form": ["show-recover", "Forgot your password?"],
                      "ticket-form": ["show-ticket", "Sign in with a ticket"] };
  function toggleForm(id, focusId) {
    const form = $(id);
    const open = form.hidden;
    for (const [other, [link, text]] of Object.entries(formLinks)) {
      $(other).hidden = !(open && other === id);
      $(link).textContent = open && other === id ? "Sign in with your password" : text;
    }
    $("login-form").hidden = open;
    // What the forms said was about what they held then.
    ["login-error", "ticket-error", "recover-message"].forEach((line) => setLine(line, ""));
    if (!open) {
      $("login-name").focus();
      return;
    }
    form.scrollIntoView({ block: "nearest" });
    $(focusId).focus({ preventScroll: true });
  }
  $("show-recover").addEventListener("click", () => toggleForm("recover-form", "recover-email"));
  $("show-ticket").addEventListener("click", () => toggleForm("ticket-form", "ticket-name"));

  function signedIn(name) {
    // The next sign-in screen starts at the sign-in form.
    for (const [other, [link, text]] of Object.entries(formLinks)) {
      $(other).hidden = true;
      $(link).textContent = text;
    }
    $("login-form").hidden = false;
    state.signedIn = true;
    state.displayName = String(name);
    ["login-error", "ticket-error", "recover-message"].forEach((line) => setLine(line, ""));
    log("signed in");
    render();
    listStreams();
  }

  function signedOut() {
    state.signedIn = false;
    state.displayName = "";
    state.streams = [];
    state.selected = "";
    state.listAnswered = false;
    state.listFailure = "";
    streamMessage("");
    $("news").removeAttribute("src");
    log("signed out");
    render();
    checkOffline();
  }

  $("signout").addEventListener("click", () => start("Signing out", "logout", []));

  function onLogout(op, success, reply) {
    if (!success) {
      notice(messageOf(reply, "Sign-out failed."), "error");
      return;
    }
    signedOut();
    $("login-name").focus();
  }

  // [SECTION] Streams

  function listStreams() { start("Listing streams", "listStreams", []); }
  $("refresh-streams").addEventListener("click", listStreams);

  // Why a stream list could not be had. The launcher's sentences for a network or service
  // failure are the player's already.
  function listFailureText(op, reply) {
    if (op.cancelled) return "The refresh was cancelled.";
    if (networkFailure(reply)) return messageOf(reply, "The Vorn service could not be reached.");
    return "The Vorn service sent a stream list that could not be read. Try again later.";
  }

  function onStreams(op, success, reply) {
    if (!success || !reply || typeof reply !== "object" || !Array.isArray(reply.Streams)) {
      // The streams known stay, from the last list (also one a page before this one kept): only
      // the service's own empty list says that there are none.
      state.listFailure = listFailureText(op, reply);
      state.listCancelled = Boolean(op.cancelled);
      log("streams not refreshed: " + state.listFailure);
      render();
      checkOffline();
      return;
    }
    state.listFailure = "";
    state.listCancelled = false;
    state.listAnswered = true;
    state.streams = reply.Streams.filter((s) => s && typeof s === "object" && typeof s.StreamName === "string");
    log("streams " + state.streams.map((s) => s.StreamName).join(","));
    const keep = state.streams.some((s) => s.StreamName === state.selected);
    select(keep ? state.selected : (state.streams[0] ? state.streams[0].StreamName : ""));
    focusAction();
  }

  function stream(name) { return state.streams.find((s) => s.StreamName === name) || null; }

  function select(name) {
    const changed = name !== state.selected;
    state.selected = name;
    if (changed) streamMessage("");
    render();
    if (!name) { $("news").removeAttribute("src"); return; }
    if (!changed && $("news").getAttribute("src")) return;
    engine.call("makeStreamNewsUrl", name).then((url) => {
      if (state.selected === name && typeof url === "string" && url) $("news").src = url;
    }, (error) => notice("The stream's news could not be shown: " + error.message, "error"));
  }

  // "installed", "outdated", "damaged" (the installed build lacks files it needs) or "absent"
  // for the selected stream.
  function installState(s) {
    const build = installed.get(s.StreamName);
    if (!build) return "absent";
    if (damaged.has(s.StreamName, build)) return "damaged";
    return build === String(s.BuildId) ? "installed" : "outdated";
  }

  // Brings the selected stream's files in line with its current build; then "launch" starts the
  // game after a success. A full check ignores what this page remembers of the installed build.
  function update(fullCheck, then) {
    const s = stream(state.selected);
    if (!s) return;
    const name = s.StreamName;
    const build = String(s.BuildId);
    const how = installState(s);
    const known = fullCheck ? "" : installed.get(name);
    const kind = how === "absent" ? "Installing" : fullCheck ? (how === "damaged" ? "Repairing" : "Verifying")
      : how === "outdated" ? "Updating" : "Checking";
    if (start(kind + " " + name, "checkManifest", [name, known], { stream: name, build, kind, then: then || "" }))
      showProgress(kind + " " + name + " ...");
  }
  $("install").addEventListener("click", () => update(false));
  $("verify").addEventListener("click", () => update(true));

  function onUpdate(op, success, reply) {
    setProgressShown(false);
    const name = op.stream || "";
    if (success && (reply === "manifestCheckSuccess" || reply === "updateComplete")) {
      damaged.clear(name);
      delete state.kept[name];
      if (op.build !== undefined) {
        installed.set(name, op.build);
        state.verified[name] = op.build;
      }
      log("installed " + name + " " + op.build);
      if (op.then === "launch") return launch(name);
      render();
      focusAction();
      streamMessage(reply === "updateComplete" ? name + " is installed and up to date (build " + op.build + ")."
                                               : name + " is up to date (build " + op.build + ").", "", name, op.build);
      return;
    }
    // A Verify or Repair checks the files of the build there is.
    const what = op.kind === "Verifying" || op.kind === "Repairing" ? "The check"
      : op.kind === "Installing" ? "The install" : "The update";
    const text = messageOf(reply, what + " failed.");
    // What the next try goes on from.
    if (reply && typeof reply === "object" && typeof reply.Kept === "string" && reply.Kept)
      state.kept[name] = { build: op.build, text: reply.Kept };
    else if (reply && typeof reply === "object" && reply.NeedsRepair === true) delete state.kept[name];
    if (unknownWhileStale(name, text)) return;
    // A cancel is no failure: a neutral notice, as the sign-in's.
    const cancelled = text === "canceled" || op.cancelled;
    // The launcher found files of the installed build missing or damaged and could not mend them:
    // the build is not to be played as it is, only repaired.
    if (!cancelled && reply && typeof reply === "object" && reply.NeedsRepair === true && installed.get(name)) {
      damaged.set(name, installed.get(name));
      delete state.verified[name];
      log("damaged " + name + " " + installed.get(name));
    }
    streamMessage(cancelled ? what + " was cancelled." : what + " failed: " + text, cancelled ? "" : "error", name);
  }

  function launch(name) {
    if (start("Starting " + name, "launch", [name, ""], { stream: name })) showProgress("Starting " + name + " ...");
  }

  function onLaunch(op, success, reply) {
    setProgressShown(false);
    if (success) {
      log("launched " + op.stream);
      notice("The game is starting. The launcher closes.");
    } else {
      const text = messageOf(reply, "unknown error");
      if (unknownWhileStale(op.stream, text)) return;
      streamMessage("The game could not be started: " + text, "error", op.stream);
    }
  }

  // The launcher knows the streams of its last list that the service answered; while the list
  // cannot be had it may know none.
  function unknownWhileStale(name, text) {
    if (!state.listFailure || text !== "Unable to find stream " + name) return false;
    streamMessage(name + " can be started once the stream list is refreshed." +
                  (state.offline && name === "stable" ? " Until then it can be played offline." : ""), "error", name);
    return true;
  }

  // Play checks the files first (quick when the installed build is the current one) unless
  // that was done in this run.
  $("play").addEventListener("click", () => {
    const s = stream(state.selected);
    if (!s) return;
    if (state.verified[s.StreamName] === String(s.BuildId)) launch(s.StreamName);
    else update(false, "launch");
  });

  // [SECTION] Offline play and the launcher's own update

  function checkOffline() {
    engine.call("checkOfflineAvailable").then((available) => {
      state.offline = available === true;
      render();
    }, () => { state.offline = false; render(); });
  }

  function playOffline() { start("Starting the game offline", "launchOffline", [""]); }
  $("play-offline").addEventListener("click", playOffline);
  $("play-offline-stale").addEventListener("click", playOffline);

  function onOfflineLaunch(op, success, reply) {
    if (success) notice("The game is starting. The launcher closes.");
    else notice("The game could not be started: " + messageOf(reply, "unknown error"), "error");
  }

  function checkLauncher() { start("Checking for a launcher update", "checkLauncher", []); }

  // The launcher's fixed texts for the last steps of its update, in the player's words.
  const launcherFailures = {
    "failed write to disk": "The launcher update could not be saved. Check the free disk space, then start the launcher again.",
    "failed to mount dmg": "The launcher update could not be opened. Start the launcher again to try once more.",
    "failed to open dmg mount root": "The launcher update was downloaded but its folder could not be opened.",
  };

  function onLauncherCheck(op, success, reply) {
    if (!success) {
      const text = messageOf(reply, "The launcher could not check for updates.");
      notice(launcherFailures[text] || text, "warn");
    } else if (reply === "") {
      // Checked, and nothing newer: only then is the launcher known to be up to date.
      activity("The launcher is up to date.");
      log("launcher up to date");
    } else if (reply === "open dmg folder, exiting...") {
      notice("A new launcher was downloaded and opened; this one closes.");
    } else {
      // "skipped" or "cancelled": nothing was checked, nothing to say.
      log("launcher check " + reply);
    }
    // Only when nothing has the focus: the player may already be typing.
    if (document.activeElement === document.body && !$("signin").hidden) $("login-name").focus();
  }

  // [SECTION] Footer

  function plain(name) {
    return () => engine.call(name).catch((error) => notice(name + " failed: " + error.message, "error"));
  }
  $("view-log").addEventListener("click", plain("viewLog"));
  $("view-profile").addEventListener("click", plain("viewProfile"));
  $("activate-key").addEventListener("click", plain("activateKey"));
  $("exit").addEventListener("click", plain("appExit"));
  $("activity-cancel").addEventListener("click", cancel);
  $("progress-cancel").addEventListener("click", cancel);

  // What the launcher could not open for the player, and where to find it instead.
  function onOpenFailed(what, target) {
    const texts = {
      viewLog: "The log file could not be opened: this computer has no program set up to show it. It is " + target,
      viewProfile: "Your account page could not be opened in a browser. Its address is " + target,
      activateKey: "The key activation page could not be opened in a browser. Its address is " + target,
      link: "The link could not be opened in a browser.",
    };
    notice(texts[what] || "That could not be opened.", "warn");
  }

  function stub(forceError) { start("Test operation", "asyncStub", [forceError]); }
  $("stub-ok").addEventListener("click", () => stub(false));
  $("stub-error").addEventListener("click", () => stub(true));

  function onStub(op, success, reply) {
    notice("Test operation " + (success ? "succeeded" : "failed") + ": " + messageOf(reply, ""), success ? "" : "error");
  }

  const handlers = {
    login: onLogin,
    loginWithTicket: onTicketLogin,
    getAccountInfo: onRecover,
    logout: onLogout,
    listStreams: onStreams,
    checkManifest: onUpdate,
    launch: onLaunch,
    launchOffline: onOfflineLaunch,
    checkLauncher: onLauncherCheck,
    asyncStub: onStub,
  };

  // [SECTION] Drawing the state

  function render() {
    const op = state.running;
    const busy = Boolean(op);
    $("signin").hidden = state.signedIn || state.restoring;
    $("library").hidden = !state.signedIn || state.restoring;
    $("who").hidden = !state.signedIn;
    $("who-name").textContent = state.displayName;
    $("offline").hidden = state.signedIn || !state.offline;

    for (const id of ["login-submit", "ticket-submit", "recover-submit", "signout", "play-offline",
                      "play-offline-stale", "refresh-streams", "install", "play", "verify", "stub-ok",
                      "stub-error"]) {
      $(id).disabled = busy || !state.ready;
    }
    const canCancel = busy && cancellable.has(op.name) && !op.cancelled;
    const onStream = busy && (op.name === "checkManifest" || op.name === "launch");
    if (!onStream) progressOn = false;
    drawProgress();
    $("progress-cancel").disabled = !canCancel;
    $("activity-cancel").hidden = !canCancel || progressShown();

    renderStreams();
    savePlace();
  }

  let streamsNote = "";
  function renderStreams() {
    const list = $("stream-list");
    const focused = document.activeElement && document.activeElement.dataset
      ? document.activeElement.dataset.stream : undefined;
    list.textContent = "";
    for (const s of state.streams) {
      const item = document.createElement("li");
      const button = document.createElement("button");
      button.type = "button";
      button.dataset.stream = s.StreamName;
      button.setAttribute("aria-current", String(s.StreamName === state.selected));
      const title = document.createElement("span");
      title.className = "stream-title";
      title.textContent = s.StreamName;
      const sub = document.createElement("span");
      sub.className = "stream-sub";
      sub.textContent = typeof s.Description === "string" ? s.Description : "";
      button.append(title, sub);
      button.addEventListener("click", () => select(s.StreamName));
      item.append(button);
      list.append(item);
      if (focused === s.StreamName) button.focus();
    }
    $("streams-empty").hidden = !state.signedIn || !state.listAnswered || state.streams.length > 0 ||
      Boolean(state.running);
    const stale = state.signedIn && Boolean(state.listFailure);
    $("streams-stale").hidden = !stale;
    const cancelled = stale && state.listCancelled;
    $("streams-stale-text").textContent = !stale ? ""
      : cancelled ? (state.streams.length ? "The refresh was cancelled; these are the streams listed before."
                                          : "Listing the streams was cancelled.")
      : (state.streams.length ? "These streams could not be refreshed. " : "The streams could not be listed. ") +
        state.listFailure;
    $("streams-stale-text").classList.toggle("warn", stale && !cancelled);
    $("stale-offline").hidden = !stale || !state.offline;
    const note = !$("streams-empty").hidden ? $("streams-empty").textContent
      : stale ? $("streams-stale-text").textContent + ($("stale-offline").hidden ? "" : " (offline play offered)") : "";
    if (note !== streamsNote) {
      streamsNote = note;
      if (note) log("streams note: " + note);
    }

    const s = stream(state.selected);
    $("stream").hidden = !s;
    if (!s) return;
    $("stream-name").textContent = s.StreamName;
    $("stream-description").textContent = typeof s.Description === "string" ? s.Description : "";
    const how = installState(s);
    const build = String(s.BuildId);
    const kept = state.kept[s.StreamName];
    const keptText = kept && kept.build === build ? " " + kept.text + " already downloaded." : "";
    $("stream-state").textContent =
      how === "absent" ? "Build " + build + " is available. Not installed yet." + keptText
      : how === "outdated" ? "Build " + build + " is available; build " + installed.get(s.StreamName) + " is installed." +
        keptText
      : how === "damaged" ? "Build " + installed.get(s.StreamName) + " is installed, but some of its files are missing or damaged."
      : "Build " + build + " is installed.";
    // A stream's message is about that stream at that build.
    const current = streamNote.stream === s.StreamName && (!streamNote.build || streamNote.build === build);
    setLine("stream-message", current ? streamNote.text : "", current ? streamNote.kind : "", true);
    // A damaged build offers its repair (a full check) in place of Play.
    $("install").hidden = how === "installed" || how === "damaged";
    $("install").textContent = how === "absent" ? "Install" : "Update";
    $("play").hidden = how !== "installed";
    $("verify").hidden = how === "absent";
    $("verify").textContent = how === "damaged" ? "Repair files" : "Verify files";
    $("verify").className = how === "damaged" ? "primary" : "quiet";
  }

  // [SECTION] Start-up, and coming back after the page was loaded again

  function showParameters() {
    const version = params.launcher_build_version;
    $("build-text").textContent = version ? "Launcher build " + version : "";
    $("devmode").hidden = params.devmode !== true;
    $("dev-tools").hidden = params.devmode !== true;
  }

  // The stream news address carries the session's ticket: an empty one means no session. The
  // address is only looked at, never kept.
  function sessionOpen(url) {
    const match = /[?&]ticket=([^&#]*)/.exec(typeof url === "string" ? url : "");
    return Boolean(match && match[1]);
  }

  // An operation of an earlier page that may still run.
  function adopt(saved) {
    const op = Object.assign({ cancelled: false }, saved);
    op.id = String(op.id || "*");
    op.label = typeof op.label === "string" && op.label ? op.label : "Working";
    state.running = op;
    activity(op.label + " ...");
    if (op.name === "checkManifest" || op.name === "launch") showProgress(op.label + " ...");
    log("resumed " + op.name);
  }

  let refreshAfterRestore = false;

  // The first operation of a page: the stream list when the session is open (the page was
  // loaded again), else the launcher's update check. Its answer also says whether the
  // operation of the page before still runs.
  function firstOperation(signed) {
    const name = signed ? "listStreams" : "checkLauncher";
    const label = signed ? "Listing streams" : "Checking for a launcher update";
    const op = { name, label, id: "", cancelled: false };
    if (stored.running && stored.running.id) {
      adopt(stored.running);
    } else {
      state.running = op;
      activity(label + " ...");
    }
    render();
    engine.call(name).then((id) => {
      if (id === "" || id === undefined || id === null) {
        // An operation runs: the earlier page's, or one whose record was lost.
        if (!state.running || state.running === op) adopt({ name: "unknown", label: "Working", id: "*" });
        refreshAfterRestore = signed;
        render();
        return;
      }
      const earlier = state.running && state.running !== op ? state.running : null;
      state.running = op;
      activity(label + " ...");
      claim(op, String(id));
      if (!earlier) return;
      log("operation " + earlier.id + " ended while the page was away");
      if (early.has(earlier.id)) {
        const [success, text] = early.get(earlier.id);
        early.delete(earlier.id);
        finish(earlier, success, text);
      } else {
        ended.set(earlier.id, earlier);
      }
    }, (error) => {
      if (state.running === op) state.running = null;
      notice(label + " could not be started: " + error.message, "error");
      activity("Ready");
      render();
    });
  }

  // After the earlier page's operation: the stream list, which it could not ask for then.
  function afterRestore() {
    if (!refreshAfterRestore || state.running || !state.signedIn) return;
    refreshAfterRestore = false;
    start("Listing streams", "listStreams", [], {}, true);
  }

  function onReady() {
    if (state.ready) return;
    state.ready = true;
    log("ready");
    activity("Ready");
    checkOffline();
    Promise.all([keeper.read("place"), installed.load(), damaged.load()]).then(([place]) => {
      stored = place && typeof place === "object" ? place : {};
      return engine.call("makeStreamNewsUrl", typeof stored.selected === "string" ? stored.selected : "");
    }).then((url) => {
      const signed = sessionOpen(url);
      state.restoring = false;
      // The Vorn name the player signed in with, for the next sign-in in this session (a new
      // start of the launcher remembers nobody).
      if (signed && typeof stored.user === "string" && !$("login-name").value) $("login-name").value = stored.user;
      if (signed) {
        state.signedIn = true;
        state.displayName = typeof stored.name === "string" ? stored.name : "";
        state.streams = Array.isArray(stored.streams) ? stored.streams.filter((s) => s && typeof s.StreamName === "string") : [];
        log("session resumed");
        select(stream(stored.selected) ? stored.selected : (state.streams[0] ? state.streams[0].StreamName : ""));
      }
      firstOperation(signed);
      if (!signed) $("login-name").focus();
    }, () => {
      state.restoring = false;
      firstOperation(false);
      $("login-name").focus();
    });
  }

  // A fault in the page's own promise handlers reaches the log as well.
  window.addEventListener("unhandledrejection", (event) => {
    const reason = event.reason;
    warn("unhandled failure: " + (reason && reason.stack ? reason.stack : String(reason)));
  });

  showParameters();
  render();
  // The page may get the window's focus only later: the first field takes it then.
  window.addEventListener("focus", () => {
    if (document.activeElement === document.body && !$("signin").hidden) $("login-name").focus();
  });
  if (typeof engine !== "object" || !engine) {
    state.restoring = false;
    render();
    activity("The launcher's interface is not available.");
    return;
  }
  engine.on("async_result", onAsyncResult);
  engine.on("asyncProgress", onProgress);
  // With the launcher's sentence for the cause when it knows it: the one the failing step's
  // reply gives too.
  engine.on("sanityTestFailed", (text) => {
    notice(typeof text === "string" && text ? text
      : "The game folder cannot be written to. Check its permissions and the free disk space, then try again.", "warn");
    log("sanity test failed");
  });
  engine.on("openFailed", (what, target) => {
    const before = buttonFaces();
    onOpenFailed(what, target);
    guardChanged(before);
  });
  engine.on("storageFailed", (text) => {
    storageWarning(typeof text === "string" && text ? text : "The launcher cannot write its data.");
  });
  if (engine.ready && typeof engine.ready.then === "function") engine.ready.then(onReady);
  else engine.on("Ready", onReady);
})();
