// LauncherGUI: lifetime, log file, CA file, HTTP pump; frame, input and surfaces.
#include "launcher/launcher_gui.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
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
#include "tesk/rasterizer.h"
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
    platform->setWindowBackgroundColor(kPageBackground);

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
    // A data folder the launcher cannot write is told now, not when an update or the log fails
    // later. The CA file below is written into the first; the second holds the streams.
    const std::string streamsData = qo::getUserDataDir(mConfig.company, mConfig.product);
    for (const std::string& folder : {qo::getUserDataDir(mConfig.company, kLauncherProduct), streamsData}) {
        int error = launcher::makePrivateFolder(folder) ? 0 : errno;
        if (!error && folder == streamsData) error = launcher::writeProbe(folder);
        if (error) {
            storageFailed(folder, error);
            QO_LOG_ERROR << "Cannot write in the data folder " << folder << ": " << std::strerror(error);
        }
    }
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
    for (const auto& surface : mSurfaces) CoherentUI::destroySharedMemory(surface.handle);
    mSurfaces.clear();
    // The main thread runs posted work and destroys the launcher, so this cannot race a reader.
    mAlive.reset();
    update::setProgramOutput(-1);
    // The sink goes before the file it writes to.
    mLogSink.reset();
    if (mLogFd >= 0) ::close(mLogFd);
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

namespace {

// What the log file needs free before the log of the earlier run is truncated for the new one.
constexpr uint64_t kLogReserve = 64 * 1024;

// The log file's sink. Each line is appended through a descriptor of its own, so that a write
// the disk refuses is seen at once, with its reason; a stream would buffer, then drop every line
// after its first failed flush in silence. After a failure it writes no more (the terminal keeps
// the log) and tells `failed` once, with the errno value; `failed` must not log.
class LogFileSink : public qo::LogSink {
public:
    LogFileSink(int fd, std::string path, std::function<void(int)> failed)
        : mFd(fd), mPath(std::move(path)), mFailed(std::move(failed)) {}
    void write(const std::string& line) override {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mBroken) return;
        errno = 0;
        if (launcher::writeAll(mFd, mPath, line.data(), line.size())) return;
        mBroken = true;
        mFailed(errno ? errno : EIO);
    }

private:
    std::mutex mMutex;
    const int mFd;  // the launcher's, closed after the sink is gone
    const std::string mPath;
    std::function<void(int)> mFailed;
    bool mBroken = false;
};

} // namespace

void LauncherGUI::openLogFile() {
    const std::string folder = qo::getUserDataDir(kLogCompany, kLauncherProduct);
    mLogPath = qo::path::join(folder, "VornLauncherLog.txt");
    // Too little room for a log is told at once, not when a write fails later in the run. The
    // earlier run's log stays then: truncated, it would be lost, and the new one would not be
    // written either. Without one, the new log takes what room there is.
    struct stat earlier {};
    struct statvfs fs {};
    const bool tooLittle = ::statvfs(folder.c_str(), &fs) == 0 && uint64_t(fs.f_bavail) * fs.f_frsize < kLogReserve;
    const bool noRoom = tooLittle && ::stat(mLogPath.c_str(), &earlier) == 0 && earlier.st_size > 0;
    if (tooLittle) storageFailed(folder, ENOSPC);
    // Owner-only, close-on-exec (no started program inherits it), truncated, then written at its
    // end only: the programs the launcher starts append their output to it as well, which a
    // writer at its own offset would write over.
    int error = ENOSPC;
    if (!noRoom) {
        if (launcher::makePrivateFolder(folder) && launcher::preparePrivateFile(mLogPath))
            mLogFd = ::open(mLogPath.c_str(), O_WRONLY | O_APPEND | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
        error = errno;
    }
    // What started programs say belongs in the log, never on the launcher's terminal.
    int output = mLogFd >= 0 ? ::open(mLogPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW) : -1;
    if (output < 0) output = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    update::setProgramOutput(output);
    if (output >= 0) ::close(output);
    if (mLogFd >= 0) {
        mLogSink = std::make_unique<LogFileSink>(mLogFd, mLogPath, [this, folder](int e) { storageFailed(folder, e); });
        QO_LOG_INFO << "Log file " << mLogPath << " opened";
    } else {
        storageFailed(folder, error);
        if (noRoom)
            QO_LOG_ERROR << "No room for a new log file in " << folder << "; the log of the earlier run is kept";
        else
            QO_LOG_ERROR << "Could not open log file " << mLogPath << " for output";
    }
}

void LauncherGUI::storageFailed(const std::string& folder, int error) {
    std::lock_guard<std::mutex> lock(mStorageMutex);
    if (!mStorageMessage.empty()) return;
    const std::string line = "The launcher cannot write its data in " + folder + ": " + std::strerror(error) + "\n";
    // Straight to the terminal: this may be the log's own failure, reported from inside it.
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    mStorageMessage = storageSentence(folder, error);
}

std::string LauncherGUI::storageSentence(const std::string& folder, int error) {
    const bool full = error == ENOSPC || error == EDQUOT;
    return "The launcher cannot write its data in " + folder + " (" + std::strerror(error) + "). " +
           (full ? "Free some space and restart the launcher."
                 : "Make sure the folder can be written and restart the launcher.");
}

void LauncherGUI::raiseStorageFailed() {
    std::string text;
    {
        std::lock_guard<std::mutex> lock(mStorageMutex);
        // Once the page runs its scripts (it has called in), so that it listens.
        if (mStorageMessage.empty() || mStorageRaised || !mPageCalled || !mView) return;
        mStorageRaised = true;
        text = mStorageMessage;
    }
    Coherent::UI::Binder* writer = Coherent::UI::GetScriptEventWriter(mView->GetId());
    if (!writer) return;
    writer->BeginEvent("storageFailed", 1);
    Coherent::UI::CoherentBindInternal(writer, text.c_str());
    writer->EndEvent();
}

void LauncherGUI::writeCaFile() {
    mCaPath = qo::path::join(qo::getUserDataDir(mConfig.company, kLauncherProduct), "cacert.pem");
    const std::vector<char>& bytes = getEmbeddedResource("cacert.pem");
    // On the first run the folder does not exist yet; without it every HTTPS transfer fails.
    if (!launcher::writePrivateFile(mCaPath, std::string(bytes.begin(), bytes.end()))) {
        const int error = errno;
        storageFailed(qo::path::parent(mCaPath).str(), error);
        mCaFailure = storageSentence(qo::path::parent(mCaPath).str(), error);
        QO_LOG_ERROR << "Could not write the CA file " << mCaPath << ": " << std::strerror(error);
    }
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

namespace {

// The page's background as the page viewport's clear colour, for the area a larger window
// gains before the page's frame of its size: a device that writes sRGB encodes
// the colour on the way, so it is given in linear terms there.
qo::Color4f pageBackground(const tesk::ras::Rasterizer* device) {
    const bool encodes = device && (device->capabilities & tesk::ras::CAP_GammaCorrect);
    auto channel = [encodes](int shift) {
        const float c = float((kPageBackground >> shift) & 0xffu) / 255.0f;
        if (!encodes) return c;
        return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
    };
    return {channel(16), channel(8), channel(0), 1.0f};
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
    mShownWidth = mWidth;
    mShownHeight = mHeight;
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
    // The browser keeps its profile there (the page's session, the news frame's files): one it
    // cannot write fails in the browser's own words, or not at all.
    const int storeError = launcher::makePrivateFolder(localStore) ? launcher::writeProbe(localStore) : errno;
    if (storeError) {
        storageFailed(qo::path::parent(localStore).str(), storeError);
        QO_LOG_ERROR << "Could not write the page's local store " << localStore << ": " << std::strerror(storeError);
    }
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
    raiseStorageFailed();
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
            // The last picture stays in place at its own size until the page's frame of the new
            // size arrives; the area the window gained shows the page's background.
            mUIViewport->setRect(rect);
            setPageProjection();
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
    Surface surface{{}, width, height, nullptr};
    if (tesk::ren::Renderer* r = renderer()) {
        surface.texture = r->getTextureFactory()->createTexture(tesk::TF_A8R8G8B8, int(width), int(height), 1,
                                                                tesk::TF_AllLinear, true, 0);
        if (surface.texture) surface.texture->setDynamic(true);
    }
    // The file is the surface's own size, which after a resize need not be the window's yet.
    const unsigned long size = (unsigned long)width * (unsigned long)height * 4ul;
    surface.handle = CoherentUI::initSharedMemory(size, surface.texture, response);
    mSurfaces.push_back(surface);
    // The window keeps the last picture until the new surface's first frame replaces it; a
    // first surface has nothing to replace.
    if (!mUITexture) showSurface(mSurfaces.back());
    noteFrameChanged();
}

void LauncherGUI::showSurface(const Surface& surface) {
    mUITexture = surface.texture;
    mShownWidth = int(surface.width);
    mShownHeight = int(surface.height);
    tesk::ren::Renderer* r = renderer();
    if (r && mUITexture && mUIViewport && materialLibrary()) {
        mUIViewport->setScene(makePageScene(r, materialLibrary(), mUITexture, mShownWidth, mShownHeight).get());
        // Opaque once it has a picture to draw: the area beside a picture smaller than the window
        // is the page's background.
        mUIViewport->setBackground(pageBackground(platform()->getRasterizer()));
    }
}

void LauncherGUI::OnDraw(Coherent::UI::CoherentHandle handle, bool, int, int) {
    noteFrameChanged();
    auto it = std::find_if(mSurfaces.begin(), mSurfaces.end(), [&](const Surface& s) {
        return s.handle.Name == handle.Name && s.handle.Descriptor == handle.Descriptor;
    });
    if (it != mSurfaces.end() && it->texture) {
        // The surface's own size: never more than its file holds, whatever the window's is now.
        CoherentUI::readFromSharedMemory(handle, (unsigned long)it->width * it->height * 4ul, it->texture);
        if (it->texture.get() != mUITexture.get()) showSurface(*it);
    }
    setPageProjection();
}

void LauncherGUI::setPageProjection() {
    // Over the window, with the picture's top left at the window's: a picture of another size
    // than the window's (the last one, until the page's frame of the new size arrives) keeps
    // its own size, never scaled.
    if (tesk::ren::Renderer* r = renderer(); r && mUIViewport)
        mUIViewport->setProjectionMatrix(qo::Mat4x4f::orthographic(r->getClipSpaceConvention(), 0.0f, float(mWidth),
                                                                   float(mShownHeight - mHeight), float(mShownHeight),
                                                                   -1.0f, 1.0f));
}

void LauncherGUI::DestroySurface(Coherent::UI::CoherentHandle handle, bool) {
    CoherentUI::destroySharedMemory(handle);
    // Its texture stays while it is shown.
    std::erase_if(mSurfaces, [&](const Surface& s) {
        return s.handle.Name == handle.Name && s.handle.Descriptor == handle.Descriptor;
    });
}

void LauncherGUI::OnError(const Coherent::UI::SystemError& error) { QO_LOG_ERROR << (error.Error ? error.Error : ""); }

// The library has logged the view's error at its severity before it tells us; a second line
// would only repeat it.
void LauncherGUI::OnError(const Coherent::UI::ViewError&) {}
