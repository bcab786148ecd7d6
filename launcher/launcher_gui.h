// The launcher's game object: it shows the HTML page through the user-interface adapter, binds
// the page's 17 functions, runs the long operations on worker threads one at a time and reports
// their progress and results to the page once per frame.
//
// Threads: the constructor and destructor run on the main thread; setup, update, dispatch, the
// library's callbacks and every bound function run under the platform's context lock. Workers
// never take that lock: they hand their progress and results over through mProgressMutex and
// mResultMutex (taken in that order when both are held). The HTTP pump thread advances every
// transfer.
//
// Does not: draw anything of its own (the page's frames are the window's content), keep
// preferences, or store the session ticket anywhere but in memory.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coherentui.h"
#include "game/game.h"
#include "launcher/launcher_config.h"
#include "launcher/private_files.h"
#include "qo/counted.h"
#include "qo/json.h"
#include "qo/logsink.h"
#include "qo/stringrange.h"

class CoherentUI;

namespace net {
class CurlHttpLoader;
}
namespace tesk {
class Texture;
namespace ren {
class SceneViewport;
}
} // namespace tesk
namespace update {
class UpdateContext;
struct UpdateProgress;
struct DownloadProgress;
class DownloadProgressAggregator;
enum class FailureKind : uint8_t;
} // namespace update

class LauncherGUI : public tesk::Game, public Coherent::UI::EventListener, public Coherent::UI::ViewListener {
public:
    // One stream as the stream list gives it.
    struct StreamInfo {
        int16_t TitleId = 0;
        std::string StreamName;
        std::string BuildId;
        std::string Description;
        std::string DownloadUrl;
        std::string ManifestName;
        std::string AuthSuffix;
        std::string TitleFolder;
    };

    // Opens the log file, reads config.json, writes the CA file, creates the HTTP loader and
    // starts its pump thread. A missing config.json or cacert.pem stops the program.
    explicit LauncherGUI(tesk::Platform* platform);
    // Cancels a running operation and waits for its worker, then stops the pump.
    ~LauncherGUI() override;

    // [SECTION] Frame, input and surfaces
    void dispatch(const tesk::UIEvent& event) override;
    void setup() override;
    void update(float dt) override;
    // Whether the window shows anything new since the frame last asked: a page frame, a new
    // surface or a new size.
    bool frameChanged() override;

    // [SECTION] User-interface library callbacks
    void SystemReady() override;
    void OnError(const Coherent::UI::SystemError& error) override;
    void OnError(const Coherent::UI::ViewError& error) override;
    void OnViewCreated(Coherent::UI::View* view) override;
    void OnDraw(Coherent::UI::CoherentHandle handle, bool, int, int) override;
    void OnReadyForBindings(int frame, const wchar_t* url, bool mainFrame) override;
    void CreateSurface(bool, unsigned width, unsigned height, Coherent::UI::SurfaceResponse* response) override;
    void DestroySurface(Coherent::UI::CoherentHandle handle, bool) override;

    // [SECTION] Page functions
    // The asynchronous ones answer with the operation number as text ("1" for the run's first),
    // or "" when another operation runs or a required text is empty; the outcome follows as one
    // "async_result" event.
    std::string vornNetLogin(std::string user, std::string password);
    std::string vornNetLoginWithTicket(std::string user, std::string ticket);
    std::string vornNetLogout();
    std::string asyncStub(bool forceError);
    std::string checkManifest(std::string stream, std::string minimalBuildId);
    void asyncCancel();
    std::string launch(std::string stream, std::string extraArgs);
    bool checkOfflineAvailable();
    std::string launchOffline(std::string extraArgs);
    std::string getAccountInfo(std::string email);
    std::string checkLauncher();
    std::string listStreams();
    void viewLog();
    void viewProfile();
    void activateKey();
    void appExit();
    std::string makeStreamNewsUrl(std::string stream);
    // Every bound call first: the page's scripts run and listen from then on.
    void notePageCall() { mPageCalled = true; }

    // [SECTION] Operations
    // Installs the record (owned from now on; null allowed) with a fresh download aggregator.
    void setProgress(update::UpdateProgress* record);
    // {"Message": text} as compact JSON.
    static std::string jMsg(qo::StringRange text);
    // {"ErrorCode": -1, "Message": text}, with "Reason": reason when one is given, as compact JSON.
    static std::string jError(qo::StringRange text, const char* reason = "");
    // Who a failed transfer went to, for the sentence the player reads.
    enum class Peer { Service, DownloadHost };
    // A transfer that failed for a reason the player is told in a sentence of ours (it could not
    // reach the peer, the peer failed, the connection was not trusted, it timed out): that sentence
    // as jError with the reason; the detail goes to the log as what + " failed: " + detail. ""
    // for a failure without such a reason (the peer's own refusal speaks for itself). Without its
    // CA file, which could not be written, no connection is trusted: the player then reads the
    // data folder's sentence, with the reason "storage".
    std::string transferFailure(update::FailureKind kind, const std::string& detail, const char* what, Peer peer) const;
    std::string transferFailure(const update::DownloadProgress& download, const char* what, Peer peer) const;
    // That sentence (as jError) for a failure of that kind while the CA file is missing, with the
    // detail logged as what + " failed without the CA file ..."; "" for any other failure.
    std::string caFileFailure(update::FailureKind kind, const std::string& detail, const char* what) const;
    // The progress object of "asyncProgress" for a record and the aggregator's latest sample.
    static qo::Json progressJson(const update::UpdateProgress& record, const update::DownloadProgressAggregator* downloads);

    // [SECTION] Files and folders
    static const std::vector<char>& getEmbeddedResource(qo::StringRange name);
    std::string getStreamGameDir(const std::string& streamName) const;
    std::string getOfflineExe() const;
    std::string getOfflineVersionFile() const;

    const std::string& logPath() const { return mLogPath; }
    const std::string& caPath() const { return mCaPath; }
    const std::string& hostDir() const { return mHostDir; }
    const std::string& serviceUrl() const { return mServiceUrl; }
    const std::string& updateCheckUrl() const { return mUpdateCheckUrl; }
    const LauncherConfig& config() const { return mConfig; }
    const qo::Json& engineParams() const { return mEngineParams; }
    Coherent::UI::View* view() const { return mView; }
    // The texture that receives the page's frames; null before the first surface.
    tesk::Texture* uiTexture() const { return mUITexture.get(); }
    int width() const { return mWidth; }
    int height() const { return mHeight; }
    bool busy() const { return mBusy.load(); }
    std::string sessionTicket() const;
    // The stream table of the last stream list (read it only while no operation runs).
    const std::map<std::string, StreamInfo>& streams() const { return mStreams; }

    // Where the self-update looks and mounts; an empty field takes its default (the setup host by
    // "--devmode"/"--beta", the image tool beside the program, a per-user mount folder).
    struct SelfUpdateSettings {
        std::string setupUrl;
        std::string imageTool;
        std::string mountPoint;
    };
    void setSelfUpdateSettings(SelfUpdateSettings settings) { mSelfUpdate = std::move(settings); }
    // A transfer that receives nothing for this many seconds fails (60 unless changed); for the
    // transfers started afterwards.
    void setStallTimeout(int seconds);
    SelfUpdateSettings selfUpdateSettings() const;
    std::string getLauncherFileS3Url(const std::string& fileName) const;
    bool checkLauncherChecksumMatches(const std::string& latest);
    static const char* const kBoundFunctions[17];

protected:
    // One operation from claim to publication.
    struct Operation {
        std::string id;
        bool published = false;
    };
    using Worker = std::function<void(Operation&)>;

    // Claims the busy flag; false when an operation runs.
    bool claim();
    // After a successful claim: numbers the operation and starts its worker. The worker must
    // publish; an exception it throws, or an end without a result, becomes its error result.
    // A worker that cannot be started releases the flag and gives "".
    std::string startOperation(Worker worker);
    // Tells a running worker to stop (its progress record is cancelled) and waits for it; from
    // then on new records start cancelled. The destructor calls it; a subclass whose workers use
    // its own members calls it in its own destructor. Idempotent.
    void stopWorkers();
    // Starts a thread running work; throws std::system_error when no thread can be had.
    virtual void startWorkerThread(std::function<void()> work);
    // Stores the operation's one result for the next frame and releases the busy flag.
    void publish(Operation& op, bool success, const std::string& text);
    // Waits up to the duration; true when the launcher is being destroyed.
    bool sleepUnlessShuttingDown(std::chrono::milliseconds duration);
    // Raises "sanityTestFailed" in the page from the main thread (posted to the platform's
    // main-thread queue); any thread. Dropped when the launcher or its page is gone by then.
    // `text`, when given, is the player's sentence for the cause, the event's argument.
    void raiseSanityTestFailed(const std::string& text = std::string());
    // The result of an operation whose worker comes with a later change.
    void notAvailable(Operation& op, const char* what);
    bool shuttingDown() const { return mShuttingDown.load(); }

    std::shared_ptr<net::CurlHttpLoader> httpLoader() const { return mHttp; }

    // Game start: publishes the outcome, and asks the launcher to quit once the game runs.
    bool startGame(Operation& op, const std::string& executable, const std::vector<std::string>& args);
    void launchOfflineWorker(Operation& op, const std::string& extraArgs);
    // Stream set-up and the game update.
    static bool isSafeSegment(const std::string& name);
    std::string streamStateFile(const std::string& streamName, const char* kind) const;
    std::shared_ptr<update::UpdateProgress> installStep(const char* message);
    bool initContext(const std::string& streamName);
    bool checkStreamNames(Operation& op, const std::string& streamName);
    bool continueUpdate(Operation& op);
    void checkManifestWorker(Operation& op, const std::string& streamName, const std::string& minimalBuildId);
    void launchWorker(Operation& op, const std::string& streamName, const std::string& extraArgs);
    // The self-update worker.
    void checkLauncherWorker(Operation& op);
    // Account and stream-list workers.
    update::UpdateProgress* installProgress(const char* message);
    void setTicket(const std::string& ticket);
    void loginWorker(Operation& op, const std::string& user, const std::string& password);
    void loginWithTicketWorker(Operation& op);
    void accountInfoWorker(Operation& op, const std::string& email);
    void listStreamsWorker(Operation& op);

private:
    // Refuses to go on (throws) while another launcher runs on the same data folder.
    void lockDataFolder();
    void openLogFile();
    // The launcher cannot write its data in the folder (errno value `error`): said once on the
    // terminal, and once to the page when it listens (raiseStorageFailed, on the frame thread).
    // Any thread; does not log.
    void storageFailed(const std::string& folder, int error);
    // The player's sentence for it.
    static std::string storageSentence(const std::string& folder, int error);
    void raiseStorageFailed();
    void writeCaFile();
    void startPump();
    void deliver(float dt);
    void raiseAsyncResult(const std::string& id, bool success, const std::string& text);
    void raiseAsyncProgress(const std::string& json);
    struct OpenFailures;
    // Opens a document or web page for the player off the frame thread (the opener may run as
    // long as what it starts); when it fails, the next frame raises "openFailed" (what, target).
    static void openForPlayer(std::shared_ptr<OpenFailures> failures, const char* what, const std::string& target);
    void raiseOpenFailed(const std::string& what, const std::string& target);
    void setProjections();
    void runWorker(Operation& op, const Worker& worker);
    // The next frameChanged() answers true.
    void noteFrameChanged();

    // First, so that it goes last: the folder is this launcher's until its browser and its log
    // file are gone.
    std::unique_ptr<launcher::FileLock> mDataFolderLock;
    std::string mDataFolderLockError;  // why the lock could not be had, for the log
    std::unique_ptr<CoherentUI> mUI;
    qo::Ref<tesk::ren::SceneViewport> mSceneViewport;
    Coherent::UI::View* mView = nullptr;
    int mWidth = 960;
    int mHeight = 580;
    qo::Ref<tesk::Texture> mUITexture;
    qo::Ref<tesk::ren::SceneViewport> mUIViewport;
    bool mFrameChanged = true;
    bool mPageCalled = false;  // the page has called a bound function: its scripts listen
    std::mutex mStorageMutex;
    std::string mStorageMessage;  // the player's sentence of the first storage failure
    bool mStorageRaised = false;
    std::shared_ptr<update::UpdateContext> mContext;
    mutable std::mutex mSessionMutex;
    std::chrono::system_clock::time_point mNextProgressTime{};
    std::atomic<bool> mBusy{false};
    int64_t mAsyncCounter = 0;
    std::mutex mResultMutex;
    std::string mResultId;
    bool mResultSuccess = false;
    std::string mResultText;
    bool mResultPending = false;
    std::mutex mProgressMutex;
    std::string mSessionTicket;
    std::string mDisplayName;
    std::shared_ptr<update::UpdateProgress> mProgress;
    std::shared_ptr<update::DownloadProgressAggregator> mAggregator;
    std::string mServiceUrl;
    std::string mUpdateCheckUrl;
    LauncherConfig mConfig;
    std::string mHostDir;
    std::string mLogPath;
    std::string mCaPath;
    std::string mCaFailure;  // the player's sentence when the CA file could not be written; set at start
    int mLogFd = -1;  // the open log file
    std::unique_ptr<qo::LogSink> mLogSink;
    std::map<std::string, StreamInfo> mStreams;
    std::shared_ptr<net::CurlHttpLoader> mHttp;
    std::shared_ptr<std::mutex> mHttpMutex;
    qo::Json mEngineParams;
    SelfUpdateSettings mSelfUpdate;
    // Openers that failed, for the next frame; shared with the opener threads, which may outlive
    // the launcher.
    struct OpenFailures {
        std::mutex mutex;
        std::vector<std::pair<std::string, std::string>> failed;  // what, target
    };
    std::shared_ptr<OpenFailures> mOpenFailures = std::make_shared<OpenFailures>();
    // Surfaces not yet given up, each with the texture that receives its frames: their files are
    // removed at destruction, which the library does not report.
    struct Surface {
        Coherent::UI::CoherentHandle handle;
        unsigned width = 0, height = 0;
        qo::Ref<tesk::Texture> texture;
    };
    std::vector<Surface> mSurfaces;
    // The size of the picture the window shows (mUITexture's).
    int mShownWidth = 960;
    int mShownHeight = 580;
    void showSurface(const Surface& surface);
    void setPageProjection();

    // Worker and pump threads: the destructor waits for both, so neither outlives the object.
    std::thread mWorker;
    std::mutex mShutdownMutex;
    std::condition_variable mShutdownSignal;
    std::atomic<bool> mShuttingDown{false};
    std::shared_ptr<std::atomic<bool>> mPumpStop;
    // Work posted to the main thread holds a weak reference: it finds the launcher gone.
    std::shared_ptr<LauncherGUI*> mAlive = std::make_shared<LauncherGUI*>(this);
    std::thread mPump;
};
