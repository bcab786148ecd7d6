// The client of the relay in front of the launcher's browser (devtools_relay/devtools_relay.cpp): a test starts
// the launcher with relayEnvironment(...) and then evaluates script in the launcher's page, its
// results by value. Needs no test framework (the benchmarks use it too).
//
// The relay, and with it the socket, is replaced when the launcher replaces its browser: each
// evaluation connects anew when the last connection has ended.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "qo/json.h"

namespace devtools {

// The environment entries that put the relay in front of the launcher's browser, serving on the
// socket at socketPath (keep it in the test's own folder).
#ifndef VORN_DEVTOOLS_RELAY
#error "the build names the relay's program in VORN_DEVTOOLS_RELAY"
#endif
inline std::vector<std::string> relayEnvironment(const std::string& socketPath) {
    return {std::string("VORN_BROWSER=") + VORN_DEVTOOLS_RELAY, "VORN_RELAY_SOCKET=" + socketPath};
}

class Client {
public:
    explicit Client(std::string socketPath) : mPath(std::move(socketPath)) {}
    ~Client() { disconnect(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Evaluates the expression in the page's main frame; true with its value (by value: what
    // JSON can hold), false with the reason (no relay, no page yet, an exception thrown).
    bool evaluate(const std::string& expression, qo::Json& value, std::string& error,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        if (mFd < 0 && !connect(error)) return false;
        const int id = ++mNextId;
        qo::Json params = qo::Json::makeObject();
        params.set("expression", qo::Json::makeString(expression));
        params.set("returnByValue", qo::Json::makeBoolean(true));
        qo::Json command = qo::Json::makeObject();
        command.set("id", qo::Json::makeNumber(id));
        command.set("method", qo::Json::makeString("Runtime.evaluate"));
        command.set("params", params);
        std::ostringstream text;
        command.writeTo(text);
        std::string out = text.str();
        out += '\0';
        for (size_t done = 0; done < out.size();) {
            const ssize_t n = ::send(mFd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return lost("the relay's connection broke: " + std::string(std::strerror(errno)), error);
            done += size_t(n);
        }
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const size_t end = mBuffer.find('\0');
            if (end != std::string::npos) {
                const std::string message = mBuffer.substr(0, end);
                mBuffer.erase(0, end + 1);
                qo::Json reply;
                try {
                    std::istringstream in(message);
                    reply = qo::Json::readFrom(in);
                } catch (const std::exception& e) {
                    return lost(std::string("the relay sent what is not JSON: ") + e.what(), error);
                }
                if (!reply.isObject() || reply.get("id").asNumber() != id) continue;  // an older one's
                return unpack(reply, value, error);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return lost("no answer from the page within the limit", error);
            pollfd p{mFd, POLLIN, 0};
            const int r = poll(&p, 1, int(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) continue;
            char chunk[65536];
            const ssize_t n = ::recv(mFd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return lost("the relay closed the connection (its browser ended)", error);
            mBuffer.append(chunk, size_t(n));
        }
    }

    // The value, or a null value when the evaluation failed.
    qo::Json value(const std::string& expression) {
        qo::Json v;
        std::string error;
        return evaluate(expression, v, error) ? v : qo::Json();
    }

private:
    bool connect(std::string& error) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (mPath.size() >= sizeof address.sun_path) {
            error = "the relay's socket path is too long for a socket: " + mPath;
            return false;
        }
        std::memcpy(address.sun_path, mPath.c_str(), mPath.size());
        mFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (mFd < 0 || ::connect(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            error = "cannot connect to the relay at " + mPath + ": " + std::strerror(errno);
            disconnect();
            return false;
        }
        return true;
    }
    void disconnect() {
        if (mFd >= 0) ::close(mFd);
        mFd = -1;
        mBuffer.clear();
    }
    bool lost(const std::string& why, std::string& error) {
        error = why;
        disconnect();
        return false;
    }
    static bool unpack(const qo::Json& reply, qo::Json& value, std::string& error) {
        if (reply.hasKey("error")) {
            error = reply.get("error").get("message").asString("an error without a message");
            return false;
        }
        const qo::Json result = reply.get("result");
        if (!result.isObject()) {
            error = "a reply without a result";
            return false;
        }
        if (result.hasKey("exceptionDetails")) {
            const qo::Json details = result.get("exceptionDetails");
            const qo::Json exception = details.isObject() ? details.get("exception") : qo::Json();
            error = "the script threw: " +
                    (exception.isObject() ? exception.get("description").asString() : details.asString());
            return false;
        }
        const qo::Json remote = result.get("result");
        value = remote.isObject() ? remote.get("value") : qo::Json();
        return true;
    }

    std::string mPath;
    int mFd = -1;
    int mNextId = 0;
    std::string mBuffer;
};

} // namespace devtools
