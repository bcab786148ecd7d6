// The development service: the launcher's outside world on loopback, for tests and for running
// the launcher on one machine. Three kinds of host, each a server of its own on a port the system
// picks:
//   online service (HTTPS)   "/GC/Authenticate", "/GC/UserInfo",
//                            "/GameClient/SendAccountRecoveryEmail", "/Launcher/ListStreams",
//                            "/Launcher/StreamNews"
//   launcher host            "/Launcher/ChecksumV3" (the update check), and the setup host's
//                            "/KX/<platform>/appchksm.txt" and "/KX/<platform>/VornLauncher.dmg"
//                            (HTTPS unless the configuration asks for plain HTTP)
//   one download host per stream, serving the current build published from its folder
// Certificates come from the process's throw-away CA (tools/loopback/throwaway_ca.h): clients trust
// caFile().
//
// Configuration (JSON; folders relative to the configuration file's folder):
//   {"titleId": 4,
//    "platform": "OSX",
//    "accounts": [{"name": "player", "password": "...", "displayName": "...", "email": "...",
//                  "ticket": "a ticket valid from the start (optional)"}],
//    "streams": [{"name": "stable", "description": "...", "titleId": 4, "titleFolder": "stable",
//                 "manifestName": "manifest.gz", "authSuffix": "?sig=dev", "news": "<p>...</p>",
//                 "builds": [{"id": "100", "folder": "builds/v1"}, ...], "current": 0}],
//    "launcher": {"folder": "launcher/app", "checksum": "text of appchksm.txt (optional)",
//                 "tls": true},
//    "switches": {...the fields of Switches...}}
// The update check answers "<md5 of the image> <size of the image>"; the setup host's
// "appchksm.txt" is the configured text, else the image's MD5 in hex and a line break.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qo/json.h"
#include "tools/devservice/download_host.h"
#include "tools/loopback/http_server.h"

namespace devservice {

struct Account {
    std::string name;
    std::string password;
    std::string displayName;
    std::string email;
    std::string ticket;  // valid from the start when not empty
};

struct Build {
    std::string id;
    std::string folder;  // absolute
};

struct Stream {
    std::string name;
    std::string description;
    int titleId = 0;
    std::string titleFolder;
    std::string manifestName = "manifest.gz";
    std::string authSuffix = "?sig=dev";
    std::string news;
    std::vector<Build> builds;
    size_t current = 0;  // index into builds
};

// Failures to act out; they can change at any time.
struct Switches {
    bool wrongPassword = false;  // every sign-in is refused as a wrong password
    bool serverError = false;    // the online service and the update check answer 500
    bool notJson = false;        // ... answer 200 with a body that is not JSON
    bool noTicket = false;       // a sign-in reply without "SessionTicket"
    int slowMs = 0;              // the online service and the update check wait this long first
    bool corruptBundles = false; // every bundle of every stream arrives with one byte changed
    bool wrongImageSize = false;      // the update check announces one byte more than the image has
    bool wrongImageChecksum = false;  // the update check announces another image's checksum
    // Hostile set-up hosts: the image goes on for 64 MiB past the size the update check
    // announces; the update check reply or "appchksm.txt" is 1 MiB long; the image stops after
    // half of it and sends nothing more until the service stops.
    bool oversizedImage = false;
    bool oversizedUpdateCheck = false;
    bool oversizedChecksumFile = false;
    bool stalledImage = false;
    int slowDownloadMs = 0;           // every bundle pauses this long before each 16 KiB piece
    // Every bundle is sent at this many bytes per second at most (each download on its own), in
    // pieces of a twentieth of a second; 0 or less: as fast as the connection goes.
    int downloadBytesPerSecond = 0;

    // base with the members the object names replaced; throws std::runtime_error naming a
    // member of the wrong kind.
    static Switches fromJson(const qo::Json& json, Switches base);
};

struct Config {
    double titleId = 4;
    std::string platform = "OSX";
    std::vector<Account> accounts;
    std::vector<Stream> streams;
    std::string launcherFolder;    // packed into the launcher image; "" gives an empty image
    std::string launcherChecksum;  // "" = the image's MD5 and a line break
    bool launcherTls = true;
    bool downloadTls = true;
    Switches switches;

    // Throws std::runtime_error naming the file or the member that is wrong.
    static Config fromJson(const qo::Json& json, const std::string& baseFolder);
    static Config load(const std::string& path);
};

std::string md5Hex(const std::string& bytes);

class Service {
public:
    explicit Service(Config config);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Host roots, without a final "/".
    std::string serviceUrl() const { return mOnline->baseUrl(); }
    std::string updateCheckUrl() const { return mLauncherHost->baseUrl(); }
    std::string setupUrl() const { return mLauncherHost->baseUrl(); }
    // The CA file that vouches for every host.
    static const std::string& caFile();

    Switches switches() const;
    void setSwitches(const Switches& switches);

    // Publishes the stream's next build (the last one stays); returns its id. Throws for an
    // unknown stream.
    std::string newBuild(const std::string& stream);
    std::string currentBuildId(const std::string& stream) const;
    DownloadHost& downloadHost(const std::string& stream);

    // The launcher image and the setup host's checksum text.
    void setLauncherImage(std::string image, std::string checksumText = "");
    std::string launcherImage() const;
    std::string launcherChecksumText() const;

    // Replaces the stream list reply with this exact text ("" returns to the real list).
    void setStreamListReply(std::string text);
    // Addresses the recovery mail was sent to, oldest first.
    std::vector<std::string> recoveryMails() const;
    // Whether `ticket` names an open session.
    bool validTicket(const std::string& ticket) const;

    // Bytes of the image the setup host has written out so far.
    uint64_t imageBytesServed() const { return mImageBytesServed.load(); }

    loopback::HttpServer& online() { return *mOnline; }
    loopback::HttpServer& launcherHost() { return *mLauncherHost; }

    // A JSON object of the host roots and the CA file, for programs started beside the service.
    qo::Json describe() const;

private:
    struct StreamHost {
        Stream stream;
        std::unique_ptr<DownloadHost> host;
        std::vector<std::string> bundles;  // names below the title folder
    };

    void addOnlineRoutes(httplib::Server& server, loopback::HttpServer& host);
    void addLauncherRoutes(httplib::Server& server, loopback::HttpServer& host);
    // Acts out the switches that hit every reply; true when the reply is already made.
    bool misbehave(httplib::Response& res, loopback::HttpServer& server);
    void publishCurrent(StreamHost& s);
    void applyBundleFaults();
    // What every bundle does by the switches; under mMutex.
    Fault bundleFault() const;
    std::string streamList() const;
    const Account* accountForTicket(const std::string& ticket) const;

    Config mConfig;
    mutable std::mutex mMutex;
    Switches mSwitches;
    std::map<std::string, std::string> mSessions;  // ticket -> account name
    std::vector<std::string> mRecoveryMails;
    std::string mStreamListReply;
    std::string mImage;
    std::string mChecksumText;
    std::atomic<uint64_t> mImageBytesServed{0};
    std::map<std::string, StreamHost> mStreams;
    std::vector<std::string> mStreamOrder;
    std::unique_ptr<loopback::HttpServer> mOnline;
    std::unique_ptr<loopback::HttpServer> mLauncherHost;
};

} // namespace devservice
