// The launcher's page. The launcher binds its functions into the page (engine.call, a promise of
// the function's result), raises "async_result", "asyncProgress" and "sanityTestFailed"
// (engine.on) and sets gEngineParams before this script runs.
//
// One operation runs at a time: an asynchronous function answers with the operation's number,
// or "" when it did not start, and its outcome arrives later as "async_result" with that number.
// Results are JSON or plain text. Lines written with log() reach the launcher's log; they never
// carry the password or the session ticket.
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

  // What to show of a result or failure. A failed request's message may itself be the service's
  // JSON error body.
  function messageOf(value, fallback) {
    if (value && typeof value === "object" && typeof value.Message === "string") {
      const inner = parseResult(value.Message);
      if (inner && typeof inner === "object" && typeof inner.Message === "string") return inner.Message;
      return value.Message || fallback;
    }
    if (typeof value === "string" && value !== "") return value;
    return fallback;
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

  function setText(id, text) {
    const node = $(id);
    node.textContent = text || "";
    node.hidden = !text;
  }

  function notice(text, kind) {
    $("notice").className = "banner" + (kind ? " " + kind : "");
    setText("notice-text", text);
    $("notice").hidden = !text;
    if (text) (kind ? warn : log)("notice: " + text);
  }

  function activity(text) {
    $("activity-text").textContent = text;
  }

  document.querySelectorAll("[data-dismiss]").forEach((button) => {
    button.addEventListener("click", () => { $(button.dataset.dismiss).hidden = true; });
  });

  // [SECTION] Installed builds, remembered per stream (build numbers only)

  const installed = (function () {
    const key = "vorn.installedBuilds";
    let map = {};
    try { map = JSON.parse(localStorage.getItem(key) || "{}") || {}; } catch (e) { map = {}; }
    return {
      get: (stream) => (Object.prototype.hasOwnProperty.call(map, stream) ? String(map[stream]) : ""),
      set(stream, build) {
        map[stream] = build;
        try { localStorage.setItem(key, JSON.stringify(map)); } catch (e) { /* kept for this run */ }
      },
    };
  })();

  // [SECTION] Operations

  const state = {
    ready: false,
    signedIn: false,
    displayName: "",
    streams: [],
    selected: "",
    offline: false,
    running: null,  // {name, label, id, onResult, stream, cancelled}
    verified: {},   // stream -> build found complete in this run
  };
  const early = new Map();  // results that arrived before their call's answer

  const cancellable = new Set(["login", "loginWithTicket", "getAccountInfo", "checkManifest", "launch",
                               "listStreams", "checkLauncher"]);

  // Starts an asynchronous function. onResult(success, value) gets the parsed result.
  function start(label, name, args, onResult, extra) {
    if (!state.ready) { notice("The launcher is still starting; try again in a moment.", "warn"); return; }
    if (state.running) {
      notice("Please wait: " + state.running.label.toLowerCase() + " is still running.", "warn");
      return;
    }
    const op = Object.assign({ name, label, id: "", onResult, cancelled: false }, extra || {});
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
      op.id = String(id);
      if (early.has(op.id)) {
        const [success, text] = early.get(op.id);
        early.delete(op.id);
        finish(op, success, text);
      }
    }, (error) => {
      if (state.running !== op) return;
      state.running = null;
      log("refused " + name + ": " + error.message);
      notice(label + " could not be started: " + error.message, "error");
      activity("Ready");
      render();
    });
  }

  function finish(op, success, text) {
    state.running = null;
    const value = parseResult(text);
    log("result " + op.name + " " + (success ? "ok" : "failed"));
    activity("Ready");
    render();
    try {
      op.onResult(Boolean(success), value);
    } finally {
      render();
    }
  }

  // The selected stream's main action, for the keyboard.
  function focusAction() {
    const button = $("play").hidden ? $("install") : $("play");
    if (!button.hidden && !button.disabled && !$("library").hidden) button.focus();
  }

  function onAsyncResult(id, success, text) {
    id = String(id);
    const op = state.running;
    if (op && op.id === id) return finish(op, success, text);
    if (op && op.id === "") { early.set(id, [success, text]); return; }
    // The outcome of an operation this page did not start (it was reloaded meanwhile).
    log("result of operation " + id + " " + (success ? "ok" : "failed"));
    if (!success) notice(messageOf(parseResult(text), "An operation failed."), "error");
  }

  function onProgress(json) {
    const op = state.running;
    let p;
    try { p = JSON.parse(json); } catch (e) { return; }
    if (!p || typeof p !== "object") return;
    const message = typeof p.message === "string" ? p.message : "";
    if (op && !op.cancelled) activity(message || op.label + " ...");
    if (!op || op.name !== "checkManifest" && op.name !== "launch") return;

    if ($("progress").hidden) {
      $("progress").hidden = false;
      $("activity-cancel").hidden = true;
    }
    let step = message;
    // A step that checks again after its work counts on past its total.
    if (p.total > 0) step += "  (" + Math.min(p.index, p.total) + " of " + p.total + ")";
    if (p.errors > 0) step += "  " + p.errors + (p.errors === 1 ? " error" : " errors");
    $("progress-step").textContent = step;

    const d = p.download;
    let fraction = -1;
    if (d && d.totalExpectedBytes > 0) fraction = Math.min(1, d.totalBytesReceived / d.totalExpectedBytes);
    else if (p.total > 0) fraction = Math.min(1, p.index / p.total);
    setBar(fraction);

    if (d) {
      $("progress-bytes").textContent = d.bytesProgress || "";
      $("progress-rate").textContent = d.bytesPerSecond || "";
      const calculating = d.bytesPerSecond === "Calculating ...";
      const left = calculating ? "" : formatDuration(d.etaSeconds);
      $("progress-eta").textContent = left ? left + " left" : "";
    } else {
      $("progress-bytes").textContent = "";
      $("progress-rate").textContent = "";
      $("progress-eta").textContent = "";
    }
    log("progress " + step + (d ? " " + d.bytesProgress : ""));
  }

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

  function cancel() {
    const op = state.running;
    if (!op || !cancellable.has(op.name) || op.cancelled) return;
    op.cancelled = true;
    activity("Cancelling " + op.label.toLowerCase() + " ...");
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
      setText("login-error", "Enter your Vorn name and password.");
      (name ? $("login-password") : $("login-name")).focus();
      return;
    }
    setText("login-error", "");
    // The field is emptied at once: the password stays nowhere on the page.
    $("login-password").value = "";
    start("Signing in", "login", [name, password], (success, reply) => {
      if (success && reply && typeof reply === "object") {
        signedIn(reply.DisplayName || reply.VornName || name);
      } else {
        setText("login-error", messageOf(reply, "Sign-in failed."));
        $("login-password").focus();
      }
    });
  });

  $("ticket-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const name = $("ticket-name").value.trim();
    const ticket = $("ticket-value").value.trim();
    if (!name || !ticket) {
      setText("ticket-error", "Enter your Vorn name and the session ticket.");
      return;
    }
    setText("ticket-error", "");
    $("ticket-value").value = "";
    start("Signing in", "loginWithTicket", [name, ticket], (success, reply) => {
      if (success && reply && typeof reply === "object") {
        signedIn(reply.DisplayName || reply.VornName || name);
      } else if (success) {
        setText("ticket-error", "Sign-in was cancelled.");
      } else {
        setText("ticket-error", messageOf(reply, "The ticket was not accepted."));
      }
    });
  });

  $("recover-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const email = $("recover-email").value.trim();
    if (!email) {
      $("recover-message").className = "error";
      setText("recover-message", "Enter the e-mail address of your account.");
      return;
    }
    start("Sending the recovery mail", "getAccountInfo", [email], (success, reply) => {
      $("recover-message").className = success ? "" : "error";
      setText("recover-message", success ? "A recovery mail is on its way to " + email + "."
                                         : messageOf(reply, "The recovery mail could not be sent."));
    });
  });

  // One of the two extra forms at a time.
  function toggleForm(id, focusId) {
    const form = $(id);
    const open = form.hidden;
    $("recover-form").hidden = true;
    $("ticket-form").hidden = true;
    form.hidden = !open;
    if (open) $(focusId).focus();
  }
  $("show-recover").addEventListener("click", () => toggleForm("recover-form", "recover-email"));
  $("show-ticket").addEventListener("click", () => toggleForm("ticket-form", "ticket-name"));

  function signedIn(name) {
    state.signedIn = true;
    state.displayName = String(name);
    log("signed in");
    notice("");
    render();
    listStreams();
  }

  $("signout").addEventListener("click", () => {
    start("Signing out", "logout", [], (success, reply) => {
      if (!success) {
        notice(messageOf(reply, "Sign-out failed."), "error");
        return;
      }
      state.signedIn = false;
      state.displayName = "";
      state.streams = [];
      state.selected = "";
      $("news").removeAttribute("src");
      log("signed out");
      render();
      checkOffline();
      $("login-name").focus();
    });
  });

  // [SECTION] Streams

  function listStreams() {
    start("Listing streams", "listStreams", [], (success, reply) => {
      if (!success || !reply || typeof reply !== "object" || !Array.isArray(reply.Streams)) {
        notice(messageOf(reply, "The stream list could not be read."), "error");
        state.streams = [];
        render();
        return;
      }
      state.streams = reply.Streams.filter((s) => s && typeof s === "object" && typeof s.StreamName === "string");
      log("streams " + state.streams.map((s) => s.StreamName).join(","));
      const keep = state.streams.some((s) => s.StreamName === state.selected);
      select(keep ? state.selected : (state.streams[0] ? state.streams[0].StreamName : ""));
      focusAction();
    });
  }
  $("refresh-streams").addEventListener("click", listStreams);

  function stream(name) { return state.streams.find((s) => s.StreamName === name) || null; }

  function select(name) {
    const changed = name !== state.selected;
    state.selected = name;
    render();
    if (!name) { $("news").removeAttribute("src"); return; }
    if (!changed && $("news").getAttribute("src")) return;
    engine.call("makeStreamNewsUrl", name).then((url) => {
      if (state.selected === name && typeof url === "string" && url) $("news").src = url;
    }, (error) => notice("The stream's news could not be shown: " + error.message, "error"));
  }

  // "installed", "outdated" or "absent" for the selected stream.
  function installState(s) {
    const build = installed.get(s.StreamName);
    if (!build) return "absent";
    return build === String(s.BuildId) ? "installed" : "outdated";
  }

  // Brings the selected stream's files in line with its current build; then(name) follows a
  // success. A full check ignores what this page remembers of the installed build.
  function update(fullCheck, then) {
    const s = stream(state.selected);
    if (!s) return;
    const name = s.StreamName;
    const build = String(s.BuildId);
    const how = installState(s);
    const known = fullCheck ? "" : installed.get(name);
    const kind = how === "absent" ? "Installing" : fullCheck ? "Verifying" : how === "outdated" ? "Updating" : "Checking";
    $("progress").hidden = false;
    $("progress-step").textContent = kind + " " + name + " ...";
    setBar(-1);
    ["progress-bytes", "progress-rate", "progress-eta"].forEach((id) => { $(id).textContent = ""; });
    start(kind + " " + name, "checkManifest", [name, known], (success, reply) => {
      $("progress").hidden = true;
      if (success && (reply === "manifestCheckSuccess" || reply === "updateComplete")) {
        installed.set(name, build);
        state.verified[name] = build;
        log("installed " + name + " " + build);
        if (then) return then(name);
        render();
        focusAction();
        notice(reply === "updateComplete" ? name + " is installed and up to date (build " + build + ")."
                                          : name + " is up to date (build " + build + ").");
      } else {
        const text = messageOf(reply, "The update failed.");
        notice(text === "canceled" ? "The update was cancelled." : "The update failed: " + text, "error");
      }
    }, { stream: name });
  }
  $("install").addEventListener("click", () => update(false));
  $("verify").addEventListener("click", () => update(true));

  function launch(name) {
    start("Starting " + name, "launch", [name, ""], (success, reply) => {
      if (success) {
        log("launched " + name);
        notice("The game is starting. The launcher closes.");
      } else {
        notice("The game could not be started: " + messageOf(reply, "unknown error"), "error");
      }
    }, { stream: name });
  }

  // Play checks the files first (quick when the installed build is the current one) unless
  // that was done in this run.
  $("play").addEventListener("click", () => {
    const s = stream(state.selected);
    if (!s) return;
    if (state.verified[s.StreamName] === String(s.BuildId)) launch(s.StreamName);
    else update(false, launch);
  });

  // [SECTION] Offline play and the launcher's own update

  function checkOffline() {
    engine.call("checkOfflineAvailable").then((available) => {
      state.offline = available === true;
      render();
    }, () => { state.offline = false; render(); });
  }

  $("play-offline").addEventListener("click", () => {
    start("Starting the game offline", "launchOffline", [""], (success, reply) => {
      if (success) notice("The game is starting. The launcher closes.");
      else notice("The game could not be started: " + messageOf(reply, "unknown error"), "error");
    });
  });

  function checkLauncher() {
    start("Checking for a launcher update", "checkLauncher", [], (success, reply) => {
      if (!success) {
        notice("The launcher could not be updated: " + messageOf(reply, "unknown error"), "error");
      } else if (reply === "") {
        activity("The launcher is up to date.");
      } else {
        notice("A new launcher was downloaded and opened; this one closes.");
      }
      // Only when nothing has the focus: the player may already be typing.
      if (document.activeElement === document.body && !$("signin").hidden) $("login-name").focus();
    });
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

  function stub(forceError) {
    start("Test operation", "asyncStub", [forceError], (success, reply) => {
      notice("Test operation " + (success ? "succeeded" : "failed") + ": " + messageOf(reply, ""),
             success ? "" : "error");
    });
  }
  $("stub-ok").addEventListener("click", () => stub(false));
  $("stub-error").addEventListener("click", () => stub(true));

  // [SECTION] Drawing the state

  function render() {
    const op = state.running;
    const busy = Boolean(op);
    $("signin").hidden = state.signedIn;
    $("library").hidden = !state.signedIn;
    $("who").hidden = !state.signedIn;
    $("who-name").textContent = state.displayName;
    $("offline").hidden = state.signedIn || !state.offline;

    for (const id of ["login-submit", "ticket-submit", "recover-submit", "signout", "play-offline",
                      "refresh-streams", "install", "play", "verify", "stub-ok", "stub-error"]) {
      $(id).disabled = busy || !state.ready;
    }
    const canCancel = busy && cancellable.has(op.name) && !op.cancelled;
    const streamWork = busy && (op.name === "checkManifest" || op.name === "launch");
    if (!streamWork) $("progress").hidden = true;
    $("progress-cancel").disabled = !canCancel;
    $("activity-cancel").hidden = !canCancel || !$("progress").hidden;

    renderStreams();
  }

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
    $("streams-empty").hidden = !state.signedIn || state.streams.length > 0 || Boolean(state.running);

    const s = stream(state.selected);
    $("stream").hidden = !s;
    if (!s) return;
    $("stream-name").textContent = s.StreamName;
    $("stream-description").textContent = typeof s.Description === "string" ? s.Description : "";
    const how = installState(s);
    const build = String(s.BuildId);
    $("stream-state").textContent =
      how === "absent" ? "Build " + build + " is available. Not installed yet."
      : how === "outdated" ? "Build " + build + " is available; build " + installed.get(s.StreamName) + " is installed."
      : "Build " + build + " is installed.";
    $("install").hidden = how === "installed";
    $("install").textContent = how === "absent" ? "Install" : "Update";
    $("play").hidden = how !== "installed";
    $("verify").hidden = how === "absent";
  }

  // [SECTION] Start-up

  function showParameters() {
    const version = params.launcher_build_version;
    $("build-text").textContent = version ? "Launcher build " + version : "";
    $("devmode").hidden = params.devmode !== true;
    $("dev-tools").hidden = params.devmode !== true;
  }

  function onReady() {
    if (state.ready) return;
    state.ready = true;
    log("ready");
    activity("Ready");
    render();
    checkOffline();
    checkLauncher();
  }

  showParameters();
  render();
  $("login-name").focus();
  // The page may get the window's focus only later: the first field takes it then.
  window.addEventListener("focus", () => {
    if (document.activeElement === document.body && !$("signin").hidden) $("login-name").focus();
  });
  if (typeof engine !== "object" || !engine) {
    activity("The launcher's interface is not available.");
    return;
  }
  engine.on("async_result", onAsyncResult);
  engine.on("asyncProgress", onProgress);
  engine.on("sanityTestFailed", () => {
    $("sanity").hidden = false;
    log("sanity test failed");
  });
  if (engine.ready && typeof engine.ready.then === "function") engine.ready.then(onReady);
  else engine.on("Ready", onReady);
})();
