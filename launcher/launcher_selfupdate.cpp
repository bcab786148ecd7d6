// LauncherGUI: the launcher's self-update. The newest launcher's image is fetched from the setup
// host, checked against the size and checksum the update check announced, attached at the mount
// folder by the image tool and the folder opened for the player.
#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "launcher/launcher_gui.h"
#include "qo/digest.h"
#include "qo/log.h"
#include "qo/pathutil.h"
#include "qo/special_dir.h"
#include "qo/strutil.h"
#include "tesk/osutil.h"
#include "update/download.h"
#include "update/platform.h"
#include "update/progress.h"

extern char** environ;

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

std::string md5Hex(const std::vector<char>& bytes) {
    qo::MD5Context md5;
    md5.update(bytes.data(), bytes.size());
    return md5.digest().toString();
}

std::string lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Runs the program with the argument vector (no shell) and waits; its exit status, -1 when it
// could not be run or did not exit.
int runAndWait(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
    if (cmdline_skipversioncheck.isSet) return publish(op, true, "");
    update::UpdateProgress* record = installProgress("Checking for launcher update");
    update::DownloadProgress check(&record->cancelled);
    const std::string reply = update::downloadString(
        httpLoader(),
        qo::stringprintf("%s/Launcher/ChecksumV3?platform=%s", mUpdateCheckUrl.c_str(),
                         update::getPlatformFriendlyName().c_str()),
        check, "");
    std::vector<std::string> fields;
    qo::split(reply, ' ', fields);
    if (fields.size() != 2) return publish(op, true, "");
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
    update::download(httpLoader(), sumUrl, *sumDownload, sumBytes);
    if (!sumDownload->complete) return publish(op, true, "");
    if (!sumDownload->error.empty()) {
        QO_LOG_INFO << "Error downloading launcher checksum information:" << sumUrl;
        QO_LOG_INFO << sumDownload->error;
        return publish(op, true, "");
    }
    const std::string latest = upToNul(sumBytes);
    const std::string prefix = latest.substr(0, 32);
    for (char c : prefix) {
        if (!std::isalnum(static_cast<unsigned char>(c))) return publish(op, true, "");
    }
    const std::string imagePath = qo::path::join(qo::path::join(qo::getUserDataDir(mConfig.company, mConfig.product), "updates"),
                                                 "VornLauncher_" + prefix + ".dmg");
    if (checkLauncherChecksumMatches(latest) || record->cancelled.load()) {
        if (tesk::osutil::fileExists(imagePath)) tesk::osutil::deleteFile(imagePath);
        return publish(op, true, "");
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
        std::vector<char> image;
        update::download(httpLoader(), imageUrl, *imageDownload, image);
        if (!imageDownload->complete) return publish(op, true, "");
        if (!imageDownload->error.empty()) {
            QO_LOG_INFO << "Error downloading new launcher:";
            QO_LOG_INFO << imageDownload->error;
            return publish(op, true, "");
        }
        tesk::osutil::mkdirAndParents(qo::path::parent(imagePath));
        auto out = tesk::osutil::openFile<std::ofstream>(imagePath, std::ios::binary | std::ios::trunc);
        out.write(image.data(), std::streamsize(image.size()));
        out.close();
        if (!out) {
            QO_LOG_ERROR << "failed to write new launcher download file: " << imagePath;
            return publish(op, false, jMsg("failed write to disk"));
        }
    }

    // Nothing unchecked is attached: size and digest must be the announced ones.
    {
        std::ifstream in(imagePath, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
        const bool ok = in.is_open() && bytes.size() == announcedSize &&
                        md5Hex(bytes) == lower(announcedSum);
        if (!ok) {
            QO_LOG_WARN << "The downloaded launcher image does not match the update check, removed: " << imagePath;
            tesk::osutil::deleteFile(imagePath);
            return publish(op, true, "");
        }
    }

    const SelfUpdateSettings settings = selfUpdateSettings();
    const std::string& mountPoint = settings.mountPoint;
    QO_LOG_INFO << "Attempting system call \"" << settings.imageTool << " attach \"" << imagePath
                << "\" -mountpoint " << mountPoint << "\"";
    if (runAndWait(settings.imageTool, {"attach", imagePath, "-mountpoint", mountPoint}) != 0) {
        QO_LOG_ERROR << "failed to mount dmg: " << imagePath;
        return publish(op, false, jMsg("failed to mount dmg"));
    }
    if (!update::shellOpen(mountPoint, {}, "open")) {
        QO_LOG_ERROR << "failed to open dmg mount root: " << mountPoint;
        return publish(op, false, jMsg("failed to open dmg mount root"));
    }
    publish(op, true, "open dmg folder, exiting...");
    requestExit();
}
