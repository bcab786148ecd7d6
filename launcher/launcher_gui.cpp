// LauncherGUI: lifetime, log file, CA file, HTTP pump; frame, input and surfaces.
#include "launcher/launcher_gui.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "browser_page.h"
#include "coherentutil/coherent_ui.h"
#include "coherentutil/external_file_handler.h"
#include "game/platform.h"
#include "launcher/launcher_news.h"
#include "launcher/launcher_version.h"
#include "launcher/private_files.h"
#include "net/http.h"
#include "qo/die.h"
#include "qo/log.h"
#include "qo/pathutil.h"
#include "qo/special_dir.h"
#include "qo/strutil.h"
#include "qo/vecmath.h"
#include "tesk/canvas.h"
#include "tesk/osutil.h"
#include "tesk/renderer.h"
#include "tesk/texture_format.h"
#include "update/platform.h"
#include "update/progress.h"
#include "update/update_context.h"

namespace {

const char* const kLogCompany = "Vorn Entertainment";
const char* const kLauncherProduct = "VornLauncher";

} // namespace

// [SECTION] Lifetime

LauncherGUI::LauncherGUI(tesk::Platform* platform)
    : tesk::Game(platform), mHttpMutex(std::make_shared<std::mutex>()), mEngineParams(qo::Json::makeObject()) {
    // Before anything is written below the folder: a second launcher touches none of it.
    lockDataFolder();
    openLogFile();
    if (!mDataFolderLockError.empty()) QO_LOG_ERROR << mDataFolderLockError;
    // Every file of the ui folder, the page's included, before anything is made of them.
    checkUiFolder();

    platform->setWindowedMode(true);
    platform->disableFullscreen(true);
    // The page cannot lay itself out in less.
    platform->setMinimumWindowSize(kPageMinWidth, kPageMinHeight);

    mUpdateCheckUrl = chooseUpdateCheckUrl();
    mServiceUrl = chooseServiceUrl();

    const std::vector<char>& configBytes = getEmbeddedResource("config.json");
    qo::Json document;
    try {
        qo::StringRangeStream in(qo::StringRange(configBytes.data(), configBytes.data() + configBytes.size()));
        document = qo::Json::readFrom(in);
    } catch (const std::runtime_error& e) {
        qo::die(e.what());
    }
    mConfig = parseConfig(document);

    mEngineParams.set("devmode", qo::Json::makeBoolean(cmdline_devmode.isSet));
    mEngineParams.set("launcher_build_version", qo::Json::makeString(getLauncherVersion()));

    // Nothing the launcher keeps is for other local users: the three user data folders are
    // private before anything is written below them.
    launcher::makePrivateFolder(qo::getUserDataDir(mConfig.company, kLauncherProduct));
    launcher::makePrivateFolder(qo::getUserDataDir(mConfig.company, mConfig.product));
    writeCaFile();
    mHttp.reset(net::createCurlHttpLoader(mCaPath));
    startPump();

    mHostDir = qo::path::join(qo::path::parent(qo::getExecutableFilename()), "host");
}

void LauncherGUI::stopWorkers() {
    {
        std::lock_guard<std::mutex> lock(mShutdownMutex);
        mShuttingDown = true;
    }
    mShutdownSignal.notify_all();
    {
        std::lock_guard<std::mutex> lock(mProgressMutex);
        if (mProgress) mProgress->cancelled = true;
    }
    if (mWorker.joinable()) mWorker.join();
}

LauncherGUI::~LauncherGUI() {
    // A running worker uses this object until it publishes.
    stopWorkers();

    // The pump holds the loader's last reference, so libcurl is cleaned up on its thread.
    *mPumpStop = true;
    if (mHttp) mHttp->wakeup();
    {
        std::lock_guard<std::mutex> lock(*mHttpMutex);
        mHttp.reset();
    }
    if (mPump.joinable()) mPump.join();

    if (mView) {
        mView->Destroy();
        mView = nullptr;
    }
    for (const auto& surface : mSurfaces) CoherentUI::destroySharedMemory(surface);
    mSurfaces.clear();
    // The main thread runs posted work and destroys the launcher, so this cannot race a reader.
    mAlive.reset();
    update::setProgramOutput(-1);
    // The sink goes before the file it writes to.
    mLogSink.reset();
}

void LauncherGUI::lockDataFolder() {
    const std::string folder = qo::getUserDataDir(kLogCompany, kLauncherProduct);
    const std::string path = qo::path::join(folder, "VornLauncher.lock");
    launcher::FileLock::Outcome outcome;
    pid_t holder = 0;
    std::string error;
    mDataFolderLock = launcher::FileLock::take(path, outcome, holder, error);
    if (outcome == launcher::FileLock::Outcome::Held) {
        // Its log, browser profile and game folders are the other one's.
        std::string message = "The launcher is already running with the data folder " + folder;
        if (holder > 0) message += " (process " + std::to_string(holder) + ")";
        throw std::runtime_error(message);
    }
    if (outcome == launcher::FileLock::Outcome::Failed)
        mDataFolderLockError = "Could not lock the data folder " + folder + " with " + path + ": " + error +
                               "; a second launcher on it would not be stopped";
}

void LauncherGUI::openLogFile() {
    const std::string folder = qo::getUserDataDir(kLogCompany, kLauncherProduct);
    mLogPath = qo::path::join(folder, "VornLauncherLog.txt");
    // Created owner-only before the stream opens it. The stream cannot ask for close-on-exec,
    // so its descriptor is marked afterwards: no started program inherits the log.
    if (launcher::makePrivateFolder(folder)) launcher::preparePrivateFile(mLogPath);
    // Truncated, then written at its end only: the programs the launcher starts append their
    // output to it as well, which a stream writing at its own offset would write over.
    mLogFile = tesk::osutil::openFile<std::ofstream>(mLogPath, std::ios::trunc);
    if (mLogFile) {
        mLogFile.close();
        mLogFile = tesk::osutil::openFile<std::ofstream>(mLogPath, std::ios::app);
    }
    if (mLogFile) launcher::markCloseOnExec(mLogPath);
    // What started programs say belongs in the log, never on the launcher's terminal.
    int output = mLogFile ? ::open(mLogPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW) : -1;
    if (output < 0) output = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    update::setProgramOutput(output);
    if (output >= 0) ::close(output);
    if (mLogFile) {
        mLogSink = std::make_unique<qo::LogSinkStream>(mLogFile);
        QO_LOG_INFO << "Log file " << mLogPath << " opened";
    } else {
        QO_LOG_ERROR << "Could not open log file " << mLogPath << " for output";
    }
}

void LauncherGUI::writeCaFile() {
    mCaPath = qo::path::join(qo::getUserDataDir(mConfig.company, kLauncherProduct), "cacert.pem");
    const std::vector<char>& bytes = getEmbeddedResource("cacert.pem");
    // On the first run the folder does not exist yet; without it every HTTPS transfer fails.
    if (!launcher::writePrivateFile(mCaPath, std::string(bytes.begin(), bytes.end())))
        QO_LOG_ERROR << "Could not write the CA file " << mCaPath;
}

void LauncherGUI::startPump() {
    mPumpStop = std::make_shared<std::atomic<bool>>(false);
    mPump = std::thread([http = mHttp, mutex = mHttpMutex, stop = mPumpStop]() mutable {
        while (!stop->load()) {
            {
                std::lock_guard<std::mutex> lock(*mutex);
                try {
                    http->push();
                } catch (const std::exception& e) {
                    QO_LOG_ERROR << "HTTP pump step failed: " << e.what();
                }
            }
            // Until a socket is ready or work is posted; the destructor's stop wakes it too.
            http->waitForActivity();
        }
        http.reset();
    });
}

void LauncherGUI::setStallTimeout(int seconds) {
    if (mHttp) mHttp->setStallTimeout(seconds);
}

const std::vector<char>& LauncherGUI::getEmbeddedResource(qo::StringRange name) { return loadUiFile(name); }

std::string LauncherGUI::sessionTicket() const {
    std::lock_guard<std::mutex> lock(mSessionMutex);
    return mSessionTicket;
}

// [SECTION] Frame, input and surfaces

namespace {

// The page quad in window pixels (origin at the lower left) with the page texture, its first
// row at the top of the window, on a canvas made into a new scene; the canvas itself goes, the
// scene keeps what it needs.
qo::Ref<tesk::ren::Scene> makePageScene(tesk::ren::Renderer* r, tesk::MaterialLibrary* library,
                                        qo::RefNoCount<tesk::Texture> texture, int width, int height) {
    tesk::Material material(library, "textured_unlit_transparent_bgra_nohdr");
    material.setTexture("Texture", texture.get());
    const float w = float(width), h = float(height);
    qo::Ref<tesk::QuadItem> quad(new tesk::QuadItem);
    quad->setMaterial(material)
        ->setLowerLeft({0, 0, 0}, {0, 1})
        ->setLowerRight({w, 0, 0}, {1, 1})
        ->setUpperLeft({0, h, 0}, {0, 0})
        ->setUpperRight({w, h, 0}, {1, 0});
    qo::Ref<tesk::Canvas> canvas(new tesk::Canvas);
    canvas->addItem(quad);
    return canvas->makeScene(r, library);
}

} // namespace

void LauncherGUI::setProjections() {
    tesk::ren::Renderer* r = renderer();
    if (!r) return;
    qo::ClipSpaceConvention convention = r->getClipSpaceConvention();
    if (mSceneViewport)
        mSceneViewport->setProjectionMatrix(
            qo::Mat4x4f::perspective(convention, 1.0f, float(mHeight) / float(mWidth), 1.0f, 1000.0f));
}

void LauncherGUI::setup() {
    platform()->getWindowSize(mWidth, mHeight);
    if (tesk::ren::Renderer* r = renderer()) {
        const qo::Rect<int> rect{0, 0, mWidth, mHeight};
        mSceneViewport = r->createSceneViewport(rect, nullptr);
        if (mSceneViewport) {
            setProjections();
            r->addViewport(mSceneViewport);
        }
        mUIViewport = r->createSceneViewport(rect, nullptr);
        if (mUIViewport) {
            mUIViewport->setProjectionMatrix(qo::Mat4x4f::orthographic(r->getClipSpaceConvention(), 0.0f, float(mWidth),
                                                                       0.0f, float(mHeight), -1.0f, 1.0f));
            r->addViewport(mUIViewport);
        }
    }

    std::string localStore = qo::path::join(qo::getUserDataDir(mConfig.company, kLauncherProduct), "localstore");
    launcher::makePrivateFolder(localStore);
    // A run that was killed or crashed could not remove its surface files.
    if (const size_t removed = CoherentUI::removeLeftoverSurfaces())
        QO_LOG_INFO << "Removed " << removed << " surface files left by an earlier run";
    std::shared_ptr<Coherent::UI::FileHandler> files = std::make_shared<ExternalFileHandler>();
    // A link that would take the page away (the stream news) opens in the user's browser.
    Coherent::UI::backend::setLinkOpener(
        [failures = mOpenFailures](const std::string& url) { openForPlayer(failures, "link", url); });
    // The stream news loads through the launcher's own HTTP client, which trusts its CA file.
    Coherent::UI::backend::setServiceProxy(launcher::makeNewsProxy(mServiceUrl, mHttp));
    try {
        mUI = std::make_unique<CoherentUI>(mHostDir, localStore, this, files, platform(), cmdline_softwareui.isSet);
    } catch (const std::runtime_error& e) {
        // Without the library the window stays empty, but the launcher keeps running and can quit.
        QO_LOG_ERROR << "The user interface could not be started: " << e.what();
    }
}

void LauncherGUI::update(float dt) {
    if (mUI) mUI->update(dt);
    deliver(dt);
}

void LauncherGUI::dispatch(const tesk::UIEvent& event) {
    if (event.type == tesk::ET_Resize) {
        platform()->getWindowSize(mWidth, mHeight);
        const qo::Rect<int> rect{0, 0, mWidth, mHeight};
        if (mSceneViewport) {
            mSceneViewport->setRect(rect);
            setProjections();
        }
        if (mUIViewport) {
            // The page comes back with the library's next surface of the new size.
            mUIViewport->setScene(nullptr);
            mUIViewport->setRect(rect);
        }
        if (mView) mView->Resize(unsigned(mWidth), unsigned(mHeight));
        noteFrameChanged();
    }
    if (mView && mUI) mUI->dispatchToView(event, mView);
}

void LauncherGUI::OnViewCreated(Coherent::UI::View* view) {
    QO_LOG_DEBUG << "OnViewCreated";
    mView = view;
}

void LauncherGUI::CreateSurface(bool, unsigned width, unsigned height, Coherent::UI::SurfaceResponse* response) {
    tesk::ren::Renderer* r = renderer();
    if (r) {
        mUITexture = r->getTextureFactory()->createTexture(tesk::TF_A8R8G8B8, int(width), int(height), 1,
                                                           tesk::TF_AllLinear, true, 0);
        if (mUITexture) mUITexture->setDynamic(true);
    }
    const unsigned long size = (unsigned long)mWidth * (unsigned long)mHeight * 4ul;
    mSurfaces.push_back(CoherentUI::initSharedMemory(size, mUITexture, response));
    if (r && mUITexture && mUIViewport && materialLibrary())
        mUIViewport->setScene(makePageScene(r, materialLibrary(), mUITexture, mWidth, mHeight).get());
    noteFrameChanged();
}

void LauncherGUI::OnDraw(Coherent::UI::CoherentHandle handle, bool, int, int) {
    noteFrameChanged();
    if (tesk::ren::Renderer* r = renderer(); r && mUIViewport)
        mUIViewport->setProjectionMatrix(qo::Mat4x4f::orthographic(r->getClipSpaceConvention(), 0.0f, float(mWidth),
                                                                   0.0f, float(mHeight), -1.0f, 1.0f));
    if (mUITexture) {
        const int32_t size = mWidth * mHeight * 4;
        CoherentUI::readFromSharedMemory(handle, (unsigned long)int64_t(size), mUITexture);
    }
}

void LauncherGUI::DestroySurface(Coherent::UI::CoherentHandle handle, bool) {
    CoherentUI::destroySharedMemory(handle);
    std::erase_if(mSurfaces, [&](const Coherent::UI::CoherentHandle& h) {
        return h.Name == handle.Name && h.Descriptor == handle.Descriptor;
    });
}

void LauncherGUI::OnError(const Coherent::UI::SystemError& error) { QO_LOG_ERROR << (error.Error ? error.Error : ""); }

// The library has logged the view's error at its severity before it tells us; a second line
// would only repeat it.
void LauncherGUI::OnError(const Coherent::UI::ViewError&) {}
