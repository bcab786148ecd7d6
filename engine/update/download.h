// Blocking transfers over the shared HTTP loader: each runs one request on the caller's thread,
// waits until it is complete or its progress record's cancel flag is set, and reports in the
// record (see DownloadProgress for the three outcomes). Transport and HTTP
// failures never throw. The loader's pump thread must be running.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/http.h"
#include "qo/stringrange.h"
#include "update/progress.h"

namespace update {

// The body into `out` (emptied first; left empty on failure or cancellation).
void download(std::shared_ptr<net::HttpLoader> loader, qo::StringRange url, DownloadProgress& progress,
              std::vector<char>& out);

// The body to `onData`, chunk by chunk, on the loader's pump thread; nothing is stored. When this
// returns, also after a cancellation, `onData` is never called again.
void download(std::shared_ptr<net::HttpLoader> loader, qo::StringRange url, DownloadProgress& progress,
              const std::function<void(const char* data, size_t length)>& onData);

// The body as text, or "" on failure or cancellation. A non-empty `auth` is sent as the header
// "X-Authorization: <auth>"; one holding control characters fails the download unsent.
std::string downloadString(std::shared_ptr<net::HttpLoader> loader, qo::StringRange url,
                           DownloadProgress& progress, const std::string& auth);

namespace detail {

enum class TransferResult { Succeeded, Failed, Cancelled };

// Adds the "X-Authorization" header; false (with `progress` failed) when `auth` is unsafe.
bool addAuthorization(net::HttpRequest& request, DownloadProgress& progress, const std::string& auth);
// Executes the prepared request and waits for it: its end and a set cancel flag each wake the
// wait at once. On a cancellation it returns only once the request is complete, so no data
// callback runs after it. A record that had ended starts again; a failure or a
// cancellation ends it; a success leaves it running for the operation to finish. The request's
// result handler is its own while it runs. `base` (when not null): bytes of the download that an
// earlier attempt brought, counted in bytesReceived before those of this request.
TransferResult runTransfer(net::HttpRequest& request, DownloadProgress& progress,
                           const std::atomic<uint64_t>* base = nullptr);
// After the transfer: a running record succeeds, or is cancelled when the cancel flag is set by
// now. True when it succeeded here.
bool finish(DownloadProgress& progress);

} // namespace detail
} // namespace update
