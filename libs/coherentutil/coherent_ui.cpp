// Start-up, views, the per-frame calls and shut-down of the UI library; its log handler and the
// adapter's command-line options.
#include "coherentutil/coherent_ui.h"

#include "coherentutil/coherent_input.h"
#include "coherentutil/synchronous_file_handler.h"
#include "game/platform.h"
#include "qo/die.h"

#include <stdexcept>

#include "qo/log.h"
#include "qo/pathutil.h"
#include "qo/strutil.h"

namespace {

// The position of a name is the number of its severity: parseCoherentLogSeverity turns the index
// straight into the enum, so the order must follow the library's and the loop bound there must
// match the length.
const char* const kSeverityStrings[] = {"TRACE", "DEBUG", "INFO", "WARNING", "ASSERTFAILURE", "ERROR"};

// Built from the same table as the parser, so that the help text and the accepted names stay in
// step.
std::string logLevelHelp() {
    std::string help = "Set coherent logging level [";
    for (const char* name : kSeverityStrings) {
        help += name;
        help += "|";
    }
    return help + "]";
}

// The option's check runs the real parser and turns its exception into false, so the command line
// accepts exactly the names that init can parse later.
bool isSeverity(qo::StringRange value) {
    try {
        parseCoherentLogSeverity(value);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

} // namespace

qo::CmdLineArgument cmdline_disable_ui_boot_cache(nullptr, "--disable-ui-boot-cache",
                                                  qo::CmdLineArgument::ArgumentType::Flag,
                                                  "Don't cache boot.js - for development");
qo::CmdLineArgument cmdline_coherent_log_level(nullptr, "--coherent-log-level",
                                               qo::CmdLineArgument::ArgumentType::String, logLevelHelp, isSeverity,
                                               false,
                                               "the option --coherent-log-level was given without a value; it must "
                                               "name a level: TRACE, DEBUG, INFO, WARNING, ASSERTFAILURE or ERROR");
qo::CmdLineArgument cmdline_coherent_allow_minidumps(nullptr, "--coherent-allow-minidumps",
                                                     qo::CmdLineArgument::ArgumentType::Flag,
                                                     "allow coherent to create minidumps");

// The text is upper-cased before the comparison: "warning" becomes "WARNING", is found at index 3
// and gives Severity(3). Only whole names match, so "WARN" and an empty text throw.
Coherent::Logging::Severity parseCoherentLogSeverity(qo::StringRange text) {
    std::string upper = qo::strUpper(text.str());
    for (int i = 0; i < 6; ++i)
        if (upper == kSeverityStrings[i]) return Coherent::Logging::Severity(i);
    throw std::runtime_error("Unknown coherent log severity level");
}

qo::LogLevel coherentLogLevel(Coherent::Logging::Severity severity) {
    switch (severity) {
    case Coherent::Logging::Trace: return qo::LOG_Trace;
    case Coherent::Logging::Debug: return qo::LOG_Debug;
    case Coherent::Logging::Info: return qo::LOG_Info;
    case Coherent::Logging::Warning: return qo::LOG_Warn;
    case Coherent::Logging::AssertFailure:
    case Coherent::Logging::Error: return qo::LOG_Error;
    }
    // Not one of the library's six: shown rather than lost.
    return qo::LOG_Error;
}

// A null message or a length of 0 logs an empty text; without the test for 0, length - 1 would
// wrap round to a huge size. The four bytes "ok!\n" are logged as "ok!".
void CoherentLogHandler::WriteLog(Coherent::Logging::Severity severity, const char* message, size_t length) {
    QO_LOG(coherentLogLevel(severity)) << "[COUI] "
                                       << std::string_view(message ? message : "", message && length ? length - 1 : 0);
}

// The text is dropped and control returns to the library, so an assertion reported here neither
// logs nor stops the process.
void CoherentLogHandler::Assert(const char*) {}

// The translator is made in the initializer list because init hands its address to the platform. A
// null fileHandler is allowed and selects the built-in one, which then needs a platform.
CoherentUI::CoherentUI(qo::StringRange hostDir, qo::StringRange localStore, Coherent::UI::EventListener* listener,
                       std::shared_ptr<Coherent::UI::FileHandler> fileHandler, tesk::Platform* platform,
                       bool softwareRendering)
    : mTranslator(std::make_unique<CoherentUIEventTranslator>()), mSoftwareRendering(softwareRendering) {
    init(hostDir, localStore, listener, std::move(fileHandler), platform);
}

// The null handler passed on makes init build a SynchronousFileHandler, so platform must not be
// null here.
CoherentUI::CoherentUI(qo::StringRange hostDir, qo::StringRange localStore, Coherent::UI::EventListener* listener,
                       tesk::Platform* platform, bool softwareRendering)
    : mTranslator(std::make_unique<CoherentUIEventTranslator>()), mSoftwareRendering(softwareRendering) {
    init(hostDir, localStore, listener, nullptr, platform);
}

void CoherentUI::init(qo::StringRange hostDir, qo::StringRange localStore, Coherent::UI::EventListener* listener,
                      std::shared_ptr<Coherent::UI::FileHandler> fileHandler, tesk::Platform* platform) {
    mPlatform = platform;
    mHostDir = qo::utf8_to_wstr(qo::path::makeAbsolute(hostDir));
    // ExternalFileHandler strips the same prefix from the URLs it serves; a change here has to be
    // made there too.
    mContentRoot = "coui://ui/";
    std::wstring localStoreDir = qo::utf8_to_wstr(qo::path::makeAbsolute(localStore));

    QO_LOG_INFO << "Coherent content root: \"" << qo::CStrEscape(mContentRoot) << "\"";
    QO_LOG_INFO << "Coherent host dir: \"" << qo::CStrEscape(qo::wstr_to_utf8(mHostDir)) << "\"";
    QO_LOG_INFO << "Coherent local store: \"" << qo::CStrEscape(qo::wstr_to_utf8(localStoreDir)) << "\"";

    Coherent::UI::FactorySettings settings;
    // The pointers from c_str() hold only while mHostDir and localStoreDir are alive and
    // unchanged, and localStoreDir ends with init.
    settings.HostDirectory = mHostDir.c_str();
    settings.EnableProxy = false;
    settings.DisableWebSecurity = true;
    settings.LocalStoragePath = localStoreDir.c_str();
    settings.PersistentCookies = true;
    settings.DebuggerPort = 9999;
    if (cmdline_coherent_allow_minidumps.isSet) {
        settings.AllowMinidumps = true;
        settings.MinidumpsFolder = mHostDir.c_str();
    }

    // A handler from the caller wins, and only then may platform be null. Either way mFileHandler
    // keeps a share, since the library is given a bare pointer.
    if (fileHandler) {
        mFileHandler = std::move(fileHandler);
    } else {
        if (!platform) qo::die("CoherentUI: serving the page from the file system needs a platform");
        auto own = std::make_shared<SynchronousFileHandler>(platform->getFilesystem());
        // Done before the library starts, so the boot files are dealt with before a first read can
        // arrive.
        own->createBootFiles();
        mFileHandler = std::move(own);
    }

    Coherent::Logging::Severity severity = Coherent::Logging::Warning;
    // An unknown name throws here, before the library has been started, so there is nothing to
    // shut down.
    if (cmdline_coherent_log_level.isSet) severity = parseCoherentLogSeverity(cmdline_coherent_log_level.value);

    // Kept in a member because the library gets only its address and may log until Uninitialize.
    mLogHandler = std::make_unique<CoherentLogHandler>();
    mSystem = Coherent::UI::InitializeUISystem(Coherent::UI::COHERENT_UI_VERSION, settings, listener, severity,
                                               mLogHandler.get(), mFileHandler.get(), nullptr);
    if (!mSystem) throw std::runtime_error("Coherent InitializeUISystem failed,");
    // Registration comes last: when a constructor throws, the destructor does not run, and an
    // earlier registration would leave the platform with a pointer to a destroyed translator.
    if (mPlatform) mPlatform->addEventTranslator(mTranslator.get());
}

CoherentUI::~CoherentUI() {
    QO_LOG_INFO << "Shutting down CoherentUI";
    // Has to happen in the body: members are destroyed after it, and the log and file handlers
    // must still exist while the library winds down.
    if (mSystem) mSystem->Uninitialize();
    mSystem = nullptr;
    // The platform outlives us; it must not offer events to a translator that is gone.
    if (mPlatform) mPlatform->removeEventTranslator(mTranslator.get());
}

// Joined in Posix style because the result is a URL, not a native path. No file is looked for
// here; a missing page shows up only when the library asks the file handler for it.
void CoherentUI::loadLocalView(std::string relativePath, unsigned long width, unsigned long height,
                               Coherent::UI::ViewListener* listener, bool flag, qo::StringRange script) {
    std::wstring url = qo::utf8_to_wstr(qo::path::join(mContentRoot, relativePath, qo::path::STYLE_Posix));
    createView(url.c_str(), width, height, listener, flag, script);
}

// The URL goes on as given, without the content root.
void CoherentUI::loadUrl(const wchar_t* url, unsigned long width, unsigned long height,
                         Coherent::UI::ViewListener* listener, bool flag, qo::StringRange script) {
    createView(url, width, height, listener, flag, script);
}

void CoherentUI::createView(const wchar_t* url, unsigned long width, unsigned long height,
                            Coherent::UI::ViewListener* listener, bool flag, qo::StringRange script) {
    Coherent::UI::ViewInfo info;
    // Sizes must fit an int: the low 32 bits are kept, so 1280 stays 1280, but with a 64-bit
    // unsigned long 4294968576 gives 1280 as well.
    info.Width = int(uint32_t(width));
    info.Height = int(uint32_t(height));
    info.IsTransparent = true;
    info.SupportClickThrough = true;
    info.ClickThroughAlphaThreshold = 0;
    // The surface functions of this class read frames from files by descriptor, so every view has
    // to ask for shared memory.
    info.UsesSharedMemory = true;
    info.TargetFrameRate = 30;
    info.IsOnDemand = flag;
    info.ForceSoftwareRendering = false;
    // The constructor's choice is passed as a request; the forcing switch above stays off whatever
    // it is.
    info.SoftwareRenderingRequested = mSoftwareRendering;
    if (script.empty()) {
        mSystem->CreateView(info, url, listener);
    } else {
        // Held in a local so that the pointer stays valid until CreateView returns.
        std::wstring wideScript = qo::utf8_to_wstr(script);
        mSystem->CreateView(info, url, listener, wideScript.c_str());
    }
}

// The time step is ignored. mSystem needs no check, as a constructor that got no system has
// thrown.
void CoherentUI::update(float) {
    mSystem->Update();
    mSystem->FetchSurfaces();
}
