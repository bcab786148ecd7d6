// LauncherGUI: preparing a stream (folders, update context, sanity test) and the game update.
//
// What the launcher remembers of a stream between runs lives in the user data folder's
// "streams/.state": "<stream>.build" names the build the stored manifest was fetched for, and
// "<stream>.installed" the build whose update ended with a clean final check, until the apply of
// another one begins (a failure before leaves that build installed as it was). A stored manifest
// is used only for its own build, and the full file check is skipped only for an installed build.
//
// "<stream>.apply" is the apply record: it exists from the moment the stored manifest is about
// to be replaced, or an apply begins, until the sweep of the files the earlier builds listed and
// the new one does not has finished. It holds those earlier names, which the game folder's own
// manifest file no longer can. A run that finds it does a full check and completes the sweep
// before it reports success, also when the check finds nothing to do.
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "game/platform.h"
#include "launcher/launcher_gui.h"
#include "launcher/private_files.h"
#include "net/http.h"
#include "qo/taskqueue.h"
#include "qo/die.h"
#include "qo/log.h"
#include "qo/pathutil.h"
#include "qo/printutil.h"
#include "qo/special_dir.h"
#include "qo/strutil.h"
#include "tesk/osutil.h"
#include "update/apply.h"
#include "update/check.h"
#include "update/game_folder_lock.h"
#include "update/manifest.h"
#include "update/manifest_download.h"
#include "update/platform.h"
#include "update/progress.h"
#include "update/sanity_test.h"
#include "update/storage_log.h"
#include "update/support.h"
#include "update/unpack.h"
#include "update/update_context.h"

namespace {

std::string readSmallFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string();
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Owner-only, in an owner-only folder, like everything the launcher keeps; written beside the
// file and renamed over it, so a kill leaves the old text or the new one.
void writeSmallFile(const std::string& path, const std::string& text) {
    const std::string temp = path + ".part";
    if (!launcher::makePrivateFolder(qo::path::parent(path).str()) || !launcher::writePrivateFile(temp, text)
        || !tesk::osutil::renameFile(temp, path)) {
        QO_LOG_ERROR << "Could not write " << path;
        tesk::osutil::deleteFile(temp);
    }
}

struct ApplyRecord {
    bool present = false;
    std::string build;                // the build whose apply began; "" before one did
    std::vector<std::string> listed;  // names of the earlier complete manifests
};

ApplyRecord readApplyRecord(const std::string& path) {
    ApplyRecord record;
    if (!tesk::osutil::fileExists(path)) return record;
    record.present = true;
    try {
        std::istringstream in(readSmallFile(path));
        const qo::Json json = qo::Json::readFrom(in);
        record.build = json.get("build").asString();
        const qo::Json names = json.get("listed");
        for (size_t i = 0; i < names.arrayLength(); ++i) record.listed.push_back(names.get(i).asString());
    } catch (const std::runtime_error& e) {
        // Still a pending apply: the check and the part-file sweep run, the old names are lost.
        QO_LOG_WARN << "Unreadable apply record " << path << ": " << e.what();
    }
    return record;
}

void writeApplyRecord(const std::string& path, ApplyRecord& record) {
    record.present = true;
    qo::Json json = qo::Json::makeObject();
    json.set("build", qo::Json::makeString(record.build));
    qo::Json names = qo::Json::makeArray();
    for (const std::string& name : record.listed) names.push_back(qo::Json::makeString(name));
    json.set("listed", names);
    std::ostringstream out;
    json.writeTo(out);
    writeSmallFile(path, out.str());
}

// Adds the names of the stored manifest (when it is complete) to the record.
void rememberStoredManifest(const std::string& manifestPath, size_t limit, ApplyRecord& record) {
    std::shared_ptr<update::Manifest> stored;
    try {
        stored = update::Manifest::fromZippedFile(manifestPath, limit);
    } catch (const std::runtime_error&) {
        return;
    }
    if (!stored || !stored->complete) return;
    std::set<std::string> names(record.listed.begin(), record.listed.end());
    for (std::string& name : update::listedNames(*stored)) names.insert(std::move(name));
    record.listed.assign(names.begin(), names.end());
}

// The end of a run whose full check found the folder in line: the sweep an interrupted run left
// (only our part files when it left none), then the cache. A stale file that cannot be removed
// is logged and keeps the record, so the next run tries again; like every failed stale-file
// deletion it does not fail the update.
void finishUpdate(update::UpdateContext& context, ApplyRecord& pending, const std::string& applyFile) {
    if (pending.present) QO_LOG_INFO << "Removing what the earlier builds listed and this one does not";
    if (update::sweepStaleFiles(context, pending.listed) && pending.present) {
        tesk::osutil::deleteFile(applyFile);
        pending = ApplyRecord();
    }
    update::clearCache(context);
}

// What the update that runs on this thread knows beyond its steps: its game folder lock, let
// go right before the result is published, so that whoever the result reaches finds the folder
// free (and without the lock file), and by the worker's end too, whatever way it ends; whether the
// installed build is no longer whole (a check of it found files it did not mend, or an apply
// began: a failure from then on leaves it so); and why the set-up found a folder it may not
// write, the cause the page's banner tells.
struct UpdateRun {
    update::GameFolderLock lock;
    bool outOfLine = false;
    std::string storageMessage;
    // What the player asked for, as the page names it: "The install", "The update" or "The check".
    const char* what = "The update";
    // While the bundles download: what of them the cache holds is kept for the next run.
    std::shared_ptr<update::UpdateContext> context;
    const std::vector<update::ManifestBundle>* downloading = nullptr;
};
thread_local UpdateRun* tRun = nullptr;

struct HeldUpdateRun {
    UpdateRun run;
    HeldUpdateRun() { tRun = &run; }
    ~HeldUpdateRun() { tRun = nullptr; }
    HeldUpdateRun(const HeldUpdateRun&) = delete;
    HeldUpdateRun& operator=(const HeldUpdateRun&) = delete;
};

void releaseFolderLock() {
    if (tRun) tRun->lock.unlock();
}

// A failure's reply; one that leaves the installed build damaged says so, for the page to offer
// the repair rather than the game. Before that, a failed or cancelled update leaves the installed
// build as it was.
// A failure during the download also tells what of the bundles is kept ("Kept": "44 MB of
// 127 MB"), so that the player knows the next try goes on from there.
std::string failureReply(const std::string& json) {
    if (!tRun) return json;
    uint64_t held = 0, total = 0;
    if (tRun->downloading && !tRun->outOfLine) {
        for (const update::ManifestBundle& b : *tRun->downloading) {
            total += b.size;
            held += update::detail::keptBundleBytes(*tRun->context, b);
        }
    }
    if (!tRun->outOfLine && held == 0) return json;
    try {
        std::istringstream in(json);
        qo::Json reply = qo::Json::readFrom(in);
        if (tRun->outOfLine) reply.set("NeedsRepair", qo::Json::makeBoolean(true));
        if (held > 0) {
            std::ostringstream kept;
            kept << qo::Bytes(held) << " of " << qo::Bytes(total);
            reply.set("Kept", qo::Json::makeString(kept.str()));
        }
        return reply.asString();
    } catch (const std::runtime_error&) {
        return json;
    }
}

// Why nothing can be written in the folder: the errno of writing a file in it or, when it is
// missing, in the nearest folder above it that exists (where making it failed), named in
// `where`; 0 when a file can be written there now.
int writeRefusal(const std::string& folder, std::string& where) {
    where = folder;
    struct stat st {};
    while (::stat(where.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        const std::string parent = qo::path::parent(where).str();
        if (parent.empty() || parent == where) break;
        where = parent;
    }
    return launcher::writeProbe(where);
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
    // The streams share the cache folder: what another stream's stored manifest names may be a
    // part that stream goes on from.
    std::vector<std::string> others;
    for (const auto& [name, info] : mStreams)
        if (name != streamName && isSafeSegment(name) && isSafeSegment(info.ManifestName))
            others.push_back(qo::path::join(getStreamGameDir(name), info.ManifestName));
    mContext->setOtherStreamManifests(std::move(others));
    // The player's sentences name the folders the player knows: the game folder, and the data
    // folder rather than the cache inside it.
    mContext->setShownFolders("the game folder " + gameDir,
                              cmdline_tmp.isSet ? std::string()
                                                : "the data folder " + qo::getUserDataDir(mConfig.company, mConfig.product));
    // The manifest vouches for every file: it must not arrive unauthenticated, except where a
    // developer asks for it.
    mContext->setAllowPlainHttp(cmdline_devmode.isSet);
    if (cmdline_devmode.isSet && !update::isAllowedTransport(baseUrl, false))
        QO_LOG_WARN << "Developer mode: downloading from " << net::redactUrl(baseUrl)
                    << " without HTTPS; the files arrive unauthenticated";
    std::shared_ptr<update::UpdateProgress> record = installStep("Sanity test");
    update::sanityTest(mContext, record);
    if (record->errors.load() != 0) {
        // The cache folder is tested first, as the sanity test does. The banner and the reply of
        // the step that fails there tell it in the same sentence.
        std::string where, message;
        for (const std::string& folder : {cacheDir, gameDir}) {
            if (const int error = writeRefusal(folder, where)) {
                QO_LOG_ERROR << "Cannot write in " << where << ": " << std::strerror(error);
                update::detail::StorageNote refusal(
                    *mContext, folder == cacheDir ? update::detail::StorageNote::Cache : update::detail::StorageNote::Game,
                    "folders");
                refusal.failedUncounted(error, where);
                message = refusal.message(0);
                break;
            }
        }
        if (tRun) tRun->storageMessage = message;
        raiseSanityTestFailed(message);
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
    std::shared_ptr<update::DownloadProgressAggregator> downloads;
    {
        std::lock_guard<std::mutex> lock(mProgressMutex);
        record = mProgress;
        downloads = mAggregator;
    }
    if (!record) return true;
    if (record->cancelled.load()) {
        QO_LOG_INFO << (tRun ? tRun->what : "The update") << " was cancelled";
        releaseFolderLock();
        publish(op, false, failureReply(jMsg("canceled")));
        return false;
    }
    const auto errors = record->errors.load();
    if (errors == 0) return true;
    QO_LOG_INFO << errors << " errors detected";
    const std::string error = record->error.empty() ? std::string("error") : record->error;
    // A step that knows better than its summary why it failed (a full disk, a folder it may not
    // write, damaged downloads) tells the player; its summary stays in the log.
    releaseFolderLock();
    if (!record->playerMessage.empty()) {
        QO_LOG_INFO << error;
        publish(op, false, failureReply(jMsg(record->playerMessage)));
        return false;
    }
    // The set-up found a folder it may not write: most likely why this step failed, and what
    // the page's banner tells already.
    if (tRun && !tRun->storageMessage.empty()) {
        QO_LOG_INFO << error;
        publish(op, false, failureReply(jMsg(tRun->storageMessage)));
        return false;
    }
    // A step that failed for want of the download server says so in the player's words; the
    // step has returned, so its downloads have ended.
    update::FailureKind kind = record->failure.load();
    if (kind == update::FailureKind::None && downloads) kind = downloads->failure();
    const std::string failed = transferFailure(kind, error, tRun ? tRun->what : "The update", Peer::DownloadHost);
    publish(op, false, failureReply(failed.empty() ? jMsg(error) : failed));
    return false;
}

void LauncherGUI::checkManifestWorker(Operation& op, const std::string& streamName, const std::string& minimalBuildId) {
    if (!checkStreamNames(op, streamName)) return;
    // Held until the worker ends, from before the set-up's first write to the game folder: two
    // launchers with their own data folders may still share it ("-d").
    HeldUpdateRun held;
    auto finish = [&](bool success, const std::string& text) {
        releaseFolderLock();
        publish(op, success, success ? text : failureReply(text));
    };
    if (mStreams.count(streamName)) {
        const std::string gameDir = getStreamGameDir(streamName);
        tesk::osutil::mkdirAndParents(gameDir);
        switch (held.run.lock.tryLock(gameDir)) {
        case update::GameFolderLock::Result::Locked: break;
        case update::GameFolderLock::Result::Busy:
            QO_LOG_ERROR << "The game folder " << gameDir << " is locked by another update";
            return finish(false, jMsg("Another launcher is updating this game folder"));
        case update::GameFolderLock::Result::Unavailable:
            // A folder that may not be written, or a file system without locks: nobody can lock it,
            // so the update goes on unlocked; the steps say what fails.
            QO_LOG_WARN << "Unable to lock the game folder " << gameDir << ": " << std::strerror(held.run.lock.error())
                        << "; updating it without the lock";
            break;
        }
    }
    if (!initContext(streamName)) {
        QO_LOG_ERROR << "Unable to find requested stream '" << streamName << "'";
        return finish(false, jMsg("Unable to find stream " + streamName));
    }
    std::shared_ptr<update::UpdateContext> context = mContext;
    installStep("Checking for updates ...");
    const StreamInfo stream = mStreams.at(streamName);
    if (update::anyProcessesRunningInPath(context->gameDir())) {
        QO_LOG_ERROR << "Found running process, aborting.";
        return finish(false, jMsg(qo::stringprintf("Please shut down all instances of %s and try again",
                                                        mConfig.product.c_str())));
    }
    if (!continueUpdate(op)) return;

    const std::string buildFile = streamStateFile(streamName, ".build");
    const std::string installedFile = streamStateFile(streamName, ".installed");
    const std::string applyFile = streamStateFile(streamName, ".apply");
    ApplyRecord pending = readApplyRecord(applyFile);
    // Read before this run changes it: what the check below compares against.
    const std::string installedBuild = readSmallFile(installedFile);
    held.run.what = installedBuild.empty() ? "The install" : installedBuild == stream.BuildId ? "The check" : "The update";
    // An apply that began and did not finish left the files of no build whole.
    if (!pending.build.empty()) held.run.outOfLine = true;
    if (pending.present)
        QO_LOG_INFO << "An earlier update" << (pending.build.empty() ? "" : " to build " + pending.build)
                    << " did not finish; checking every file";
    context->setManifest(nullptr);
    const std::string manifestPath = qo::path::join(context->gameDir(), stream.ManifestName);
    context->setManifestOnDisk(manifestPath);
    // Each of these is a normal state (nothing installed yet, a new build, an install that was
    // cancelled or a Verify) that the full check deals with: information, not a warning.
    bool fullCheck = true;
    if (!tesk::osutil::fileExists(manifestPath)) {
        QO_LOG_INFO << "No manifest at " << manifestPath;
    } else if (readSmallFile(buildFile) != stream.BuildId) {
        QO_LOG_INFO << "The manifest at " << manifestPath << " was stored for another build; fetching it again";
    } else {
        try {
            context->setManifest(update::Manifest::fromZippedFile(manifestPath, context->manifestLimit()));
            if (stream.BuildId != minimalBuildId) {
                // The page names no build when it knows of none installed (until the first
                // install completes) and for a Verify.
                if (minimalBuildId.empty())
                    QO_LOG_INFO << "No installed build given for stream " << streamName
                                << "; checking every file against build " << stream.BuildId;
                else
                    QO_LOG_INFO << "Manifest found, but stream (" << stream.BuildId << ") does not match minimal build ("
                                << minimalBuildId << ")";
            } else {
                fullCheck = pending.present || installedBuild != stream.BuildId;
            }
        } catch (const std::runtime_error&) {
            QO_LOG_INFO << "Failed to read manifest on disk at: " << manifestPath;
            context->setManifest(nullptr);
        }
    }
    if (!continueUpdate(op)) return;

    if (!context->manifest()) {
        std::shared_ptr<update::UpdateProgress> record = installStep("Fetching manifest");
        // The build to compare against is about to change, and the stored manifest with it: its
        // names are kept for the sweep first. The installed build's files stay as they are.
        const size_t before = pending.listed.size();
        rememberStoredManifest(manifestPath, context->manifestLimit(), pending);
        if (!pending.present || pending.listed.size() != before) writeApplyRecord(applyFile, pending);
        update::downloadManifest(context, record, qo::stringprintf("%s/%s", stream.TitleFolder.c_str(), stream.ManifestName.c_str()));
        if (!continueUpdate(op)) return;
        if (!context->manifest()) return finish(false, jMsg("canceled"));
        writeSmallFile(buildFile, stream.BuildId);
    }

    std::vector<update::ManifestBundle> bundles;
    std::shared_ptr<update::UpdateProgress> record = installStep("Checking manifest");
    if (fullCheck) update::check(context, record, bundles);
    if (!continueUpdate(op)) return;
    if (bundles.empty()) {
        if (fullCheck) {
            QO_LOG_INFO << "No files need updating!";
            // A run killed after its last file was replaced leaves the sweep to this one.
            finishUpdate(*context, pending, applyFile);
            writeSmallFile(installedFile, stream.BuildId);
        } else {
            QO_LOG_INFO << "Skipped full manifest check due to minimal check build id match \"" << minimalBuildId
                        << "\"; assuming files are up-to-date.";
        }
        return finish(true, "manifestCheckSuccess");
    }
    // Files of the installed build itself that are missing or damaged: a repair, not an update.
    const bool repair = !installedBuild.empty() && installedBuild == stream.BuildId;
    if (repair) held.run.outOfLine = true;
    QO_LOG_INFO << "Need to update " << bundles.size() << " / " << context->manifest()->bundles.size() << " bundles.";

    record = installStep(repair ? "Repairing files" : ("Downloading update " + context->manifest()->version).c_str());
    held.run.context = context;
    held.run.downloading = &bundles;
    std::shared_ptr<update::DownloadProgressAggregator> aggregator;
    {
        std::lock_guard<std::mutex> lock(mProgressMutex);
        aggregator = mAggregator;
    }
    update::downloadManifestEntries(context, record, aggregator, bundles);
    if (!continueUpdate(op)) return;
    held.run.downloading = nullptr;
    record = installStep(repair ? "Repairing files" : "Decompressing update");
    update::unpackManifestBundles(context, record, bundles);
    if (!continueUpdate(op)) return;
    record = installStep(repair ? "Repairing files" : "Updating game files");
    // Until here the game folder holds the installed build whole; from here on it is in between
    // builds until the final check passes.
    held.run.outOfLine = true;
    tesk::osutil::deleteFile(installedFile);
    pending.build = stream.BuildId;
    writeApplyRecord(applyFile, pending);
    update::updateGameFiles(context, record, bundles, pending.listed);
    if (!continueUpdate(op)) return;
    bundles.clear();
    update::check(context, record, bundles);
    if (!continueUpdate(op)) return;
    if (bundles.empty()) {
        QO_LOG_INFO << "All files up to date!";
        // The apply's sweep has run; the record goes once nothing stale is left.
        finishUpdate(*context, pending, applyFile);
        writeSmallFile(installedFile, stream.BuildId);
        return finish(true, "updateComplete");
    }
    QO_LOG_ERROR << "Error applying update.";
    finish(false, jMsg("Unknown Error. Run Verify again."));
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
