// Log lines of the HTTP client (private to engine/net).
#pragma once

#include <string>

namespace net {

void logError(const std::string& message);

} // namespace net
