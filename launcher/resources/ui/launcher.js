// The launcher's page. The launcher binds its functions into the page (engine.call) and raises
// "async_result", "asyncProgress" and "sanityTestFailed" (engine.on); gEngineParams is set
// before this script runs.
(function () {
  var pending = {};
  function $(id) { return document.getElementById(id); }
  function status(text) { $("status").textContent = text; }

  function start(name, args, done) {
    var id = engine.call.apply(engine, [name].concat(args || []));
    if (!id) { status("Busy, try again in a moment."); return; }
    pending[id] = done;
  }

  engine.on("async_result", function (id, success, text) {
    var done = pending[id];
    delete pending[id];
    if (done) done(success, text);
  });
  engine.on("asyncProgress", function (json) {
    var p = JSON.parse(json);
    var line = p.message;
    if (p.total) line += " (" + p.index + " / " + p.total + ")";
    if (p.download) line += " " + p.download.bytesProgress + " at " + p.download.bytesPerSecond;
    $("progress").textContent = line;
  });
  engine.on("sanityTestFailed", function () {
    status("The game folder cannot be written. Check its permissions.");
  });

  $("version").textContent = "build " + gEngineParams.launcher_build_version +
    (gEngineParams.devmode ? " (developer mode)" : "");
  $("login").addEventListener("submit", function (e) {
    e.preventDefault();
    status("Signing in...");
    start("login", [$("user").value, $("password").value], function (success, text) {
      var reply = text ? JSON.parse(text) : {};
      status(success ? "Welcome, " + (reply.DisplayName || reply.VornName || "player") : reply.Message);
    });
  });
  $("cancel").addEventListener("click", function () { engine.call("asyncCancel"); });
  $("log").addEventListener("click", function () { engine.call("viewLog"); });
  $("exit").addEventListener("click", function () { engine.call("appExit"); });

  start("checkLauncher", [], function (success, text) {
    status(success ? "Ready." : JSON.parse(text).Message);
  });
})();
