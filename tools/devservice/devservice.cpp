/*
 * Runs a development service on loopback: an online server for sign-in, stream list and news, a
 * launcher server for the checksum and the image, and one download host per stream. A JSON
 * configuration is checked and turned into a Config, from which the Service constructor fills
 * sessions, image and streams before it creates the two servers. Request handlers and calls from
 * the owning program share that state under one non-recursive mutex, so some private helpers lock
 * it themselves and others expect the caller to hold it. Switches make chosen replies fail, stall
 * or lie on request.
 */
#include "tools/devservice/devservice.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tools/imagetool/launcher_image.h"
#include "tools/loopback/throwaway_ca.h"
#include "tools/publish/publisher.h"

namespace devservice {

namespace {

std::string compact(const qo::Json& json) {
    std::ostringstream out;
    json.writeTo(out);
    return out.str();
}

// The code is the service's own number and need not match the HTTP status: a refused sign-in is
// status 401 with code 1001, a bad ticket is 401 with code 1002.
qo::Json errorObject(int code, const std::string& message) {
    qo::Json e = qo::Json::makeObject();
    e.set("ErrorCode", qo::Json::makeNumber(code));
    e.set("Message", qo::Json::makeString(message));
    return e;
}

void replyJson(httplib::Response& res, int status, const qo::Json& body) {
    res.status = status;
    res.set_content(compact(body), "application/json");
}

void replyError(httplib::Response& res, int status, int code, const std::string& message) {
    replyJson(res, status, errorObject(code, message));
}

// Reads the request body as a JSON object; false (with a 400 reply) when it is not one.
bool readBody(const httplib::Request& req, httplib::Response& res, qo::Json& out) {
    try {
        std::istringstream in(req.body);
        out = qo::Json::readFrom(in);
    } catch (const std::runtime_error&) {
        replyError(res, 400, 400, "The request body is not JSON");
        return false;
    }
    // Texts such as [] or 3 parse without error, so the kind is checked separately before handlers
    // look up members.
    if (!out.isObject()) {
        replyError(res, 400, 400, "The request body is not a JSON object");
        return false;
    }
    return true;
}

// A value of another kind, such as a number sent as the password, reads as empty text, so handlers
// treat it as a wrong value instead of failing.
std::string memberText(const qo::Json& object, const char* key) {
    qo::Json v = object.get(key);
    return v.isString() ? v.asString() : std::string();
}

// Sixteen random bytes become 32 lowercase hex digits, high half first: 0x3c gives "3c". When the
// generator fails it throws, so no predictable ticket is handed out.
std::string randomTicket() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("development service: no random bytes");
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

// Member readers of the configuration: a member of the wrong kind is an error naming it.
std::string textMember(const qo::Json& object, const char* key, const std::string& where, const std::string& def = "") {
    // Absence is not an error here. Callers that require the text check for an empty result
    // afterwards, as for an account's name.
    if (!object.hasKey(key)) return def;
    qo::Json v = object.get(key);
    if (!v.isString()) throw std::runtime_error(where + ": \"" + key + "\" must be a string");
    return v.asString();
}

double numberMember(const qo::Json& object, const char* key, const std::string& where, double def) {
    if (!object.hasKey(key)) return def;
    qo::Json v = object.get(key);
    if (!v.isNumber()) throw std::runtime_error(where + ": \"" + key + "\" must be a number");
    return v.asNumber();
}

bool boolMember(const qo::Json& object, const char* key, const std::string& where, bool def) {
    if (!object.hasKey(key)) return def;
    qo::Json v = object.get(key);
    if (!v.isBoolean()) throw std::runtime_error(where + ": \"" + key + "\" must be true or false");
    return v.asBoolean();
}

qo::Json arrayMember(const qo::Json& object, const char* key, const std::string& where) {
    // A missing list counts as an empty one, so the loops over accounts and streams simply run
    // zero times.
    if (!object.hasKey(key)) return qo::Json::makeArray();
    qo::Json v = object.get(key);
    if (!v.isArray()) throw std::runtime_error(where + ": \"" + key + "\" must be an array");
    return v;
}

qo::Json objectAt(const qo::Json& array, size_t i, const std::string& where) {
    qo::Json v = array.get(i);
    if (!v.isObject()) throw std::runtime_error(where + "[" + std::to_string(i) + "] must be an object");
    return v;
}

// With the base "/etc/dev", "../builds/a" becomes "/etc/builds/a". An empty path stays empty,
// because callers use that to recognise a folder that was not given. The tidying is done on the
// text alone, so symbolic links are not followed.
std::string resolve(const std::string& baseFolder, const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    return (std::filesystem::path(baseFolder) / path).lexically_normal().string();
}

// A name that becomes one segment of a host path.
bool isSegment(const std::string& s) {
    // A slash would split the name into two segments, "?" and "#" would end the path, and "%"
    // would start an escape. The dot names would move within the path instead of naming something.
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos && s.find('?') == std::string::npos &&
           s.find('#') == std::string::npos && s.find('%') == std::string::npos;
}

} // namespace

// Gives 32 lowercase hex digits, as MD5 yields 16 bytes; the buffer is sized for the largest
// digest the library knows.
std::string md5Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_md5(), nullptr) != 1)
        throw std::runtime_error("development service: MD5 failed");
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 15]);
    }
    return out;
}

// The second argument is taken by value and supplies the defaults, so an object naming only some
// switches changes those and keeps the rest: {"slowMs": 200} leaves serverError as it was. Members
// with unknown names are ignored.
Switches Switches::fromJson(const qo::Json& w, Switches sw) {
    const std::string at = "development service configuration: switches";
    if (!w.isObject()) throw std::runtime_error(at + " must be an object");
    sw.wrongPassword = boolMember(w, "wrongPassword", at, sw.wrongPassword);
    sw.serverError = boolMember(w, "serverError", at, sw.serverError);
    sw.notJson = boolMember(w, "notJson", at, sw.notJson);
    sw.noTicket = boolMember(w, "noTicket", at, sw.noTicket);
    sw.slowMs = static_cast<int>(numberMember(w, "slowMs", at, sw.slowMs));
    sw.corruptBundles = boolMember(w, "corruptBundles", at, sw.corruptBundles);
    sw.wrongImageSize = boolMember(w, "wrongImageSize", at, sw.wrongImageSize);
    sw.wrongImageChecksum = boolMember(w, "wrongImageChecksum", at, sw.wrongImageChecksum);
    sw.oversizedImage = boolMember(w, "oversizedImage", at, sw.oversizedImage);
    sw.oversizedUpdateCheck = boolMember(w, "oversizedUpdateCheck", at, sw.oversizedUpdateCheck);
    sw.oversizedChecksumFile = boolMember(w, "oversizedChecksumFile", at, sw.oversizedChecksumFile);
    sw.stalledImage = boolMember(w, "stalledImage", at, sw.stalledImage);
    sw.slowDownloadMs = static_cast<int>(numberMember(w, "slowDownloadMs", at, sw.slowDownloadMs));
    // Limited while still a double, so that the conversion to int cannot overflow: 5e9 becomes
    // 1000000000, and anything below -1 becomes -1.
    sw.downloadBytesPerSecond =
        static_cast<int>(std::clamp(numberMember(w, "downloadBytesPerSecond", at, sw.downloadBytesPerSecond), -1.0, 1e9));
    return sw;
}

// Members left out keep the defaults of a fresh Config. The first bad member throws with its place
// in the document, so a Config is returned whole or not at all.
Config Config::fromJson(const qo::Json& json, const std::string& baseFolder) {
    const std::string where = "development service configuration";
    if (!json.isObject()) throw std::runtime_error(where + ": not a JSON object");
    Config c;
    c.titleId = numberMember(json, "titleId", where, c.titleId);
    c.platform = textMember(json, "platform", where, c.platform);
    c.downloadTls = boolMember(json, "downloadTls", where, c.downloadTls);

    qo::Json accounts = arrayMember(json, "accounts", where);
    for (size_t i = 0; i < accounts.arrayLength(); ++i) {
        const std::string at = where + ": accounts[" + std::to_string(i) + "]";
        qo::Json a = objectAt(accounts, i, where + ": accounts");
        Account account;
        account.name = textMember(a, "name", at);
        account.password = textMember(a, "password", at);
        // Falls back to the account's name, which therefore has to be read first.
        account.displayName = textMember(a, "displayName", at, account.name);
        account.email = textMember(a, "email", at);
        account.ticket = textMember(a, "ticket", at);
        if (account.name.empty()) throw std::runtime_error(at + ": \"name\" is missing");
        c.accounts.push_back(std::move(account));
    }

    qo::Json streams = arrayMember(json, "streams", where);
    for (size_t i = 0; i < streams.arrayLength(); ++i) {
        const std::string at = where + ": streams[" + std::to_string(i) + "]";
        qo::Json s = objectAt(streams, i, where + ": streams");
        Stream stream;
        stream.name = textMember(s, "name", at);
        stream.description = textMember(s, "description", at);
        // The top-level title is the default here, so it must be read before the streams.
        stream.titleId = static_cast<int>(numberMember(s, "titleId", at, c.titleId));
        stream.titleFolder = textMember(s, "titleFolder", at, stream.name);
        stream.manifestName = textMember(s, "manifestName", at, stream.manifestName);
        stream.authSuffix = textMember(s, "authSuffix", at, stream.authSuffix);
        stream.news = textMember(s, "news", at);
        // Checked after the defaults are filled in: a stream without a titleFolder takes its name
        // for it, so a bad name is caught in both uses.
        if (!isSegment(stream.name) || !isSegment(stream.titleFolder) || !isSegment(stream.manifestName))
            throw std::runtime_error(at + ": \"name\", \"titleFolder\" and \"manifestName\" must be single path segments");
        qo::Json builds = arrayMember(s, "builds", at);
        for (size_t b = 0; b < builds.arrayLength(); ++b) {
            const std::string bat = at + ": builds[" + std::to_string(b) + "]";
            qo::Json o = objectAt(builds, b, at + ": builds");
            // A missing folder passes through resolve still empty, so the check below catches it
            // instead of publishing the base folder.
            Build build{textMember(o, "id", bat), resolve(baseFolder, textMember(o, "folder", bat))};
            if (build.id.empty() || build.folder.empty())
                throw std::runtime_error(bat + ": \"id\" and \"folder\" are required");
            stream.builds.push_back(std::move(build));
        }
        if (stream.builds.empty()) throw std::runtime_error(at + ": a stream needs at least one build");
        // The range is checked on the double, before the conversion to an unsigned index. With two
        // builds, 0 and 1 pass, 1.5 passes and is cut to 1, and 2 or -1 is refused. The default of
        // 0 is valid because an empty build list was refused above.
        const double current = numberMember(s, "current", at, 0);
        if (current < 0 || current >= double(stream.builds.size()))
            throw std::runtime_error(at + ": \"current\" is not the index of a build");
        stream.current = static_cast<size_t>(current);
        c.streams.push_back(std::move(stream));
    }

    // Without this member the launcher folder stays empty, and the service then packs an image
    // with no items.
    if (json.hasKey("launcher")) {
        qo::Json l = json.get("launcher");
        if (!l.isObject()) throw std::runtime_error(where + ": \"launcher\" must be an object");
        c.launcherFolder = resolve(baseFolder, textMember(l, "folder", where + ": launcher"));
        c.launcherChecksum = textMember(l, "checksum", where + ": launcher");
        c.launcherTls = boolMember(l, "tls", where + ": launcher", c.launcherTls);
    }

    if (json.hasKey("switches")) c.switches = Switches::fromJson(json.get("switches"), Switches{});
    return c;
}

// Reading and checking fail separately so that both kinds of error name the file: parse errors
// carry the path in front, errors in the content carry it at the end.
Config Config::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("development service configuration: cannot open " + path);
    qo::Json json;
    try {
        json = qo::Json::readFrom(in);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error("development service configuration " + path + ": " + e.what());
    }
    // Relative folders count from the configuration file, not from the working directory. Loading
    // "conf/dev.json" from /work gives the base /work/conf.
    const std::string base = std::filesystem::absolute(path).parent_path().string();
    try {
        return fromJson(json, base);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string(e.what()) + " (in " + path + ")");
    }
}

// The switches are copied out of mConfig because the parameter has been moved from by then. State
// is filled without the lock, which is possible only because no handler exists until the servers
// are made at the end.
Service::Service(Config config) : mConfig(std::move(config)), mSwitches(mConfig.switches) {
    for (const Account& a : mConfig.accounts) {
        // An account configured with a ticket counts as signed in from the start. If two accounts
        // share a ticket, the later one gets it.
        if (!a.ticket.empty()) mSessions[a.ticket] = a.name;
    }
    std::string image = launcherimage::pack(
        mConfig.launcherFolder.empty() ? std::vector<launcherimage::Item>{} : launcherimage::readFolder(mConfig.launcherFolder));
    mImage = std::move(image);
    // A configured text is served as it stands, even if it does not match the image. Otherwise it
    // is the image's own MD5 and a newline, 33 bytes together.
    mChecksumText = mConfig.launcherChecksum.empty() ? md5Hex(mImage) + "\n" : mConfig.launcherChecksum;

    for (const Stream& stream : mConfig.streams) {
        // Names are the keys of the map, so without this check a second stream of the same name
        // would overwrite the first one's host.
        if (mStreams.count(stream.name)) throw std::runtime_error("development service: stream \"" + stream.name + "\" given twice");
        StreamHost& s = mStreams[stream.name];
        s.stream = stream;
        DownloadHost::Options options;
        options.tls = mConfig.downloadTls;
        options.titleFolder = stream.titleFolder;
        options.manifestName = stream.manifestName;
        options.authSuffix = stream.authSuffix;
        s.host = std::make_unique<DownloadHost>(options);
        // Needs both the stream and its host in place, as it reads the build list and publishes to
        // the host.
        publishCurrent(s);
        // Keeps the order of the configuration for the stream list, which the map does not
        // preserve.
        mStreamOrder.push_back(stream.name);
    }
    // Must follow publishing, since the bundle names that faults are attached to come from the
    // published checksums.
    applyBundleFaults();

    loopback::HttpServer::Options online;
    online.tls = true;
    // The handlers keep a bare pointer to this object and a reference to their server, so neither
    // may go away while a request is running.
    online.extraRoutes = [this](httplib::Server& s, loopback::HttpServer& t) { addOnlineRoutes(s, t); };
    mOnline = std::make_unique<loopback::HttpServer>(online);
    loopback::HttpServer::Options launcher;
    launcher.tls = mConfig.launcherTls;
    launcher.extraRoutes = [this](httplib::Server& s, loopback::HttpServer& t) { addLauncherRoutes(s, t); };
    mLauncherHost = std::make_unique<loopback::HttpServer>(launcher);
}

// Members would otherwise be destroyed in the reverse order of their declaration; the explicit
// resets keep the shutdown independent of that order.
Service::~Service() {
    // The servers go first: no handler may run once the state below is gone.
    mOnline.reset();
    mLauncherHost.reset();
}

const std::string& Service::caFile() { return loopback::ThrowawayCa::get().caFile(); }

// Returns a copy taken under the lock, so a caller must not already hold mMutex.
Switches Service::switches() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSwitches;
}

// The inner block releases the lock before applyBundleFaults takes it again; holding it across the
// call would deadlock. In between, a handler may already see the new switches while the download
// hosts still apply the old faults.
void Service::setSwitches(const Switches& switches) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mSwitches = switches;
    }
    applyBundleFaults();
}

// Does not lock: newBuild calls it with mMutex held, and the constructor before there are servers.
// Bundle names are added to those of earlier builds, so later switch changes reach the old bundles
// too.
void Service::publishCurrent(StreamHost& s) {
    const Build& build = s.stream.builds[s.stream.current];
    publish::Options options;
    options.version = build.id;
    publish::Publication publication = publish::publishFolder(build.folder, options);
    s.host->publish(publication);
    for (const publish::Bundle& b : publication.bundles) s.bundles.push_back("hashed/" + b.checksum);
}

// Reads the switches without locking, so the caller must hold mMutex. The value -1 damages a
// bundle on every attempt, not just the first few.
Fault Service::bundleFault() const {
    Fault fault;
    if (mSwitches.corruptBundles) fault.corruptFirst = -1;
    fault.slowMs = mSwitches.slowDownloadMs;
    fault.bytesPerSecond = mSwitches.downloadBytesPerSecond;
    return fault;
}

// Replaces the whole fault of every bundle, which is how turning a switch off clears it. A fault
// set by hand on one of these bundles through downloadHost is overwritten as well.
void Service::applyBundleFaults() {
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto& [name, s] : mStreams) {
        for (const std::string& bundle : s.bundles) s.host->setFault(bundle, bundleFault());
    }
}

// Steps to the next build and returns its id. On the last one it stays there and publishes the
// same folder again: with three builds, index 1 becomes 2, and 2 stays 2. Handlers that need the
// lock wait until publishing is done.
std::string Service::newBuild(const std::string& stream) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mStreams.find(stream);
    if (it == mStreams.end()) throw std::runtime_error("development service: no stream \"" + stream + "\"");
    StreamHost& s = it->second;
    if (s.stream.current + 1 < s.stream.builds.size()) ++s.stream.current;
    publishCurrent(s);
    // Fresh bundles start without the active faults, so these are set here, directly, because
    // applyBundleFaults would try to take the lock already held.
    for (const std::string& bundle : s.bundles) s.host->setFault(bundle, bundleFault());
    return s.stream.builds[s.stream.current].id;
}

std::string Service::currentBuildId(const std::string& stream) const {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mStreams.find(stream);
    if (it == mStreams.end()) throw std::runtime_error("development service: no stream \"" + stream + "\"");
    return it->second.stream.builds[it->second.stream.current].id;
}

// The reference is used after the lock is released. It stays valid for the life of the service,
// because a stream's host is created once in the constructor and not replaced.
DownloadHost& Service::downloadHost(const std::string& stream) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mStreams.find(stream);
    if (it == mStreams.end()) throw std::runtime_error("development service: no stream \"" + stream + "\"");
    return *it->second.host;
}

void Service::setLauncherImage(std::string image, std::string checksumText) {
    std::lock_guard<std::mutex> lock(mMutex);
    mImage = std::move(image);
    // Hashes the member, since the parameter has just been moved from. Image and text change under
    // one lock, so no request sees the new image with the old text.
    mChecksumText = checksumText.empty() ? md5Hex(mImage) + "\n" : std::move(checksumText);
}

std::string Service::launcherImage() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mImage;
}

std::string Service::launcherChecksumText() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mChecksumText;
}

void Service::setStreamListReply(std::string text) {
    std::lock_guard<std::mutex> lock(mMutex);
    mStreamListReply = std::move(text);
}

std::vector<std::string> Service::recoveryMails() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRecoveryMails;
}

bool Service::validTicket(const std::string& ticket) const {
    std::lock_guard<std::mutex> lock(mMutex);
    return accountForTicket(ticket) != nullptr;
}

// The caller must hold mMutex. The ticket leads to an account name and the name to the entry in
// mConfig; the returned pointer refers into that list and is not owned by the caller.
const Account* Service::accountForTicket(const std::string& ticket) const {
    // A request without the header or parameter arrives here as empty text and is refused before
    // the lookup.
    if (ticket.empty()) return nullptr;
    auto it = mSessions.find(ticket);
    if (it == mSessions.end()) return nullptr;
    for (const Account& a : mConfig.accounts) {
        if (a.name == it->second) return &a;
    }
    return nullptr;
}

qo::Json Service::describe() const {
    qo::Json d = qo::Json::makeObject();
    d.set("serviceUrl", qo::Json::makeString(serviceUrl()));
    d.set("updateCheckUrl", qo::Json::makeString(updateCheckUrl()));
    d.set("setupUrl", qo::Json::makeString(setupUrl()));
    d.set("caFile", qo::Json::makeString(caFile()));
    qo::Json streams = qo::Json::makeObject();
    for (const auto& [name, s] : mStreams) streams.set(name, qo::Json::makeString(s.host->downloadUrl()));
    d.set("downloadUrls", streams);
    return d;
}

// Returns true once it has written a reply, and the handler must then return at once. Call it
// before locking mMutex: switches() takes that lock, and a delay under it would hold up the other
// requests. The delay also applies when a normal reply follows; a slowMs of 25 takes three steps,
// so at least 30 ms.
bool Service::misbehave(httplib::Response& res, loopback::HttpServer& server) {
    const Switches sw = switches();
    // Waits in short steps so that a stopping server is never held up for long.
    for (int waited = 0; waited < sw.slowMs && !server.stopping(); waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // With both switches on, the server error wins over the page that is not JSON.
    if (sw.serverError) {
        replyError(res, 500, 500, "Internal server error");
        return true;
    }
    if (sw.notJson) {
        // The status claims success, so a client can notice the failure only from the body or its
        // content type.
        res.status = 200;
        res.set_content("<html><body>Service temporarily unavailable</body></html>", "text/html");
        return true;
    }
    return false;
}

// The caller must hold mMutex. A non-empty text from setStreamListReply is sent unchanged, valid
// JSON or not, and setting it to empty brings the real list back.
std::string Service::streamList() const {
    if (!mStreamListReply.empty()) return mStreamListReply;
    qo::Json list = qo::Json::makeArray();
    for (const std::string& name : mStreamOrder) {
        const StreamHost& s = mStreams.at(name);
        qo::Json o = qo::Json::makeObject();
        o.set("TitleId", qo::Json::makeNumber(s.stream.titleId));
        o.set("StreamName", qo::Json::makeString(s.stream.name));
        // Taken from the current index on each request, so the list shows a new build as soon as
        // newBuild has returned.
        o.set("BuildId", qo::Json::makeString(s.stream.builds[s.stream.current].id));
        o.set("Description", qo::Json::makeString(s.stream.description));
        o.set("DownloadUrl", qo::Json::makeString(s.host->downloadUrl()));
        o.set("ManifestName", qo::Json::makeString(s.stream.manifestName));
        o.set("AuthSuffix", qo::Json::makeString(s.stream.authSuffix));
        o.set("TitleFolder", qo::Json::makeString(s.stream.titleFolder));
        list.push_back(o);
    }
    qo::Json reply = qo::Json::makeObject();
    reply.set("Streams", list);
    return compact(reply);
}

void Service::addOnlineRoutes(httplib::Server& server, loopback::HttpServer& host) {
    server.Post("/GC/Authenticate", [this, &host](const httplib::Request& req, httplib::Response& res) {
        if (misbehave(res, host)) return;
        qo::Json body;
        if (!readBody(req, res, body)) return;
        if (memberText(body, "AuthMethod") != "VornCredentials")
            return replyError(res, 400, 400, "Unsupported authentication method");
        // The title is checked before the credentials, so a wrong title gets a 400 even when name
        // and password are right.
        if (!body.get("TitleId").isNumber() || body.get("TitleId").asNumber() != mConfig.titleId)
            return replyError(res, 400, 400, "Unknown title");
        const std::string name = memberText(body, "VornName");
        const std::string password = memberText(body, "Password");
        // Taken only after the delay and the parsing. It covers the switches read below and the
        // new session.
        std::lock_guard<std::mutex> lock(mMutex);
        const Account* account = nullptr;
        for (const Account& a : mConfig.accounts) {
            if (a.name == name) account = &a;
        }
        // An unknown name, a wrong password and the switch give the same reply, so the client
        // cannot tell them apart. The switch refuses correct credentials too.
        if (!account || account->password != password || mSwitches.wrongPassword)
            return replyError(res, 401, 1001, "Invalid user name or password");
        qo::Json reply = qo::Json::makeObject();
        // With the switch on, sign-in still answers 200 with the account's names, but no session
        // is stored and the ticket member is left out.
        if (!mSwitches.noTicket) {
            const std::string ticket = randomTicket();
            // Adds to the sessions without ending earlier ones, so older tickets of the account
            // keep working.
            mSessions[ticket] = account->name;
            reply.set("SessionTicket", qo::Json::makeString(ticket));
        }
        reply.set("DisplayName", qo::Json::makeString(account->displayName));
        reply.set("VornName", qo::Json::makeString(account->name));
        reply.set("TitleId", qo::Json::makeNumber(mConfig.titleId));
        replyJson(res, 200, reply);
    });

    server.Get("/GC/UserInfo", [this, &host](const httplib::Request& req, httplib::Response& res) {
        if (misbehave(res, host)) return;
        std::lock_guard<std::mutex> lock(mMutex);
        const Account* account = accountForTicket(req.get_header_value("X-Authorization"));
        if (!account) return replyError(res, 401, 1002, "Session ticket is not valid");
        qo::Json reply = qo::Json::makeObject();
        reply.set("VornName", qo::Json::makeString(account->name));
        reply.set("DisplayName", qo::Json::makeString(account->displayName));
        reply.set("Email", qo::Json::makeString(account->email));
        replyJson(res, 200, reply);
    });

    server.Post("/GameClient/SendAccountRecoveryEmail", [this, &host](const httplib::Request& req, httplib::Response& res) {
        if (misbehave(res, host)) return;
        qo::Json body;
        if (!readBody(req, res, body)) return;
        const std::string email = memberText(body, "Email");
        std::lock_guard<std::mutex> lock(mMutex);
        for (const Account& a : mConfig.accounts) {
            // Accounts may have no address configured; without the empty check, a request lacking
            // one would match the first such account.
            if (!email.empty() && a.email == email) {
                mRecoveryMails.push_back(email);
                res.status = 200;  // the mail is on its way; nothing to say
                return;
            }
        }
        replyError(res, 404, 1003, "No account with that e-mail address");
    });

    server.Get("/Launcher/ListStreams", [this, &host](const httplib::Request& req, httplib::Response& res) {
        if (misbehave(res, host)) return;
        std::lock_guard<std::mutex> lock(mMutex);
        // Checked before the platform, so a bad ticket gets a 401 whichever platform is asked for.
        if (!accountForTicket(req.get_header_value("X-Authorization")))
            return replyError(res, 401, 1002, "Session ticket is not valid");
        // Another platform is no error here: it gets an empty list with status 200, whereas the
        // checksum route answers 404.
        if (req.get_param_value("Platform") != mConfig.platform) {
            res.status = 200;
            res.set_content(R"({"Streams":[]})", "application/json");
            return;
        }
        res.status = 200;
        res.set_content(streamList(), "application/json");
    });

    server.Get("/Launcher/StreamNews", [this, &host](const httplib::Request& req, httplib::Response& res) {
        if (misbehave(res, host)) return;
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mStreams.find(req.get_param_value("StreamName"));
        if (it == mStreams.end()) {
            res.status = 404;
            res.set_content("<html><body>No such stream</body></html>", "text/html");
            return;
        }
        // The ticket comes as a query parameter here, not as a header. A bad or missing one does
        // not refuse the page; it only adds the "not signed in" note.
        const bool signedIn = accountForTicket(req.get_param_value("ticket")) != nullptr;
        const Stream& s = it->second.stream;
        std::string page = "<html><body><h1>" + s.name + "</h1>" + s.news + "<p>Build " + s.builds[s.current].id +
                           (signedIn ? "" : " (not signed in)") + "</p></body></html>";
        res.status = 200;
        res.set_content(page, "text/html");
    });
}

void Service::addLauncherRoutes(httplib::Server& server, loopback::HttpServer& host) {
    server.Get("/Launcher/ChecksumV3", [this, &host](const httplib::Request& req, httplib::Response& res) {
        if (misbehave(res, host)) return;
        if (req.get_param_value("platform") != mConfig.platform) {
            res.status = 404;
            res.set_content("unknown platform", "text/plain");
            return;
        }
        std::lock_guard<std::mutex> lock(mMutex);
        // Computed from the image itself, not from mChecksumText, so a checksum text set by hand
        // does not change this reply.
        std::string sum = md5Hex(mImage);
        if (mSwitches.wrongImageChecksum) sum = md5Hex(mImage + "another build");
        // The reply is the digest, a space and the size in bytes. The switch claims one byte too
        // many, so an image of 500 bytes is announced as 501.
        const size_t size = mImage.size() + (mSwitches.wrongImageSize ? 1 : 0);
        res.status = 200;
        std::string reply = sum + " " + std::to_string(size);
        // The zeros follow the size directly, so the reply grows by 1 MiB and still looks like a
        // digest and one very long number.
        if (mSwitches.oversizedUpdateCheck) reply += std::string(1 << 20, '0');
        res.set_content(reply, "text/plain");
    });

    // Does not call misbehave, so the delay, server error and not-JSON switches leave these two
    // downloads alone; they have switches of their own.
    server.Get(R"(/KX/([^/]+)/([^/]+))", [this, &host](const httplib::Request& req, httplib::Response& res) {
        const std::string platform = req.matches[1];
        const std::string file = req.matches[2];
        std::lock_guard<std::mutex> lock(mMutex);
        if (platform == mConfig.platform && file == "appchksm.txt") {
            res.status = 200;
            std::string text = mChecksumText;
            if (mSwitches.oversizedChecksumFile) text += std::string(1 << 20, 'a');
            res.set_content(text, "text/plain");
        } else if (platform == mConfig.platform && file == "VornLauncher.dmg") {
            res.status = 200;
            // The provider runs after this handler has returned and released the lock, so it
            // shares ownership of a copy. A later setLauncherImage then cannot change a download
            // under way.
            auto image = std::make_shared<std::string>(mImage);
            // Served in pieces and counted, so a test sees how much went out before the
            // client gave up.
            const uint64_t total = mSwitches.oversizedImage ? image->size() + (uint64_t(64) << 20) : image->size();
            // Without the switch this equals the total, and the stall branch is not reached
            // because the end is tested first. With it, an image of 1001 bytes stops after 500.
            const uint64_t stallAt = mSwitches.stalledImage ? image->size() / 2 : total;
            res.set_chunked_content_provider(
                "application/octet-stream", [this, &host, image, total, stallAt](size_t offset, httplib::DataSink& sink) {
                    if (offset >= total) {
                        sink.done();
                        return true;
                    }
                    // Holds the connection open without sending more until the server stops, then
                    // returns false to abort the reply.
                    if (offset >= stallAt) {
                        while (!host.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                        return false;
                    }
                    char piece[16 * 1024];
                    // No piece crosses the stall point. For a stalled image of 40000 bytes the
                    // pieces are 16384 and 3616, which ends exactly at 20000. The result is at
                    // least 1, since offset is below both limits here.
                    const size_t n = size_t(std::min<uint64_t>({sizeof piece, total - offset, stallAt - offset}));
                    // Past the end of the real image, which only an oversized reply reaches, the
                    // bytes are letters running from A to Z by offset.
                    for (size_t i = 0; i < n; ++i)
                        piece[i] = offset + i < image->size() ? (*image)[offset + i] : char('A' + (offset + i) % 26);
                    if (host.stopping() || !sink.write(piece, n)) return false;
                    // Counted only once the sink has accepted the piece, so a write refused
                    // because the client has gone is left out.
                    mImageBytesServed += n;
                    return true;
                });
        } else {
            res.status = 404;
            res.set_content("not found", "text/plain");
        }
    });
}

} // namespace devservice
