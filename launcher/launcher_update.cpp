// LauncherGUI: preparing a stream (folders, update context, sanity test) and the game update.
//
// What the launcher remembers of a stream between runs lives in the user data folder's
// "streams/.state": "<stream>.build" names the build the stored manifest was fetched for, and
// "<stream>.installed" the build whose update ended with a clean final check. A stored manifest
// is used only for its own build, and the full file check is skipped only for an installed build.
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "game/platform.h"
#include "launcher/launcher_gui.h"
#include "launcher/private_files.h"
#include "net/http.h"
#include "qo/taskqueue.h"
#include "qo/log.h"
#include "qo/pathutil.h"
#include "qo/special_dir.h"
#include "qo/strutil.h"
#include "tesk/osutil.h"
#include "update/apply.h"
#include "update/check.h"
#include "update/manifest.h"
#include "update/manifest_download.h"
#include "update/platform.h"
#include "update/progress.h"
#include "update/sanity_test.h"
#include "update/unpack.h"
#include "update/update_context.h"

namespace {

std::string readSmallFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string();
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Owner-only, in an owner-only folder, like everything the launcher keeps.
void writeSmallFile(const std::string& path, const std::string& text) {
    if (!launcher::makePrivateFolder(qo::path::parent(path).str()) || !launcher::writePrivateFile(path, text))
        QO_LOG_ERROR << "Could not write " << path;
}

} // namespace

bool LauncherGUI::isSafeSegment(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
    for (unsigned char c : name) {
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

std::string LauncherGUI::streamStateFile(const std::string& streamName, const char* kind) const {
    const std::string state = qo::path::join(qo::path::join(qo::getUserDataDir(mConfig.company, mConfig.product), "streams"), ".state");
    return qo::path::join(state, streamName + kind);
}

std::shared_ptr<update::UpdateProgress> LauncherGUI::installStep(const char* message) {
    installProgress(message);
    std::lock_guard<std::mutex> lock(mProgressMutex);
    return mProgress;
}

bool LauncherGUI::initContext(const std::string& streamName) {
    auto it = mStreams.find(streamName);
    if (it == mStreams.end()) {
        QO_LOG_ERROR << "Could not find stream named " << streamName;
        return false;
    }
    const StreamInfo& stream = it->second;
    const std::string baseUrl = cmdline_downloadUrl.isSet ? cmdline_downloadUrl.value.str() : stream.DownloadUrl;
    const std::string gameDir = getStreamGameDir(streamName);
    tesk::osutil::mkdirAndParents(gameDir);
    const std::string cacheDir =
        cmdline_tmp.isSet ? qo::path::makeAbsolute(cmdline_tmp.value)
                          : qo::path::join(qo::path::join(qo::getUserDataDir(mConfig.company, mConfig.product), "streams"), "_cache");
    tesk::osutil::mkdirAndParents(cacheDir);
    mContext = update::createUpdateContext(httpLoader(), gameDir, cacheDir, baseUrl);
    std::shared_ptr<update::UpdateProgress> record = installStep("Sanity test");
    update::sanityTest(mContext, record);
    if (record->errors.load() != 0) {
        platform()->getUIThreadTaskQueue()->enqueue([this] {
            if (!mView) return;
            if (Coherent::UI::Binder* writer = Coherent::UI::GetScriptEventWriter(mView->GetId())) {
                writer->BeginEvent("sanityTestFailed", 0);
                writer->EndEvent();
            }
        });
    }
    setProgress(nullptr);
    mContext->setDownloadAuthSuffix(stream.AuthSuffix);
    mContext->setDownloadPath(stream.TitleFolder + "/hashed");
    return true;
}

// The names that become paths must each be one plain segment.
bool LauncherGUI::checkStreamNames(Operation& op, const std::string& streamName) {
    auto it = mStreams.find(streamName);
    const bool ok = isSafeSegment(streamName) &&
                    (it == mStreams.end() || (isSafeSegment(it->second.ManifestName) && isSafeSegment(it->second.TitleFolder)));
    if (!ok) {
        QO_LOG_ERROR << "Refusing a stream whose name, manifest name or title folder is not a plain name";
        publish(op, false, jMsg("Invalid stream information for " + streamName));
    }
    return ok;
}

bool LauncherGUI::continueUpdate(Operation& op) {
    std::shared_ptr<update::UpdateProgress> record;
    {
        std::lock_guard<std::mutex> lock(mProgressMutex);
        record = mProgress;
    }
    if (!record) return true;
    if (record->cancelled.load()) {
        QO_LOG_INFO << "Update canceled";
        publish(op, false, jMsg("canceled"));
        return false;
    }
    const auto errors = record->errors.load();
    if (errors == 0) return true;
    QO_LOG_INFO << errors << " errors detected";
    publish(op, false, jMsg(record->error.empty() ? std::string("error") : record->error));
    return false;
}

void LauncherGUI::checkManifestWorker(Operation& op, const std::string& streamName, const std::string& minimalBuildId) {
    if (!checkStreamNames(op, streamName)) return;
    if (!initContext(streamName)) {
        QO_LOG_ERROR << "Unable to find requested stream '" << streamName << "'";
        return publish(op, false, jMsg("Unable to find stream " + streamName));
    }
    std::shared_ptr<update::UpdateContext> context = mContext;
    installStep("Checking for updates ...");
    const StreamInfo stream = mStreams.at(streamName);
    if (update::anyProcessesRunningInPath(context->gameDir())) {
        QO_LOG_ERROR << "Found running process, aborting.";
        return publish(op, false, jMsg(qo::stringprintf("Please shut down all instances of %s and try again",
                                                        mConfig.product.c_str())));
    }
    if (!continueUpdate(op)) return;

    const std::string buildFile = streamStateFile(streamName, ".build");
    const std::string installedFile = streamStateFile(streamName, ".installed");
    context->setManifest(nullptr);
    const std::string manifestPath = qo::path::join(context->gameDir(), stream.ManifestName);
    context->setManifestOnDisk(manifestPath);
    bool fullCheck = true;
    if (!tesk::osutil::fileExists(manifestPath)) {
        QO_LOG_WARN << "No manifest at " << manifestPath;
    } else if (readSmallFile(buildFile) != stream.BuildId) {
        QO_LOG_WARN << "The manifest at " << manifestPath << " was stored for another build; fetching it again";
    } else {
        try {
            context->setManifest(update::Manifest::fromZippedFile(manifestPath));
            if (stream.BuildId != minimalBuildId) {
                QO_LOG_WARN << "Manifest found, but stream (" << stream.BuildId << ") does not match minimal build ("
                            << minimalBuildId << ")";
            } else {
                fullCheck = readSmallFile(installedFile) != stream.BuildId;
            }
        } catch (const std::runtime_error&) {
            QO_LOG_INFO << "Failed to read manifest on disk at: " << manifestPath;
            context->setManifest(nullptr);
        }
    }
    if (!continueUpdate(op)) return;

    if (!context->manifest()) {
        std::shared_ptr<update::UpdateProgress> record = installStep("Fetching manifest");
        // Whatever was installed, the build to compare against is about to change.
        tesk::osutil::deleteFile(installedFile);
        update::downloadManifest(context, record, qo::stringprintf("%s/%s", stream.TitleFolder.c_str(), stream.ManifestName.c_str()));
        if (!continueUpdate(op)) return;
        if (!context->manifest()) return publish(op, false, jMsg("canceled"));
        writeSmallFile(buildFile, stream.BuildId);
    }

    std::vector<update::ManifestBundle> bundles;
    std::shared_ptr<update::UpdateProgress> record = installStep("Checking manifest");
    if (fullCheck) update::check(context, record, bundles);
    if (!continueUpdate(op)) return;
    if (bundles.empty()) {
        if (fullCheck) {
            QO_LOG_INFO << "No files need updating!";
            writeSmallFile(installedFile, stream.BuildId);
        } else {
            QO_LOG_INFO << "Skipped full manifest check due to minimal check build id match \"" << minimalBuildId
                        << "\"; assuming files are up-to-date.";
        }
        return publish(op, true, "manifestCheckSuccess");
    }
    QO_LOG_INFO << "Need to update " << bundles.size() << " / " << context->manifest()->bundles.size() << " bundles.";
    // From here on the folder is in between builds until the final check passes.
    tesk::osutil::deleteFile(installedFile);

    record = installStep(("Downloading update " + context->manifest()->version).c_str());
    std::shared_ptr<update::DownloadProgressAggregator> aggregator;
    {
        std::lock_guard<std::mutex> lock(mProgressMutex);
        aggregator = mAggregator;
    }
    update::downloadManifestEntries(context, record, aggregator, bundles);
    if (!continueUpdate(op)) return;
    record = installStep("Decompressing update");
    update::unpackManifestBundles(context, record, bundles);
    if (!continueUpdate(op)) return;
    record = installStep("Updating game files");
    update::updateGameFiles(context, record, bundles);
    if (!continueUpdate(op)) return;
    bundles.clear();
    update::check(context, record, bundles);
    if (!continueUpdate(op)) return;
    if (bundles.empty()) {
        QO_LOG_INFO << "All files up to date!";
        writeSmallFile(installedFile, stream.BuildId);
        return publish(op, true, "updateComplete");
    }
    QO_LOG_ERROR << "Error applying update.";
    publish(op, false, jMsg("Unknown Error. Run Verify again."));
}

void LauncherGUI::launchWorker(Operation& op, const std::string& streamName, const std::string& extraArgs) {
    if (!checkStreamNames(op, streamName)) return;
    if (!initContext(streamName)) {
        QO_LOG_ERROR << "Unable to find requested stream '" << streamName << "'";
        return publish(op, false, jMsg("Unable to find stream " + streamName));
    }
    const std::string executable = mContext->getSystemGamePath(qo::stringprintf("/%s", mConfig.executable_osx.c_str()));
    QO_LOG_INFO << "Launch: " << executable;
    std::vector<std::string> args;
    if (cmdline_devmode.isSet) args.push_back("--vornnetdev");
    const std::string ticket = sessionTicket();
    if (!ticket.empty()) args.push_back("--ticket=" + ticket);
    if (!extraArgs.empty()) {
        for (auto& a : qo::cmd_line::parseCmdLine(extraArgs)) args.push_back(a);
    }
    startGame(op, executable, args);
}
