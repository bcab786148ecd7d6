// JSON requests over the shared HTTP loader: a GET, or a POST of the caller's body, whose reply
// is read as one JSON value. Blocking, like the downloads (update/download.h).
#pragma once

#include <memory>
#include <string>

#include "net/http.h"
#include "qo/json.h"
#include "qo/stringrange.h"
#include "update/progress.h"

namespace update {

// A POST of postData as contentType when postData is not empty, else a GET (no content type).
// A non-empty `auth` goes in "X-Authorization". Results:
//   cancelled (whatever happened before): null;
//   transport failure or a status outside 200 to 300: {"ErrorCode": -1, "Message": text};
//   an empty body: {}; otherwise the first JSON value of the body (trailing text is ignored).
// Throws std::runtime_error when the body is not JSON.
qo::Json jsonRequest(std::shared_ptr<net::HttpLoader> loader, qo::StringRange url, qo::StringRange postData,
                     qo::StringRange contentType, DownloadProgress& progress, const std::string& auth);
qo::Json jsonRequest(std::shared_ptr<net::HttpLoader> loader, qo::StringRange url, DownloadProgress& progress,
                     const std::string& auth);

} // namespace update
