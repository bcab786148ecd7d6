// LauncherGUI: the launcher's self-update. The newest launcher's image is fetched from the setup
// host, checked against the size and checksum the update check announced, attached at the mount
// folder by the image tool and the folder opened for the player.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <vector>

#include "launcher/launcher_gui.h"
#include "launcher/private_files.h"
#include "qo/digest.h"
#include "qo/log.h"
#include "qo/pathutil.h"
#include "qo/special_dir.h"
#include "qo/strutil.h"
#include "tesk/osutil.h"
#include "update/download.h"
#include "update/platform.h"
#include "update/progress.h"

namespace {

const char* const kSetupProduction = "https://setup.vornentertainment.com";
const char* const kSetupDevelopment = "https://dev-setup.vornentertainment.com";

// Leading decimal digits, stopping before a digit that would overflow.
uint64_t leadingNumber(const std::string& text) {
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        const uint64_t digit = uint64_t(c - '0');
        if (value > (UINT64_MAX - digit) / 10) break;
        value = value * 10 + digit;
    }
    return value;
}

std::string upToNul(const std::vector<char>& bytes) {
    std::string text(bytes.begin(), bytes.end());
    return text.substr(0, text.find('\0'));
}

std::string lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The update check's reply and the checksum file are a line each: a host that sends more is
// not answering what was asked.
constexpr uint64_t kSmallReplyLimit = 4096;

// Streams the body to `sink`; the transfer is stopped, and fails with a text that says so, as
// soon as more than `limit` bytes have arrived.
void downloadAtMost(const std::shared_ptr<net::HttpLoader>& loader, const std::string& url,
                    update::DownloadProgress& progress, uint64_t limit,
                    const std::function<void(const char*, size_t)>& sink) {
    uint64_t received = 0;
    update::download(loader, url, progress, [&](const char* data, size_t n) {
        received += n;
        if (received > limit)
            throw std::length_error("The reply is larger than " + std::to_string(limit) + " bytes");
        sink(data, n);
    });
}

// Why a transfer failed, for the log: the reply's HTTP status when one came, and the failure's
// text unless it is only the placeholder of a reply without a body.
std::string whyFailed(const update::DownloadProgress& download) {
    if (download.status == 0) return download.error;
    std::string text = "HTTP status " + std::to_string(download.status);
    if (download.error != "error") text += ": " + download.error.substr(0, 200);
    return text;
}

// The file's size and MD5 are the announced ones; read in pieces, so a file of any size costs
// no more memory than one piece.
bool fileMatches(const std::string& path, uint64_t size, const std::string& md5) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) != size) return false;
    auto in = tesk::osutil::openFile<std::ifstream>(path, std::ios::binary);
    if (!in) return false;
    qo::MD5Context digest;
    std::vector<char> piece(64 * 1024);
    uint64_t total = 0;
    while (in) {
        tesk::osutil::read(in, path, piece.data(), piece.size());
        const std::streamsize n = in.gcount();
        if (n <= 0) break;
        digest.update(piece.data(), size_t(n));
        total += uint64_t(n);
    }
    return !in.bad() && total == size && digest.digest().toString() == lower(md5);
}

// What a player reads when the self-update could not finish; the detail goes to the log.
const char* const kCannotCheck = "The launcher could not check for updates: the update service cannot be reached.";
const char* const kNotUnderstood =
    "The launcher could not check for updates: the update service sent an answer the launcher does not understand.";
const char* const kCannotDownload = "The launcher update could not be downloaded; it will be tried again next time.";
const char* const kDamaged = "The downloaded launcher update was damaged; it will be downloaded again next time.";

// Undoes an attach: the tool unpacked the image's tree into the mount folder, which is ours. A
// folder only, never what a link points to.
void detach(const std::string& mountPoint) {
    std::error_code ec;
    if (std::filesystem::is_directory(std::filesystem::symlink_status(mountPoint, ec))) std::filesystem::remove_all(mountPoint, ec);
}

} // namespace

LauncherGUI::SelfUpdateSettings LauncherGUI::selfUpdateSettings() const {
    SelfUpdateSettings s = mSelfUpdate;
    if (s.setupUrl.empty())
        s.setupUrl = (cmdline_devmode.isSet || cmdline_beta.isSet) ? kSetupDevelopment : kSetupProduction;
    if (s.imageTool.empty()) {
        std::error_code ec;
        const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
        s.imageTool = ec ? std::string("imagetool") : (self.parent_path() / "imagetool").string();
    }
    // Per user: the image tool writes the image's tree there.
    if (s.mountPoint.empty())
        s.mountPoint = qo::path::join(qo::getUserDataDir(mConfig.company, "VornLauncher"), "VornLauncherTemp");
    return s;
}

std::string LauncherGUI::getLauncherFileS3Url(const std::string& fileName) const {
    return selfUpdateSettings().setupUrl + "/KX/" + update::getPlatformFriendlyName() + "/" + fileName;
}

bool LauncherGUI::checkLauncherChecksumMatches(const std::string& latest) {
    const std::string current = upToNul(getEmbeddedResource("appchksm.txt"));
    QO_LOG_INFO << "Latest launcher: " << latest;
    QO_LOG_INFO << "Current: " << current;
    return latest == current;
}

void LauncherGUI::checkLauncherWorker(Operation& op) {
    // Up to date only after a check that succeeded; the empty text says so and nothing else.
    if (cmdline_skipversioncheck.isSet) return publish(op, true, "skipped");
    update::UpdateProgress* record = installProgress("Checking for launcher update");
    auto cancelled = [&] { publish(op, true, "cancelled"); };
    auto failed = [&](const char* sentence) { publish(op, false, jMsg(sentence)); };

    update::DownloadProgress check(&record->cancelled);
    std::string reply;
    downloadAtMost(httpLoader(),
                   qo::stringprintf("%s/Launcher/ChecksumV3?platform=%s", mUpdateCheckUrl.c_str(),
                                    update::getPlatformFriendlyName().c_str()),
                   check, kSmallReplyLimit, [&](const char* data, size_t n) { reply.append(data, n); });
    if (record->cancelled.load()) return cancelled();
    if (!check.complete || !check.error.empty()) {
        if (std::string missing = caFileFailure(check.failure, whyFailed(check), "The launcher update check");
            !missing.empty())
            return publish(op, false, missing);
        QO_LOG_WARN << "The launcher update check failed: " << whyFailed(check);
        return failed(kCannotCheck);
    }
    std::vector<std::string> fields;
    qo::split(reply, ' ', fields);
    if (fields.size() != 2 || fields[0].empty() || fields[1].empty() || fields[1][0] < '0' || fields[1][0] > '9') {
        QO_LOG_WARN << "The launcher update check answered neither a checksum nor a size: \""
                    << reply.substr(0, 200) << "\"";
        return failed(kNotUnderstood);
    }
    const std::string announcedSum = fields[0];
    const uint64_t announcedSize = leadingNumber(fields[1]);

    std::shared_ptr<update::DownloadProgressAggregator> aggregator;
    {
        std::lock_guard<std::mutex> lock(mProgressMutex);
        aggregator = mAggregator;
    }
    std::shared_ptr<update::DownloadProgress> sumDownload = aggregator->addDownload(record->cancelled);
    sumDownload->expectedBytes = 33;
    const std::string sumUrl = getLauncherFileS3Url("appchksm.txt");
    std::vector<char> sumBytes;
    downloadAtMost(httpLoader(), sumUrl, *sumDownload, kSmallReplyLimit,
                   [&](const char* data, size_t n) { sumBytes.insert(sumBytes.end(), data, data + n); });
    if (record->cancelled.load()) return cancelled();
    if (!sumDownload->complete || !sumDownload->error.empty()) {
        QO_LOG_WARN << "Error downloading launcher checksum information: " << sumUrl << ": " << whyFailed(*sumDownload);
        return failed(kCannotCheck);
    }
    const std::string latest = upToNul(sumBytes);
    const std::string prefix = latest.substr(0, 32);
    bool plain = !prefix.empty();
    for (char c : prefix) plain = plain && std::isalnum(static_cast<unsigned char>(c));
    if (!plain) {
        QO_LOG_WARN << "The setup host's launcher checksum is not letters and digits: \"" << latest.substr(0, 64) << "\"";
        return failed(kNotUnderstood);
    }
    const std::string imagePath = qo::path::join(qo::path::join(qo::getUserDataDir(mConfig.company, mConfig.product), "updates"),
                                                 "VornLauncher_" + prefix + ".dmg");
    const bool current = checkLauncherChecksumMatches(latest);
    if (current || record->cancelled.load()) {
        if (tesk::osutil::fileExists(imagePath)) tesk::osutil::deleteFile(imagePath);
        return current ? publish(op, true, "") : cancelled();
    }

    if (!tesk::osutil::fileExists(imagePath)) {
        // The first record and its aggregator go with this call: only the new one is used below.
        record = installProgress("Downloading launcher update");
        {
            std::lock_guard<std::mutex> lock(mProgressMutex);
            aggregator = mAggregator;
        }
        std::shared_ptr<update::DownloadProgress> imageDownload = aggregator->addDownload(record->cancelled);
        imageDownload->expectedBytes = announcedSize;
        const std::string imageUrl = getLauncherFileS3Url("VornLauncher.dmg");
        QO_LOG_INFO << "Downloading launcher update from " << imageUrl;
        // Written as it arrives, and stopped as soon as it passes the announced size: nothing
        // but the one piece in flight is ever held in memory.
        const std::string partPath = imagePath + ".part";
        const int fd = launcher::makePrivateFolder(qo::path::parent(imagePath).str()) ? launcher::openPrivateFile(partPath) : -1;
        if (fd < 0) {
            QO_LOG_ERROR << "failed to write new launcher download file: " << imagePath;
            return failed("failed write to disk");
        }
        qo::MD5Context digest;
        bool writeFailed = false;
        downloadAtMost(httpLoader(), imageUrl, *imageDownload, announcedSize, [&](const char* data, size_t n) {
            if (!launcher::writeAll(fd, partPath, data, n)) {
                writeFailed = true;
                throw std::runtime_error("failed write to disk");
            }
            digest.update(data, n);
        });
        writeFailed = (::close(fd) != 0) || writeFailed;
        if (writeFailed) {
            tesk::osutil::deleteFile(partPath);
            QO_LOG_ERROR << "failed to write new launcher download file: " << imagePath;
            return failed("failed write to disk");
        }
        if (!imageDownload->complete || !imageDownload->error.empty()) {
            tesk::osutil::deleteFile(partPath);
            if (record->cancelled.load()) return cancelled();
            QO_LOG_WARN << "Error downloading new launcher: " << imageUrl << ": " << whyFailed(*imageDownload);
            return failed(kCannotDownload);
        }
        // Only a whole, matching image takes the name that a later run reuses.
        struct stat st {};
        const bool matches = ::stat(partPath.c_str(), &st) == 0 && uint64_t(st.st_size) == announcedSize &&
                             digest.digest().toString() == lower(announcedSum);
        if (!matches) {
            QO_LOG_WARN << "The downloaded launcher image does not match the update check, removed: " << imagePath;
            tesk::osutil::deleteFile(partPath);
            return failed(kDamaged);
        }
        if (!tesk::osutil::renameFile(partPath, imagePath)) {
            QO_LOG_ERROR << "failed to write new launcher download file: " << imagePath;
            tesk::osutil::deleteFile(partPath);
            return failed("failed write to disk");
        }
    } else if (!launcher::makePrivateFolder(qo::path::parent(imagePath).str()) ||
               !launcher::preparePrivateFile(imagePath) || !fileMatches(imagePath, announcedSize, announcedSum)) {
        // Nothing unchecked is attached: size and digest must be the announced ones. An image
        // an earlier build left readable by all is narrowed first.
        QO_LOG_WARN << "The downloaded launcher image does not match the update check, removed: " << imagePath;
        tesk::osutil::deleteFile(imagePath);
        return failed(kDamaged);
    }

    const SelfUpdateSettings settings = selfUpdateSettings();
    const std::string& mountPoint = settings.mountPoint;
    QO_LOG_INFO << "Attempting system call \"" << settings.imageTool << " attach \"" << imagePath
                << "\" -mountpoint " << mountPoint << "\"";
    // Neither the image nor what the tool put at the mount folder outlives a failure: the next
    // check starts from nothing.
    auto leaveNothing = [&] {
        tesk::osutil::deleteFile(imagePath);
        detach(mountPoint);
    };
    // The tool keeps the folder it is given, and with it the folder's mode.
    const bool folder = launcher::makePrivateFolder(mountPoint);
    if (!folder || update::runProgramAndWait(settings.imageTool, {"attach", imagePath, "-mountpoint", mountPoint}) != 0) {
        QO_LOG_ERROR << "failed to mount dmg: " << imagePath;
        if (folder) leaveNothing();
        else tesk::osutil::deleteFile(imagePath);
        return failed("failed to mount dmg");
    }
    if (!update::shellOpen(mountPoint, {}, "open")) {
        QO_LOG_ERROR << "failed to open dmg mount root: " << mountPoint;
        leaveNothing();
        return failed("failed to open dmg mount root");
    }
    publish(op, true, "open dmg folder, exiting...");
    requestExit();
}
