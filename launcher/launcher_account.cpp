// LauncherGUI: the account operations' workers (sign-in with a password or a kept ticket, the
// account-recovery mail) and the stream list. Each worker publishes exactly one result.
#include <cmath>
#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "launcher/launcher_gui.h"
#include "qo/log.h"
#include "qo/strutil.h"
#include "update/download.h"
#include "update/json_request.h"
#include "update/platform.h"
#include "update/progress.h"

namespace {

// The low 16 bits of the number truncated toward zero; out-of-range and non-finite numbers give 0.
int16_t titleIdOf(double d) {
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return 0;
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(static_cast<int64_t>(d))));
}

} // namespace

update::UpdateProgress* LauncherGUI::installProgress(const char* message) {
    auto* record = new update::UpdateProgress;
    record->message = message;
    setProgress(record);
    return record;
}

void LauncherGUI::loginWorker(Operation& op, const std::string& user, const std::string& password) {
    update::UpdateProgress* record = installProgress("Logging in");
    update::DownloadProgress download(&record->cancelled);
    qo::Json body = qo::Json::makeObject();
    body.set("TitleId", qo::Json::makeNumber(mConfig.titleId));
    body.set("AuthMethod", qo::Json::makeString("VornCredentials"));
    body.set("VornName", qo::Json::makeString(user));
    body.set("Password", qo::Json::makeString(password));

    qo::Json reply;
    try {
        reply = update::jsonRequest(httpLoader(), mServiceUrl + "/GC/Authenticate", body.asString(), "application/json",
                                    download, "");
    } catch (const std::runtime_error& e) {
        // A reply that is not JSON is the service failing, not an answer to the player.
        setTicket("");
        publish(op, false, transferFailure(update::FailureKind::Service, e.what(), "Sign-in", Peer::Service));
        return;
    }
    const std::string failed = transferFailure(download, "Sign-in", Peer::Service);
    if (!failed.empty()) {
        setTicket("");
        publish(op, false, failed);
        return;
    }
    // A cancelled request gives null and a reply that is not an object has no members: neither
    // opens a session.
    if (!reply.isObject()) {
        setTicket("");
        publish(op, false, jError(reply.isNull() ? "Login cancelled" : "Unexpected reply from the service"));
        return;
    }
    const bool ok = download.error.empty();
    setTicket(ok ? reply.get("SessionTicket").asString("null") : std::string());
    std::string displayName = reply.get("DisplayName").asString("null");
    if (displayName.empty()) displayName = reply.get("VornName").asString("null");
    {
        std::lock_guard<std::mutex> lock(mSessionMutex);
        mDisplayName = displayName;
    }
    publish(op, ok, reply.asString());
}

void LauncherGUI::loginWithTicketWorker(Operation& op) {
    update::UpdateProgress* record = installProgress("Logging in");
    update::DownloadProgress download(&record->cancelled);
    const std::string ticket = sessionTicket();
    qo::Json reply;
    try {
        reply = update::jsonRequest(httpLoader(), mServiceUrl + "/GC/UserInfo", download, ticket);
    } catch (const std::runtime_error& e) {
        setTicket("");
        publish(op, false, transferFailure(update::FailureKind::Service, e.what(), "Sign-in with a ticket", Peer::Service));
        return;
    }
    const bool ok = download.error.empty();
    if (!ok) setTicket("");
    const std::string failed = transferFailure(download, "Sign-in with a ticket", Peer::Service);
    publish(op, ok, failed.empty() ? reply.asString() : failed);
}

void LauncherGUI::accountInfoWorker(Operation& op, const std::string& email) {
    update::UpdateProgress* record = installProgress("Retrieving account info");
    update::DownloadProgress download(&record->cancelled);
    qo::Json body = qo::Json::makeObject();
    body.set("TitleId", qo::Json::makeNumber(4));
    body.set("Email", qo::Json::makeString(email));
    try {
        update::jsonRequest(httpLoader(), mServiceUrl + "/GameClient/SendAccountRecoveryEmail", body.asString(),
                            "application/json", download, "");
    } catch (const std::runtime_error&) {
        // The reply is not used: the transfer alone decides.
    }
    if (download.error.empty()) return publish(op, true, "");
    // Only the service's own refusal means that there is no such account.
    const std::string failed = transferFailure(download, "The account recovery mail", Peer::Service);
    publish(op, false, failed.empty() ? jMsg("No account found with that email address.") : failed);
}

void LauncherGUI::listStreamsWorker(Operation& op) {
    update::UpdateProgress* record = installProgress("Listing streams");
    update::DownloadProgress download(&record->cancelled);
    const std::string url = qo::stringprintf("%s/Launcher/ListStreams?Platform=%s", mServiceUrl.c_str(),
                                             update::getPlatformFriendlyName().c_str());
    const std::string text = update::downloadString(httpLoader(), url, download, sessionTicket());
    // Only a list the service sent replaces the streams known: after a failed or cancelled
    // transfer they stay, so that an installed build can still be checked and started.
    const std::string failed = transferFailure(download, "The stream list", Peer::Service);
    if (!failed.empty()) return publish(op, false, failed);
    if (!download.complete || !download.error.empty()) {
        if (download.complete) QO_LOG_ERROR << "Couldn't parse stream information";
        else QO_LOG_INFO << "Stream list cancelled";
        return publish(op, false, jMsg("Couldn't parse stream information"));
    }
    mStreams.clear();
    try {
        std::istringstream in(text);
        const qo::Json streams = qo::Json::readFrom(in).get("Streams");
        const size_t count = streams.arrayLength();
        for (size_t i = 0; i < count; ++i) {
            const qo::Json s = streams.get(i);
            StreamInfo info;
            info.StreamName = s.get("StreamName").asString("null");
            info.BuildId = s.get("BuildId").asString("null");
            info.Description = s.get("Description").asString("null");
            info.DownloadUrl = s.get("DownloadUrl").asString("null");
            info.ManifestName = s.get("ManifestName").asString("null");
            info.AuthSuffix = s.get("AuthSuffix").asString("null");
            info.TitleFolder = s.get("TitleFolder").asString("null");
            info.TitleId = titleIdOf(s.get("TitleId").asNumber(0));
            mStreams[info.StreamName] = info;
        }
    } catch (const std::runtime_error&) {
        QO_LOG_ERROR << "Couldn't parse stream information";
        publish(op, false, jMsg("Couldn't parse stream information"));
        return;
    }
    publish(op, true, text);
}

void LauncherGUI::setTicket(const std::string& ticket) {
    std::lock_guard<std::mutex> lock(mSessionMutex);
    mSessionTicket = ticket;
}
