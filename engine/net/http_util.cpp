/*
 * Makes text fit to leave the HTTP client: errors go to the log, URLs lose their secrets first,
 * and header lines are checked before sending.
 */
#include <string>

#include "net/http.h"
#include "net/http_log.h"
#include "qo/log.h"

namespace net {

void logError(const std::string& message) { QO_LOG_ERROR << message; }

// The fragment goes first, so a '?' inside it is not taken for the start of a query. "/p?a=1&b#x"
// becomes "/p?a=***&***".
std::string redactUrl(qo::StringRange url) {
    std::string_view text = url.view();
    const size_t hash = text.find('#');
    if (hash != std::string_view::npos) text = text.substr(0, hash);
    const size_t q = text.find('?');
    if (q == std::string_view::npos) return std::string(text);
    std::string out(text.substr(0, q + 1));
    std::string_view query = text.substr(q + 1);
    bool first = true;
    while (true) {
        const size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        if (!first) out += '&';
        first = false;
        // Splitting at the first '=' hides all of a value that holds further ones: "a=b=c" gives
        // "a=***".
        const size_t eq = pair.find('=');
        if (eq == std::string_view::npos) {
            // A bare item may itself be the credential.
            if (!pair.empty()) out += "***";
        } else {
            out += pair.substr(0, eq + 1);
            out += "***";
        }
        if (amp == std::string_view::npos) break;
        query = query.substr(amp + 1);
    }
    return out;
}

std::string stallMessage(int seconds) {
    return "Nothing received for " + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds") +
           "; the transfer was stopped";
}

bool isSafeHeaderLine(qo::StringRange line) {
    // Bytes are read as unsigned, so those from 0x80 up pass instead of comparing as negative. An
    // empty line passes too.
    for (unsigned char c : line.view())
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

} // namespace net
