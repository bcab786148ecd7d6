#include "launcher/launcher_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "qo/log.h"
#include "qo/pathutil.h"
#include "qo/special_dir.h"
#include "tesk/osutil.h"

using Type = qo::CmdLineArgument::ArgumentType;

const char* const kUiFolderFiles[4] = {"index.html", "config.json", "cacert.pem", "appchksm.txt"};

namespace {

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
        out += names[i];
    }
    return out;
}

std::string aUiFolder() {
    return "a folder that holds " + listed(std::vector<std::string>(std::begin(kUiFolderFiles), std::end(kUiFolderFiles)));
}

} // namespace

// Without its value the launcher does not start: a default would take its place unseen.
LauncherValueOption::LauncherValueOption(const char* shortName, const char* longName, const char* help,
                                         const std::string& what)
    : qo::CmdLineArgument(shortName, longName, Type::String, help, {}, false,
                          "the option " + std::string(shortName ? shortName : longName) +
                              " was given without a value; it must name " + what) {}

LauncherValueOption cmdline_gameDir("-d", nullptr, "base game directory", "the game folder");
LauncherValueOption cmdline_updateCheckUrl(nullptr, "--update-check-url", "update check url",
                                           "the address of the launcher's update check");
LauncherValueOption cmdline_serviceUrl(nullptr, "--service-url", "service url", "the address of the online service");
LauncherValueOption cmdline_downloadUrl(nullptr, "--download-url", "download url",
                                        "the address the game files are downloaded from");
LauncherValueOption cmdline_tmp("-t", nullptr, "temp dir", "the folder for the update's temporary files");
LauncherValueOption cmdline_uiurl(nullptr, "--uiurl", "url for custom ui.", aUiFolder());
qo::CmdLineArgument cmdline_skipversioncheck(nullptr, "--skip-version-check", Type::Flag, [] {
    return std::string("launcher doesn't check for updates to itself");
});
qo::CmdLineArgument cmdline_beta(nullptr, "--beta", Type::Flag,
                                 [] { return std::string("allow use of beta versions of the launcher"); });
qo::CmdLineArgument cmdline_devmode(nullptr, "--devmode", Type::Flag, [] {
    return std::string("developer mode for internal testing (requires appropriate credentials)");
});
qo::CmdLineArgument cmdline_softwareui(nullptr, "--software-ui", Type::Flag,
                                       [] { return std::string("render ui without using gpu"); });

namespace launcher_endpoints {
const char* const kServiceProduction = "https://services.vornentertainment.com";
const char* const kServiceDevelopment = "https://dev-services.vornentertainment.com";
const char* const kUpdateCheckProduction = "https://services.vornentertainment.com";
const char* const kUpdateCheckDevelopment = "https://dev-services.vornentertainment.com";
const char* const kWebStore = "https://store.vornentertainment.com";
} // namespace launcher_endpoints

LauncherConfig parseConfig(const qo::Json& document) {
    LauncherConfig config;
    auto text = [&](const char* key) { return document.get(key, qo::Json()).asString("null"); };
    try {
        config.company = text("company");
        config.product = text("product");
        config.executable_osx = text("executable_osx");
        config.productCode = text("productCode");
        // Read like the C library's atoi: the JSON number 12 and the string "12" both give 12.
        config.titleId = std::atoi(text("titleId").c_str());
    } catch (const std::runtime_error& e) {
        if (std::string(e.what()) != "Json value isn't an object") throw;
        QO_LOG_ERROR << e.what();
    }
    return config;
}

std::string chooseServiceUrl() {
    std::string url = cmdline_devmode.isSet ? launcher_endpoints::kServiceDevelopment
                                            : launcher_endpoints::kServiceProduction;
    if (cmdline_serviceUrl.isSet) url = cmdline_serviceUrl.value.str();
    return url;
}

std::string chooseUpdateCheckUrl() {
    std::string url = cmdline_devmode.isSet ? launcher_endpoints::kUpdateCheckDevelopment
                                            : launcher_endpoints::kUpdateCheckProduction;
    if (cmdline_updateCheckUrl.isSet) url = cmdline_updateCheckUrl.value.str();
    return url;
}

std::string uiFolder() {
    if (cmdline_uiurl.isSet) return cmdline_uiurl.value.str();
    return qo::path::join(qo::getResourceDir(), "ui");
}

namespace {

// Why the file cannot be opened for reading; "" when it can.
std::string whyUnreadable(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return "it is a folder";
    if (!S_ISREG(st.st_mode)) return "it is not a file";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::strerror(errno);
    ::close(fd);
    return "";
}

[[noreturn]] void failUiFolder(const std::string& message) {
    QO_LOG_ERROR << message;
    throw std::runtime_error(message);
}

// "--uiurl" without a value, or with an empty one, would make the ui files relative to the
// working folder. The program does not get this far then; a caller that processed such a
// command line itself gets the same sentence, not the bundle's folder in its place.
void refuseEmptyUiurl() {
    if (cmdline_uiurl.valueMissing) failUiFolder(cmdline_uiurl.missingValueSentence);
}

// Throws one sentence about the files of the folder that cannot be opened: "the ui folder F has
// no A and B", "in the ui folder F, C cannot be read (why)", or both, each file's path logged
// first; or, alone, that the folder itself does not exist or is not a folder.
[[noreturn]] void failUiFiles(const std::string& folder, const std::vector<std::string>& names) {
    struct stat st {};
    const bool exists = ::stat(folder.c_str(), &st) == 0;
    if (!exists || !S_ISDIR(st.st_mode)) {
        // Every file is missing then; the sentence says so without a line for each.
        const std::vector<std::string> all(std::begin(kUiFolderFiles), std::end(kUiFolderFiles));
        failUiFolder("the ui folder " + folder + (exists ? " is not a folder" : " does not exist") + "; it must hold " +
                     listed(all));
    }
    std::vector<std::string> missing, unreadable;
    for (const std::string& name : names) {
        const std::string path = qo::path::join(folder, name);
        QO_LOG_ERROR << "Failed to open " << path;
        const std::string why = whyUnreadable(path);
        if (why.empty() || why == std::strerror(ENOENT)) missing.push_back(name);
        else unreadable.push_back(name + " cannot be read (" + why + ")");
    }
    std::string message;
    if (missing.empty()) {
        message = "in the ui folder " + folder + ", " + listed(unreadable);
    } else {
        message = "the ui folder " + folder + " has no " + listed(missing);
        if (!unreadable.empty()) message += ", and " + listed(unreadable);
    }
    failUiFolder(message);
}

} // namespace

void checkUiFolder() {
    refuseEmptyUiurl();
    const std::string folder = uiFolder();
    std::vector<std::string> failed;
    for (const char* name : kUiFolderFiles)
        if (!whyUnreadable(qo::path::join(folder, name)).empty()) failed.push_back(name);
    if (!failed.empty()) failUiFiles(folder, failed);
}

const std::vector<char>& loadUiFile(qo::StringRange name) {
    // Filled on first use of each file and kept until the process ends: callers keep references.
    static std::map<std::string, std::vector<char>> sEmbedMap;
    static std::mutex sEmbedMutex;

    QO_LOG_INFO << qo::getExecutableFilename();
    refuseEmptyUiurl();
    const std::string folder = uiFolder();
    std::string path = qo::path::join(folder, name);
    QO_LOG_INFO << "Loading fake embedded: " << path;

    std::lock_guard<std::mutex> lock(sEmbedMutex);
    auto found = sEmbedMap.find(path);
    if (found != sEmbedMap.end()) return found->second;

    // A folder or a pipe would open, and give no size or never end.
    std::ifstream in;
    if (whyUnreadable(path).empty()) in = tesk::osutil::openFile<std::ifstream>(path, std::ios::binary | std::ios::ate);
    if (!in.is_open() || !in) failUiFiles(folder, {name.str()});
    std::streamoff size = in.tellg();
    in.seekg(0);
    std::vector<char>& bytes = sEmbedMap[path];
    bytes.resize(size > 0 ? size_t(size) : 0);
    if (!bytes.empty()) in.read(bytes.data(), std::streamsize(bytes.size()));
    return bytes;
}
