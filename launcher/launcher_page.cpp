// LauncherGUI: the page interface: the parameter script, the 17 bindings and their glue, the
// events raised in the page and the page functions that answer at once.
#include <cstdlib>
#include <fstream>
#include <thread>
#include <tuple>
#include <type_traits>

#include "coherentutil/coherent_ui.h"
#include "launcher/launcher_gui.h"
#include "qo/log.h"
#include "qo/pathutil.h"
#include "qo/special_dir.h"
#include "qo/strutil.h"
#include "qo/uri.h"
#include "game/platform.h"
#include "net/http.h"
#include "qo/taskqueue.h"
#include "tesk/osutil.h"
#include "update/platform.h"

using Coherent::UI::Binder;

namespace {

// A failed read can leave data null, which becomes an empty string. The explicit size keeps zero
// bytes inside the text, where a plain C string would end.
void readArgument(Binder* binder, std::string& out) {
    const char* data = nullptr;
    size_t size = 0;
    binder->ReadString(data, size);
    out.assign(data ? data : "", data ? size : 0);
}

void readArgument(Binder* binder, bool& out) { Coherent::UI::CoherentReadInternal(binder, out); }

// Only a pointer is passed on, so a result holding a zero byte ends there for the page.
void writeResult(Binder* writer, const std::string& value) { Coherent::UI::CoherentBindInternal(writer, value.c_str()); }

void writeResult(Binder* writer, bool value) { Coherent::UI::CoherentBindInternal(writer, value); }

// One bound member function. A call whose arguments are missing or of the wrong kind does not
// reach the member and returns nothing.
template <class R, class... Args>
class BoundMember : public Coherent::UI::EventHandler {
public:
    using Member = R (LauncherGUI::*)(Args...);
    // The target is a plain pointer: the launcher must outlive every handler that can still be
    // invoked.
    BoundMember(LauncherGUI* target, Member member) : mTarget(target), mMember(member) {}

    // Reads the arguments into local storage, calls the member and sends back its result. The call
    // is noted first, so one that is then rejected for its arguments counts as well.
    void Invoke(Binder* arguments) override {
        mTarget->notePageCall();
        // Decayed types give a member that takes const references real objects to refer to for the
        // length of the call. They start out as empty strings and false.
        std::tuple<std::decay_t<Args>...> values;
        if constexpr (sizeof...(Args) > 0) {
            // Left to right: argument 0 first.
            std::apply([&](auto&... v) { (readArgument(arguments, v), ...); }, values);
            // Reading does not stop at the first bad argument, so one test after the last read
            // covers them all. It has to come before the call, or the member would run on default
            // values.
            if (arguments->HasReadFailed()) return;
        }
        auto call = [&](auto&... v) -> R { return (mTarget->*mMember)(std::move(v)...); };
        if constexpr (std::is_void_v<R>) {
            std::apply(call, values);
            arguments->CallComplete();
        } else {
            R result = std::apply(call, values);
            // The member has already run here; without a writer only its result is dropped, not
            // its effect.
            if (Binder* writer = arguments->GetResultWriter()) {
                writeResult(writer, result);
                arguments->ResultComplete();
            }
        }
    }

private:
    LauncherGUI* mTarget;
    Member mMember;
};

// R and Args are deduced from the member pointer. A new parameter type needs a readArgument()
// overload and a new result type a writeResult() overload, or the binding does not compile.
template <class R, class... Args>
Coherent::UI::EventHandler* bind(LauncherGUI* target, R (LauncherGUI::*member)(Args...)) {
    return new BoundMember<R, Args...>(target, member);
}

} // namespace

// The names the page calls, matched by position with the handlers in OnReadyForBindings(). Both
// lists must change together: swapping two names here would make the page's call reach the wrong
// member without a compile error.
const char* const LauncherGUI::kBoundFunctions[17] = {
    "login",         "loginWithTicket", "logout",  "asyncStub",   "checkManifest", "asyncCancel",
    "launch",        "checkOfflineAvailable",      "launchOffline", "getAccountInfo", "checkLauncher",
    "listStreams",   "viewLog",         "viewProfile", "activateKey", "appExit",   "makeStreamNewsUrl",
};

// Builds a script that assigns the engine parameters to gEngineParams and hands it over with the
// start page. The text is a snapshot: parameters changed after this do not reach the page through
// it.
void LauncherGUI::SystemReady() {
    std::ostringstream script;
    script << "gEngineParams = ";
    mEngineParams.writeTo(script, -1, 0);
    script << ";\n";
    std::string text = script.str();
    mUI->loadLocalView("index.html", (unsigned long)mWidth, (unsigned long)mHeight, this, false, text);
}

void LauncherGUI::OnReadyForBindings(int, const wchar_t*, bool) {
    // Tested before the handlers are allocated, so that none is created without a view to bind it
    // to.
    if (!mView) return;
    Coherent::UI::EventHandler* handlers[17] = {
        bind(this, &LauncherGUI::vornNetLogin),
        bind(this, &LauncherGUI::vornNetLoginWithTicket),
        bind(this, &LauncherGUI::vornNetLogout),
        bind(this, &LauncherGUI::asyncStub),
        bind(this, &LauncherGUI::checkManifest),
        bind(this, &LauncherGUI::asyncCancel),
        bind(this, &LauncherGUI::launch),
        bind(this, &LauncherGUI::checkOfflineAvailable),
        bind(this, &LauncherGUI::launchOffline),
        bind(this, &LauncherGUI::getAccountInfo),
        bind(this, &LauncherGUI::checkLauncher),
        bind(this, &LauncherGUI::listStreams),
        bind(this, &LauncherGUI::viewLog),
        bind(this, &LauncherGUI::viewProfile),
        bind(this, &LauncherGUI::activateKey),
        bind(this, &LauncherGUI::appExit),
        bind(this, &LauncherGUI::makeStreamNewsUrl),
    };
    for (size_t i = 0; i < 17; ++i) mView->BindCall(kBoundFunctions[i], handlers[i]);
}

// Needs mView to be set, as do raiseAsyncProgress() and raiseOpenFailed(). The count given to
// BeginEvent() must equal the number of values bound after it, here id, success and text. Without
// a writer the event is dropped silently.
void LauncherGUI::raiseAsyncResult(const std::string& id, bool success, const std::string& text) {
    Binder* writer = Coherent::UI::GetScriptEventWriter(mView->GetId());
    if (!writer) return;
    writer->BeginEvent("async_result", 3);
    Coherent::UI::CoherentBindInternal(writer, id.c_str());
    Coherent::UI::CoherentBindInternal(writer, success);
    Coherent::UI::CoherentBindInternal(writer, text.c_str());
    writer->EndEvent();
}

void LauncherGUI::raiseAsyncProgress(const std::string& json) {
    Binder* writer = Coherent::UI::GetScriptEventWriter(mView->GetId());
    if (!writer) return;
    writer->BeginEvent("asyncProgress", 1);
    Coherent::UI::CoherentBindInternal(writer, json.c_str());
    writer->EndEvent();
}

// The event is raised from a task on the UI thread's queue, so the text is copied into the task.
// By the time it runs the launcher or its view may be gone, and then nothing is raised.
void LauncherGUI::raiseSanityTestFailed(const std::string& text) {
    // Capturing the weak pointer rather than this lets the task find out that the launcher is gone
    // instead of using a dangling pointer.
    std::weak_ptr<LauncherGUI*> alive = mAlive;
    platform()->getUIThreadTaskQueue()->enqueue([alive, text] {
        std::shared_ptr<LauncherGUI*> self = alive.lock();
        if (!self || !(*self)->mView) return;
        // An empty text raises the event with no argument at all, not with an empty string.
        if (text.empty()) return (*self)->mView->TriggerEvent("sanityTestFailed");
        Binder* writer = Coherent::UI::GetScriptEventWriter((*self)->mView->GetId());
        if (!writer) return;
        writer->BeginEvent("sanityTestFailed", 1);
        Coherent::UI::CoherentBindInternal(writer, text.c_str());
        writer->EndEvent();
    });
}

// [SECTION] Page functions that answer at once

void LauncherGUI::openForPlayer(std::shared_ptr<OpenFailures> failures, const char* what, const std::string& target) {
    // Opening runs on its own thread so that the page's call returns at once. The thread is
    // detached and may outlive the launcher, so it owns copies of both strings and a share of the
    // failure list, and never touches this. Success leaves no trace; a failure is logged, with
    // addresses redacted, and added to the list.
    std::thread([failures = std::move(failures), what = std::string(what), target] {
        if (update::shellOpen(target, {}, "open")) return;
        QO_LOG_WARN << "Could not open " << (what == "viewLog" ? target : net::redactUrl(target)) << " for the player";
        // Several of these threads can fail at the same time, and they share one list.
        std::lock_guard<std::mutex> lock(failures->mutex);
        failures->failed.emplace_back(what, target);
    }).detach();
}

// Passes on the two values openForPlayer() records for a failure: which page function was called
// and what it tried to open.
void LauncherGUI::raiseOpenFailed(const std::string& what, const std::string& target) {
    Binder* writer = Coherent::UI::GetScriptEventWriter(mView->GetId());
    if (!writer) return;
    writer->BeginEvent("openFailed", 2);
    Coherent::UI::CoherentBindInternal(writer, what.c_str());
    Coherent::UI::CoherentBindInternal(writer, target.c_str());
    writer->EndEvent();
}

// The name must stay "viewLog": openForPlayer() compares it to decide that the target is a file
// path, which is logged as it is.
void LauncherGUI::viewLog() { openForPlayer(mOpenFailures, "viewLog", mLogPath); }

void LauncherGUI::viewProfile() {
    openForPlayer(mOpenFailures, "viewProfile", std::string(launcher_endpoints::kWebStore) + "/Account/MyAccount");
}

void LauncherGUI::activateKey() {
    openForPlayer(mOpenFailures, "activateKey", std::string(launcher_endpoints::kWebStore) + "/Account/MyKeys");
}

void LauncherGUI::appExit() { requestExit(); }

// The result holds the session ticket. NewsKept::keyOf() removes the parameter by its name
// "ticket", so renaming it here would give each session's news a key of its own and an earlier
// session's news would no longer be found.
std::string LauncherGUI::makeStreamNewsUrl(std::string stream) {
    std::string ticket = sessionTicket();
    // Both are query values: a name with "&" or "#" must not rewrite the query.
    return qo::stringprintf("%s/Launcher/StreamNews?StreamName=%s&ticket=%s", mServiceUrl.c_str(),
                            qo::uriEncode(stream, false, "").c_str(), qo::uriEncode(ticket, false, "").c_str());
}

// [SECTION] Stream folders and the offline build

std::string LauncherGUI::getStreamGameDir(const std::string& streamName) const {
    // A game folder from the command line replaces the folder of every stream, whatever streamName
    // is. The offline program and its version file are then both looked for there.
    if (cmdline_gameDir.isSet) return qo::path::makeAbsolute(cmdline_gameDir.value);
    std::string streams = qo::path::join(qo::getUserDataDir(mConfig.company, mConfig.product), "streams");
    return qo::path::join(streams, streamName);
}

std::string LauncherGUI::getOfflineExe() const {
    return qo::path::join(getStreamGameDir("stable"), qo::path::posixToNative("/" + mConfig.executable_osx));
}

std::string LauncherGUI::getOfflineVersionFile() const {
    return qo::path::join(getStreamGameDir("stable"), "version.txt");
}

// Offline play needs the program file and a version file that can be opened. The version's number
// then decides, except that a text without a usable number counts as a yes.
bool LauncherGUI::checkOfflineAvailable() {
    const std::string exe = getOfflineExe();
    if (!tesk::osutil::fileExists(exe)) {
        QO_LOG_INFO << "Offline unavailable, could not find EXE at path: " << exe;
        return false;
    }
    const std::string path = getOfflineVersionFile();
    auto in = tesk::osutil::openFile<std::ifstream>(path, std::ios::binary | std::ios::ate);
    if (!in) {
        QO_LOG_INFO << "Unable to open " << path << ", saying 'no' to offline available.";
        return false;
    }
    // The file was opened at its end, so the position is its size. A failed tellg() gives -1,
    // which is treated as an empty file below.
    std::streamoff size = in.tellg();
    in.seekg(0);
    std::string bytes(size > 0 ? size_t(size) : 0, '\0');
    if (!bytes.empty()) in.read(bytes.data(), std::streamsize(bytes.size()));
    // The file ends in a line break, which is dropped whatever it is.
    std::string text = bytes.empty() ? std::string() : bytes.substr(0, bytes.size() - 1);
    // Takes the leading digits only: "78500 x" gives 78500. Text that does not start with a number
    // gives 0, as does an empty file.
    unsigned long number = std::strtoul(text.c_str(), nullptr, 10);
    if (number == 0) {
        QO_LOG_WARN << "Unable to parse version, allowing offline play anyway: " << text << ", from file: " << path;
        return true;
    }
    // The limit itself is refused: a file holding "78231" and a line break gives false, one
    // holding "78232" and a line break gives true.
    if (number <= 78231) {
        QO_LOG_INFO << "Version check did not find a sufficient version for offline play, version " << number
                    << " from string " << text << " in " << path;
        return false;
    }
    QO_LOG_INFO << "Version check found acceptable version for offline play, version " << number << " from string "
                << text << " in " << path;
    return true;
}
