#include "update/manifest_download.h"

#include <errno.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "net/http.h"
#include "qo/log.h"
#include "qo/pathutil.h"
#include "tesk/osutil.h"
#include "qo/strutil.h"
#include "qo/uri.h"
#include "update/apply.h"
#include "update/attempt.h"
#include "update/download.h"
#include "update/part_file.h"
#include "update/placed.h"
#include "update/room_check.h"
#include "update/step_plans.h"
#include "update/storage_log.h"
#include "update/support.h"
#include "tesk/file_faults.h"

namespace update {
namespace {

// Of a file beside a bundle's part, that holds a whole body in place of the rest until its digest
// matches: "<sha1>.bundle" kWholeSuffix kPartSuffix.
constexpr char kWholeSuffix[] = ".whole";

// Writes next to the target and renames it over, so a reader never sees half a file. The name
// beside it is one the sweep knows as ours, so a kill in between leaves nothing for good.
bool writeWhole(const std::string& path, const std::vector<char>& bytes) {
    const std::string temp = path + kPartSuffix;
    auto out = tesk::osutil::openFile<std::ofstream>(temp, std::ios::binary | std::ios::trunc);
    tesk::osutil::write(out, temp, bytes.data(), bytes.size());
    out.close();
    if (out && tesk::osutil::renameFile(temp, path)) return true;
    tesk::osutil::deleteFile(temp);
    return false;
}

// Received data on its way from the pump thread to the writers: blocks that keep their memory
// (and its pages) from one attempt and one bundle to the next, so that a running step allocates
// nothing per chunk. libcurl reuses its receive buffer as soon as the data callback returns, so
// the one copy into a block is the least the pump can do without waiting for the disk.
struct Block {
    // Large enough that the writer is woken rarely, small enough that a handful per transfer is
    // little memory.
    static constexpr size_t kBytes = 256 * 1024;

    struct Free {
        void operator()(char* p) const { std::free(p); }
    };
    std::unique_ptr<char, Free> data{static_cast<char*>(std::aligned_alloc(64, kBytes))};
    size_t size = 0;

    // Appends what fits; returns the count taken.
    size_t append(const char* from, size_t n) {
        n = std::min(n, kBytes - size);
        copyOut(data.get() + size, from, n);
        size += n;
        return n;
    }

private:
    // The writer reads the block on another core. Streaming stores skip fetching the
    // destination's lines into this core first, which cost the pump thread more than the copy
    // itself; the pump's own cache keeps libcurl's buffer instead.
    static void copyOut(char* to, const char* from, size_t n) {
#if defined(__SSE2__)
        const size_t head = std::min(n, (16 - (reinterpret_cast<uintptr_t>(to) & 15)) & 15);
        std::memcpy(to, from, head);
        to += head, from += head, n -= head;
        for (; n >= 64; n -= 64, to += 64, from += 64) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 32));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 48));
            _mm_stream_si128(reinterpret_cast<__m128i*>(to), a);
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + 16), b);
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + 32), c);
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + 48), d);
        }
#endif
        std::memcpy(to, from, n);
    }
};

// Makes the streaming stores of this thread visible before a block is handed to another.
inline void publishStores() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

// Hands out the blocks and bounds what the step holds in them: a transfer whose chunk would take
// it past its share, or the step past its whole, is paused (libcurl keeps the chunk and reads
// nothing more) until the writers have caught up, and then resumed. The pump thread never waits
// for the disk. Blocks come back to a free list, so the memory the step ever allocates is the
// most it held at once.
class BlockPool {
public:
    // One transfer's share, guarded by the pool's mutex.
    struct Account {
        size_t held = 0;      // blocks filling, queued or being written, plus those reserved
        size_t reserved = 0;  // set aside on resuming, for the chunk that comes again
        size_t want = 0;      // while paused: the blocks that chunk needs
        bool paused = false;
        qo::Ref<net::HttpRequest> request;  // resumed through it
    };

    explicit BlockPool(const detail::BundleQueueLimits& limits)
        : mPerTransfer(std::max<size_t>(2, limits.perTransfer / Block::kBytes)),
          mTotal(std::max(mPerTransfer, limits.total / Block::kBytes)) {}

    // Pump thread: room for `need` more blocks, or false: the transfer is paused, and resumed once
    // `wantOnResume` blocks fit.
    bool admit(Account& account, size_t need, size_t wantOnResume) {
        std::lock_guard<std::mutex> lock(mMutex);
        // The chunk it was resumed for is here: its reservation is counted afresh.
        unreserveLocked(account, account.reserved);
        if (need == 0) return true;
        if (!fits(account, need)) {
            account.paused = true;
            account.want = wantOnResume;
            mPaused.push_back(&account);
            ++mStats.pauses;
            return false;
        }
        holdLocked(account, need);
        return true;
    }

    // Returns blocks admitted but not taken.
    void unreserve(Account& account, size_t blocks) {
        std::lock_guard<std::mutex> lock(mMutex);
        unreserveLocked(account, blocks);
    }

    // A block for an admitted chunk of the file at `path`. Throws std::bad_alloc.
    std::unique_ptr<Block> take(const std::string& path) {
        if (tesk::faults::fail(tesk::faults::FileOp::Alloc, path)) throw std::bad_alloc();
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (!mFree.empty()) {
                std::unique_ptr<Block> block = std::move(mFree.back());
                mFree.pop_back();
                return block;
            }
        }
        auto block = std::make_unique<Block>();
        if (!block->data) throw std::bad_alloc();
        return block;
    }

    // A block the account held is free again; transfers that now fit are resumed.
    void give(Account& account, std::unique_ptr<Block> block) {
        block->size = 0;
        std::vector<qo::Ref<net::HttpRequest>> resumed;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mFree.push_back(std::move(block));
            --account.held;
            --mInUse;
            resumeFitting(resumed);
        }
        for (auto& request : resumed) request->resume();
    }

    // The account's transfer is over and its writer done: it holds nothing and waits for nothing.
    void close(Account& account) {
        std::vector<qo::Ref<net::HttpRequest>> resumed;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            unreserveLocked(account, account.reserved);
            if (account.paused) mPaused.erase(std::find(mPaused.begin(), mPaused.end(), &account));
            account.paused = false;
            resumeFitting(resumed);
        }
        for (auto& request : resumed) request->resume();
    }

    detail::BundleQueueStats stats() {
        std::lock_guard<std::mutex> lock(mMutex);
        detail::BundleQueueStats out = mStats;
        out.perTransferLimit = mPerTransfer * Block::kBytes;
        out.totalLimit = mTotal * Block::kBytes;
        return out;
    }

private:
    bool fits(const Account& account, size_t need) const {
        // A chunk larger than a transfer's share (libcurl reads at most its buffer, so only when
        // the limits are set below that) goes through once the transfer holds nothing.
        if (account.held == 0 && need > mPerTransfer) return true;
        return account.held + need <= mPerTransfer && mInUse + need <= mTotal;
    }
    void holdLocked(Account& account, size_t blocks) {
        account.held += blocks;
        mInUse += blocks;
        mStats.peakPerTransfer = std::max(mStats.peakPerTransfer, account.held * Block::kBytes);
        mStats.peakTotal = std::max(mStats.peakTotal, mInUse * Block::kBytes);
    }
    void unreserveLocked(Account& account, size_t blocks) {
        account.held -= blocks;
        mInUse -= blocks;
        account.reserved -= std::min(account.reserved, blocks);
    }
    // Oldest first. A transfer paused for its own share waits until its writer is half through,
    // so that it does not go at the disk's pace one block at a time; the room its chunk needs is
    // set aside, so that no other transfer takes it before the chunk comes again.
    void resumeFitting(std::vector<qo::Ref<net::HttpRequest>>& resumed) {
        for (auto it = mPaused.begin(); it != mPaused.end();) {
            Account& account = **it;
            if (account.held > mPerTransfer / 2 || !fits(account, account.want)) {
                ++it;
                continue;
            }
            account.paused = false;
            holdLocked(account, account.want);
            account.reserved += account.want;
            if (account.request) resumed.push_back(account.request);
            it = mPaused.erase(it);
        }
    }

    const size_t mPerTransfer;  // in blocks
    const size_t mTotal;
    std::mutex mMutex;
    std::vector<std::unique_ptr<Block>> mFree;
    size_t mInUse = 0;              // blocks held by every account, reservations included
    std::vector<Account*> mPaused;  // oldest first
    detail::BundleQueueStats mStats;
};

// The writer of one attempt: the chunk callback (pump thread) fills a block and hands it over
// once full; the writer (a pool of one thread, so in arrival order) appends whole blocks to the
// target file, which keeps the digest. After a failed write nothing more is appended, and the
// next chunk ends the transfer. close() hands over the last block, refuses chunks that arrive
// after it and waits for the writer.
class AttemptSink {
public:
    AttemptSink(detail::PartFile& target, BlockPool& blocks) : mTarget(&target), mBlocks(blocks), mWriter(1) {
        mBase = target.length();
    }
    ~AttemptSink() { close(); }
    AttemptSink(const AttemptSink&) = delete;
    AttemptSink& operator=(const AttemptSink&) = delete;

    // The bytes of the download held before this attempt's, for the pump thread to count.
    const std::atomic<uint64_t>& base() const { return mBase; }
    // Pump thread, before the first chunk: the body goes to `other` (empty) in place of the target.
    void redirect(detail::PartFile& other) {
        mTarget = &other;
        mBase = 0;
    }
    detail::PartFile& target() { return *mTarget; }
    // Before the transfer starts: the request a pause is lifted through.
    void attach(qo::Ref<net::HttpRequest> request) { mAccount.request = std::move(request); }

    // Pump thread only. False: nothing was taken, and the transfer is to pause until the pool
    // resumes it. Throws std::bad_alloc when a block cannot be had, and std::runtime_error once a
    // write failed.
    bool add(const char* data, size_t length) {
        if (mClosed.load(std::memory_order_relaxed)) return true;
        if (mFailed.load(std::memory_order_acquire)) throw std::runtime_error("Unable to write the received data");
        const size_t room = mFilling ? Block::kBytes - mFilling->size : 0;
        const size_t need = length > room ? (length - room + Block::kBytes - 1) / Block::kBytes : 0;
        if (!mBlocks.admit(mAccount, need, (length + Block::kBytes - 1) / Block::kBytes)) {
            // Everything a paused transfer holds goes on to the disk, and so comes back.
            if (mFilling && mFilling->size)
                handOver();
            else if (mFilling)
                mBlocks.give(mAccount, std::move(mFilling));
            return false;
        }
        size_t taken = 0;
        try {
            while (length) {
                if (!mFilling) {
                    mFilling = mBlocks.take(mTarget->path());
                    ++taken;
                }
                const size_t n = mFilling->append(data, length);
                data += n;
                length -= n;
                if (mFilling->size == Block::kBytes) handOver();
            }
        } catch (...) {
            mBlocks.unreserve(mAccount, need - std::min(need, taken));
            throw;
        }
        return true;
    }

    // Waits for every block; true when every write succeeded. Called after the transfer has
    // ended, so no chunk arrives meanwhile.
    bool close() {
        if (!mClosed.exchange(true)) {
            try {
                if (mFilling && mFilling->size) handOver();
            } catch (const std::bad_alloc&) {
                mFailed = true;  // the last bytes never reach the file
                if (!mError) mError = ENOMEM;
            }
            if (mFilling) mBlocks.give(mAccount, std::move(mFilling));
            mWriter.shutdown();
            mBlocks.close(mAccount);
        }
        return !mFailed.load();
    }
    // The errno of the failed write; 0 when none failed. After close().
    int error() const { return mError; }

private:
    void handOver() {
        publishStores();
        Block* block = mFilling.get();  // the pool's task function must stay copyable
        detail::PartFile* target = mTarget;
        mWriter.enqueue([this, block, target] {
            std::unique_ptr<Block> owned(block);
            if (!mFailed.load(std::memory_order_relaxed) && !target->append(owned->data.get(), owned->size)) {
                mError = target->error();
                mFailed.store(true, std::memory_order_release);
            }
            mBlocks.give(mAccount, std::move(owned));
        });
        // Only once queued: a queue that refused leaves the block with us.
        (void)mFilling.release();
    }

    detail::PartFile* mTarget;  // pump thread until the first chunk, then fixed
    std::atomic<uint64_t> mBase{0};
    std::atomic<bool> mFailed{false};
    int mError = 0;  // the writer's, then close()'s
    BlockPool& mBlocks;
    BlockPool::Account mAccount;
    std::unique_ptr<Block> mFilling;  // pump thread, then close()
    std::atomic<bool> mClosed{false};
    detail::WorkerPool mWriter;  // last: its thread stops before the members it uses go
};

// Done, given up (Damaged: every attempt brought the whole body, with another digest; Refused:
// its file cannot be written), or cancelled.
enum class Fetch { Done, Failed, Damaged, Refused, Cancelled };

// Sleeps for `duration` unless the flag is set, or becomes set meanwhile; true when it is.
bool waitUnlessCancelled(CancelFlag& cancelled, std::chrono::milliseconds duration) {
    struct Wake final : CancelFlag::Waiter {
        std::mutex mutex;
        std::condition_variable signal;
        bool woken = false;
        void wake() override {
            {
                std::lock_guard lock(mutex);
                woken = true;
            }
            signal.notify_all();
        }
    } waiter;
    CancelFlag::Registration registration(cancelled, waiter);
    std::unique_lock lock(waiter.mutex);
    waiter.signal.wait_for(lock, duration, [&] { return waiter.woken || cancelled.load(); });
    return cancelled.load();
}

// The first bytes of a reply that is not the bundle, as they read in a log line.
std::string shownStart(const char* data, size_t length) {
    std::string out;
    for (size_t i = 0; i < length && out.size() < 60; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        out += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.';
    }
    return out;
}

// One bundle's download: the part file, where the next attempt asks from, and what the host
// said of the bundle's length.
struct BundleFetch {
    UpdateContext& context;
    BlockPool& blocks;
    CancelFlag& cancelled;
    DownloadProgress& download;
    const std::string& url;
    const std::string& checksum;
    const std::string& path;
    uint64_t size;                  // the manifest's
    detail::PartFile part{path + kPartSuffix};
    // A whole body that came in place of the rest: beside the part until its digest matches.
    detail::PartFile whole{path + kWholeSuffix + kPartSuffix};
    bool fresh = false;             // ask for the whole file, not the rest (ranges are not served right)
    bool readEarlier = false;       // what an earlier run left is in the part's digest
    uint64_t wholeLength = 0;       // the bundle's length as the host announced it; 0 until known
    std::string digest{};           // of the attempt's file, for the log
    std::string refusal{};          // what the host answered in place of the bundle
    uint64_t from = 0;              // the first byte the attempt asked for
    int status = 0;                 // of the attempt's reply; 0 when none came
    int writeError = 0;             // of the attempt's file

    detail::AttemptReport attempt();
};

// One attempt. The part only ever grows by the bytes asked for: a reply that is not the rest of
// the bundle never touches it, and a whole body goes beside it until its digest matches.
detail::AttemptReport BundleFetch::attempt() {
    using R = detail::AttemptReport;
    R report;
    const detail::PartFile::Opened opened = part.open(&cancelled);
    if (!readEarlier && opened == detail::PartFile::Opened::Ready) {
        readEarlier = true;
        download.heldBefore = part.length();
    }
    // The bar keeps what is held while the transfer starts.
    download.restart(part.length());
    if (opened != detail::PartFile::Opened::Ready) {
        report.ending = opened == detail::PartFile::Opened::Cancelled ? R::Cancelled : R::WriteFailed;
        // No transfer runs, and the record must not stay running: not the host's fault.
        if (report.ending == R::Cancelled) download.cancel();
        else download.fail("Unable to write to output file " + path, FailureKind::None);
        writeError = part.error();
        report.storageRefusal = detail::isStorageRefusal(writeError);
        return report;
    }
    const uint64_t held = part.length();
    from = fresh ? 0 : held;
    report.resumed = from > 0;
    refusal.clear();
    status = 0;
    writeError = 0;
    int asideError = 0;
    bool redirected = false;
    bool discard = false;  // an error reply: its body is the error's text
    bool otherPart = false;
    bool refused = false;
    {
        AttemptSink sink(part, blocks);
        qo::Ref<net::HttpRequest> request = context.http()->createRequest();
        request->setURL(url);
        sink.attach(request);
        if (from) {
            QO_LOG_INFO << "Resuming " << checksum << " from byte " << from;
            request->addHeader("Range: bytes=" + std::to_string(from) + "-");
        }
        // Pump thread, before the body's first byte.
        request->setBodyStartHandler([&, held](const net::BodyStart& start) {
            status = start.status;
            const uint64_t total = start.status == 206 && start.ranged ? start.total
                                   : start.status == 200               ? start.length
                                                                       : 0;
            const bool sameWhole = !total || !wholeLength || total == wholeLength;
            // A failure's body is its error text; a 300 counts as a transfer that succeeded and
            // is no bundle either.
            if ((start.status < 200 || start.status > 299) && start.status != 300) {
                discard = true;
                return;
            }
            if (start.status == 206 && start.ranged && from == held && start.first == from && sameWhole) {
                if (total) wholeLength = total;
                return;
            }
            if (start.status == 206) {
                otherPart = true;
                throw std::runtime_error("The host sent another part of the file than the one asked for");
            }
            if (start.status == 200 && !held) {
                // The whole file into the empty part.
                if (start.length) wholeLength = start.length;
                return;
            }
            if (start.status == 200 && start.length == size && size) {
                // The whole body after all (a host that does not serve ranges): beside the part.
                if (whole.openEmpty() != detail::PartFile::Opened::Ready) {
                    asideError = whole.error();
                    throw std::runtime_error("Unable to write to output file " + whole.path());
                }
                sink.redirect(whole);
                redirected = true;
                wholeLength = start.length;
                download.bytesReceived = 0;
                return;
            }
            refused = true;
            refusal = std::to_string(start.status) +
                      (start.length ? " with a body of " + std::to_string(start.length) + " bytes"
                                    : std::string(" with a body of no stated length"));
        });
        // Counted as it is taken, for whoever watches the record while the transfer runs.
        request->setPausingDataHandler([&](const char* data, size_t length) {
            if (refused) {
                refusal += " beginning \"" + shownStart(data, length) + "\"";
                throw std::runtime_error("The host answered " + refusal + " in place of the bundle");
            }
            if (discard) return net::DataAction::Take;
            if (!sink.add(data, length)) return net::DataAction::Pause;
            download.bytesReceived.fetch_add(length, std::memory_order_relaxed);
            return net::DataAction::Take;
        });
        detail::runTransfer(*request, download, &sink.base());
        detail::finish(download);
        if (!sink.close()) writeError = sink.error();
    }
    detail::PartFile& file = redirected ? whole : part;
    digest = file.digest();
    report.added = redirected ? 0 : part.length() - held;
    if (!writeError) writeError = asideError;
    if (writeError) {
        report.ending = R::WriteFailed;
    } else if (digest == checksum && !refused) {
        // A digest that matches is the whole bundle, however the transfer ended: a connection
        // that broke after the last byte, a 416 for a part that was whole, a cancel just after.
        if (file.commitTo(path)) {
            if (redirected) part.discard();
            report.ending = R::Whole;
            return report;
        }
        writeError = file.error();
        report.ending = R::WriteFailed;
    } else if (cancelled) {
        report.ending = R::Cancelled;  // what arrived stays for the next run
    } else if (refused) {
        report.ending = R::NotTheBundle;
    } else if (otherPart) {
        report.ending = R::OtherPart;
    } else if ((download.complete && download.error.empty()) || status == 416) {
        // The whole body came, or the host has nothing past the part: the bytes are wrong.
        report.ending = R::Wrong;
        report.resumed = report.resumed && !redirected;
    } else {
        report.ending = R::Cut;
        report.failure = download.failure;
    }
    report.storageRefusal = report.ending == R::WriteFailed && detail::isStorageRefusal(writeError);
    if (redirected) whole.discard();
    if (report.ending == R::Wrong && !redirected) {
        part.discard();
        download.heldBefore = 0;
    }
    part.close();
    // The record says the attempt failed, also where the transfer itself succeeded.
    if (download.state() != DownloadState::Failed && report.ending != R::Cancelled) {
        if (download.state() != DownloadState::Running) download.restart(part.length());
        if (report.ending == R::WriteFailed)
            download.fail("Unable to write to output file " + path, FailureKind::None);
        else
            download.fail(refused ? "The host answered " + refusal + " in place of the bundle"
                                  : std::string("Download checksum mismatch"),
                          FailureKind::Service, status);
    }
    return report;
}

// The attempt's line in the log; `quiet` when a storage failure was logged once already.
void logAttempt(const BundleFetch& fetch, const detail::AttemptReport& report, detail::StorageNote& storage,
                bool& quiet) {
    using R = detail::AttemptReport;
    switch (report.ending) {
    case R::Whole:
    case R::Cancelled: return;
    case R::WriteFailed:
        // Counted once the bundle is given up, as any bundle is.
        quiet = !storage.failedUncounted(fetch.writeError, fetch.part.path());
        if (!quiet)
            QO_LOG_ERROR << "Unable to write to output file " << fetch.path
                         << (fetch.writeError ? std::string(": ") + strerror(fetch.writeError) : std::string());
        return;
    case R::NotTheBundle:
        QO_LOG_ERROR << "The host answered the request for " << fetch.checksum
                     << (fetch.from ? " from byte " + std::to_string(fetch.from) : std::string()) << " with "
                     << fetch.refusal
                     << ", not the bundle; the " << fetch.part.length() << " bytes held stay";
        return;
    case R::Wrong:
        QO_LOG_ERROR << "Download checksum mismatch. Expected: " << fetch.checksum << ", got: " << fetch.digest
                     << (fetch.status == 416 ? " (the host has nothing past the " + std::to_string(fetch.from) + " bytes held)"
                                             : std::string());
        return;
    case R::OtherPart:
    case R::Cut:
        QO_LOG_ERROR << "Encountered an error downloading " << net::redactUrl(fetch.url) << ": "
                     << fetch.download.error;
        return;
    }
}

// Attempts until the bundle is whole, the attempts that bring nothing are spent (three), the
// file cannot be written or the step is cancelled. The part file stays after a failed attempt,
// a cancel, the attempts given up and a kill: the next attempt, or the next run, asks the host
// for the rest only, and the digest covers the whole file. Only bytes known to be wrong (a whole
// body with another digest) start over; a failed write keeps what was written whole.
Fetch downloadAndChecksum(UpdateContext& context, BlockPool& blocks, CancelFlag& cancelled,
                          detail::StorageNote& storage, DownloadProgress& download, const std::string& url, const ManifestBundle& bundle,
                          const std::string& path) {
    const std::string& checksum = bundle.checksum;
    QO_LOG_INFO << "Downloading " << checksum << " to " << path;
    BundleFetch fetch{context, blocks, cancelled, download, url, checksum, path, bundle.size};
    detail::AttemptCount count;
    const RetryPauses pauses = context.retryPauses();
    for (;;) {
        const detail::AttemptReport report = fetch.attempt();
        const detail::Verdict verdict = detail::judgeAttempt(report, count, pauses);
        bool quiet = false;  // a storage failure logged once already
        logAttempt(fetch, report, storage, quiet);
        switch (verdict.next) {
        case detail::Verdict::Done:
            if (download.state() != DownloadState::Succeeded) {
                download.restart();
                download.succeed();
            }
            download.bytesReceived = download.expectedBytes.load();
            return Fetch::Done;
        case detail::Verdict::Stop: return Fetch::Cancelled;
        case detail::Verdict::StartOver:
            QO_LOG_WARN << (report.ending == detail::AttemptReport::OtherPart
                                ? "The host sent another part of " + checksum + " than asked for; downloading it whole"
                                : "The part of " + checksum + " held does not lead to its digest; downloading it whole");
            // A host that answers another part than asked for is asked for whole files from now
            // on; after wrong bytes the part is empty anyway.
            fetch.fresh = report.ending == detail::AttemptReport::OtherPart;
            continue;
        case detail::Verdict::GiveUp:
            if (!quiet)
                QO_LOG_ERROR << "Giving up on bundle " << checksum << ": "
                             << (report.storageRefusal ? "its file cannot be written (see above)"
                                                       : "three attempts failed (see above)");
            if (report.storageRefusal) return Fetch::Refused;
            return count.wholeButWrong == detail::kFruitlessAttempts ? Fetch::Damaged : Fetch::Failed;
        case detail::Verdict::GoOn: break;
        }
        download.bytesReceived = fetch.part.length();
        QO_LOG_WARN << "Retrying download of " << checksum << " to " << path;
        if (verdict.pause.count()) {
            download.waitForRetry(std::chrono::steady_clock::now() + verdict.pause);
            const bool stop = waitUnlessCancelled(cancelled, verdict.pause);
            download.retryingNow();
            if (stop) return Fetch::Cancelled;
        }
    }
}

// Refuses a download host this context may not use; true when it may.
bool transportAllowed(UpdateContext& context, UpdateProgress& progress, const std::string& url) {
    if (isAllowedTransport(url, context.allowPlainHttp())) return true;
    QO_LOG_ERROR << "Refusing to download " << net::redactUrl(url) << ": the download host must use HTTPS";
    ++progress.errors;
    return false;
}

} // namespace

std::string detail::bundleOfPart(const std::string& name) {
    const std::string part = std::string(".bundle") + kPartSuffix;
    const std::string whole = std::string(".bundle") + kWholeSuffix + kPartSuffix;
    if (name.size() < 40 || !isValidChecksum(qo::StringRange(name.data(), name.data() + 40))) return {};
    const std::string tail = name.substr(40);
    return tail == part || tail == whole ? name.substr(0, 40) : std::string();
}

namespace {

// Adds the bundles the stored manifest at `path` names; false when a file is there that cannot be
// read as a whole manifest (none there is nothing to add).
bool addNamedBundles(const std::string& path, size_t limit, std::set<std::string>& names) {
    if (path.empty() || !tesk::osutil::fileExists(path)) return true;
    try {
        const std::shared_ptr<Manifest> stored = Manifest::fromZippedFile(path, limit);
        if (!stored || !stored->complete) return false;
        for (const ManifestBundle& b : stored->bundles) names.insert(b.checksum);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

} // namespace

std::vector<std::string> detail::sweepableParts(UpdateContext& context, const std::set<std::string>& wanted) {
    std::set<std::string> kept = wanted;
    bool othersKnown = true;
    for (const std::string& other : context.otherStreamManifests())
        othersKnown &= addNamedBundles(other, context.manifestLimit(), kept);
    std::set<std::string> own;
    addNamedBundles(context.manifestOnDisk(), context.manifestLimit(), own);
    std::vector<std::string> sweepable;
    std::vector<tesk::FileInfo> items;
    tesk::osutil::listDir(context.tempDir().str(), items, tesk::NoRecurse);
    for (const tesk::FileInfo& item : items) {
        if (item.kind != tesk::FileInfo::File) continue;
        const std::string bundle = bundleOfPart(qo::path::basename(item.path).str());
        if (bundle.empty() || kept.count(bundle) || (!othersKnown && !own.count(bundle))) continue;
        sweepable.push_back(item.path);
    }
    return sweepable;
}

namespace {

// Part files nothing will go on from, at the start of the step: what this step's list and the
// new manifest name stays, and so does what another stream's stored manifest names.
void sweepParts(UpdateContext& context, const Manifest* manifest, const std::vector<ManifestBundle>& bundles) {
    std::set<std::string> kept;
    for (const ManifestBundle& b : bundles) kept.insert(b.checksum);
    if (manifest)
        for (const ManifestBundle& b : manifest->bundles) kept.insert(b.checksum);
    for (const std::string& path : detail::sweepableParts(context, kept)) {
        QO_LOG_INFO << "Removing " << path << ": no bundle of the manifest";
        if (!tesk::osutil::deleteFile(path)) QO_LOG_WARN << "Unable to remove " << path << " from the cache";
    }
}

} // namespace

uint64_t detail::heldBundleBytes(UpdateContext& context, const ManifestBundle& bundle) {
    if (!isValidChecksum(bundle.checksum)) return 0;
    const uint64_t held = tesk::osutil::fileSize(context.getSystemTempPath(bundle.checksum) + ".bundle" + kPartSuffix);
    return held == ~uint64_t(0) ? 0 : std::min(held, bundle.size);
}

uint64_t detail::keptBundleBytes(UpdateContext& context, const ManifestBundle& bundle) {
    if (isValidChecksum(bundle.checksum) &&
        tesk::osutil::fileSize(context.getSystemTempPath(bundle.checksum) + ".bundle") == bundle.size)
        return bundle.size;
    return heldBundleBytes(context, bundle);
}

std::shared_ptr<Manifest> downloadManifest(std::shared_ptr<UpdateContext> context,
                                           std::shared_ptr<UpdateProgress> progress, qo::StringRange name) {
    const std::string url = context->makeManifestUrl(name);
    ++progress->index;
    if (!transportAllowed(*context, *progress, url)) {
        progress->error = qo::stringprintf("Failed to download manifest: %s (the download host must use HTTPS)",
                                           name.str().c_str());
        progress->done = true;
        return nullptr;
    }
    QO_LOG_INFO << "Downloading manifest: " << net::redactUrl(url);
    DownloadProgress download(&progress->cancelled);
    std::vector<char> bytes;
    // A host away for a while or a transfer that stalled gets the bundles' attempts (spaced, for
    // a host away); a reply, even an error, is final. A manifest is fetched whole each time, so
    // no attempt brings anything to go on from.
    detail::AttemptCount count;
    const RetryPauses pauses = context->retryPauses();
    for (;;) {
        update::download(context->http(), url, download, bytes);
        if (progress->cancelled) return nullptr;
        if (download.complete && download.error.empty()) break;
        if (download.failure != FailureKind::Unreachable && download.failure != FailureKind::TimedOut) break;
        detail::AttemptReport report;
        report.failure = download.failure;
        const detail::Verdict verdict = detail::judgeAttempt(report, count, pauses);
        if (verdict.next != detail::Verdict::GoOn) break;
        const std::chrono::milliseconds pause = verdict.pause;
        QO_LOG_WARN << "Downloading manifest " << net::redactUrl(url) << " failed: " << download.error
                    << (!pause.count()          ? std::string("; trying again at once")
                        : pause.count() % 1000 == 0 ? "; trying again in " + std::to_string(pause.count() / 1000) + " s"
                                                    : "; trying again in " + std::to_string(pause.count()) + " ms");
        if (!pause.count()) continue;
        progress->retry.waitUntil(std::chrono::steady_clock::now() + pause);
        const bool stop = waitUnlessCancelled(progress->cancelled, pause);
        progress->retry.clear();
        if (stop) return nullptr;
    }
    noteFailure(*progress, download);

    const std::string shownUrl = net::redactUrl(url);
    auto fail = [&](const std::string& why) -> std::shared_ptr<Manifest> {
        QO_LOG_ERROR << why;
        ++progress->errors;
        progress->error = qo::stringprintf("Failed to download manifest: %s", name.str().c_str());
        progress->done = true;
        return nullptr;
    };
    if (!download.error.empty() || !download.complete) return fail(download.error);

    QO_LOG_INFO << " done!";
    QO_LOG_INFO << "Deserializing manifest";
    std::string json;
    if (!detail::inflateBuffer(bytes.data(), bytes.size(), json, context->manifestLimit()))
        return fail("Manifest " + shownUrl + " is not a complete gzip or zlib stream of at most " +
                    std::to_string(context->manifestLimit()) + " bytes");
    std::shared_ptr<Manifest> manifest;
    try {
        manifest = Manifest::fromJsonText(json);
    } catch (const std::runtime_error& e) {
        return fail("Manifest " + shownUrl + " is not JSON: " + e.what());
    }
    if (!manifest->complete) return fail("Manifest " + shownUrl + " was read only in part");

    QO_LOG_INFO << "Found " << manifest->bundles.size() << " bundles";
    context->setManifest(manifest);
    const std::string onDisk = context->manifestOnDisk();
    QO_LOG_INFO << "Writing manifest to " << onDisk;
    if (!writeWhole(onDisk, bytes)) {
        // An older manifest left under the name would pass for this build's on the next run.
        QO_LOG_WARN << "Unable to write manifest to " << onDisk;
        tesk::osutil::deleteFile(onDisk);
    }
    progress->done = true;
    return manifest;
}

void downloadManifestEntries(std::shared_ptr<UpdateContext> context, std::shared_ptr<UpdateProgress> progress,
                             std::shared_ptr<DownloadProgressAggregator> aggregator,
                             const std::vector<ManifestBundle>& bundles) {
    detail::downloadManifestEntries(std::move(context), std::move(progress), std::move(aggregator), bundles, {},
                                    nullptr);
}

void detail::downloadManifestEntries(std::shared_ptr<UpdateContext> context, std::shared_ptr<UpdateProgress> progress,
                                     std::shared_ptr<DownloadProgressAggregator> aggregator,
                                     const std::vector<ManifestBundle>& bundles, const BundleQueueLimits& limits,
                                     BundleQueueStats* stats) {
    // The first task that finds the step cancelled says so; the others end quietly.
    std::atomic<bool> aborted{false};
    // Bundles given up, and those of them whose every attempt came whole but damaged.
    std::atomic<uint32_t> damaged{0};
    detail::StorageNote storage(*context, detail::StorageNote::Cache, "bundle files");
    uint64_t neededBytes = 0;
    BlockPool blocks(limits);  // outlives the pool's tasks
    const std::shared_ptr<Manifest> manifest = context->manifest();
    const auto targets = detail::targetsByContent(manifest.get(), bundles);
    sweepParts(*context, manifest.get(), bundles);
    // A bundle file an earlier apply is still removing must not pass for a cached one.
    context->waitForRemovals();
    if (!detail::roomForUpdate(*context, *progress, bundles)) {
        progress->done = true;
        return;
    }
    {
        detail::WorkerPool pool(detail::stepPoolSize(std::thread::hardware_concurrency()));
        progress->total = static_cast<uint32_t>(bundles.size());
        const bool allowed =
            bundles.empty() || transportAllowed(*context, *progress, context->makeDownloadUrl(""));
        if (!allowed) progress->error = "Failed to download the update: the download host must use HTTPS";
        for (const ManifestBundle& bundle : bundles) {
            if (!allowed) break;
            std::shared_ptr<DownloadProgress> download = aggregator->addDownload(progress->cancelled);
            download->expectedBytes = bundle.size;
            const std::string checksum = bundle.checksum;
            if (!isValidChecksum(checksum)) {
                QO_LOG_ERROR << "Refusing bundle \"" << checksum << "\": not a lower-case SHA-1";
                ++progress->errors;
                continue;
            }
            neededBytes += bundle.size;
            const std::string path = context->getSystemTempPath(checksum) + ".bundle";
            const std::string url = context->makeDownloadUrl(qo::uriEncode(checksum, false, "/'!*:(),"));
            auto fetch = [context, progress, download, path, url, bundle, &aborted, &damaged, &storage, &blocks] {
                if (progress->cancelled) return;
                switch (downloadAndChecksum(*context, blocks, progress->cancelled, storage, *download, url, bundle,
                                            path)) {
                case Fetch::Done: break;
                case Fetch::Refused: ++progress->storageErrors; [[fallthrough]];
                case Fetch::Failed: ++progress->errors; break;
                case Fetch::Damaged:
                    ++damaged;
                    ++progress->errors;
                    break;
                case Fetch::Cancelled:
                    if (!aborted.exchange(true)) QO_LOG_INFO << "Aborting download, cancelled.";
                    break;
                }
            };
            auto received = [download] {
                download->bytesReceived = download->expectedBytes.load();
                download->succeed();
            };
            if (tesk::osutil::fileExists(path))
                QO_LOG_INFO << "Verifying on-disk file " << path;
            else if (!bundle.entries.empty())
                QO_LOG_INFO << "Verifying the contents of " << checksum << " in the cache and the game folder";
            // The plan reads digests: in the task.
            pool.enqueue([context, &bundle, &targets, path, received, fetch] {
                const detail::BundlePlan plan = detail::planBundle(*context, bundle, targets, detail::holdsContent);
                switch (plan.action) {
                case detail::BundlePlan::Verify:
                    if (readAndChecksum(path, nullptr) != bundle.checksum) return fetch();
                    QO_LOG_INFO << "Skipping " << path << ", checksum matches.";
                    return received();
                case detail::BundlePlan::Reuse: {
                    bool placed = false;  // some only in the game folder
                    for (const detail::CachedContent& c : plan.contents)
                        placed |= !c.inCache || c.found != c.candidates.front();
                    QO_LOG_INFO << "Skipping " << path << ", absent, but every content it holds is in the cache"
                                << (placed ? " or in place in the game folder" : "") << ", verified.";
                    return received();
                }
                case detail::BundlePlan::Refuse:
                case detail::BundlePlan::Fetch: return fetch();
                }
            });
        }
        pool.shutdown();
    }
    if (stats) *stats = blocks.stats();
    storage.summary();
    if (progress->errors && progress->error.empty()) {
        progress->error = "Failed to download one or more files. Check log for details.";
        progress->playerMessage = storage.message(neededBytes);
        // Only when nothing else went wrong: a host that could not be reached says so itself.
        if (progress->playerMessage.empty() && damaged.load() == progress->errors.load())
            progress->playerMessage =
                "The downloaded files were damaged on the way. They will be fetched again when you try again.";
    }
    progress->done = true;
}

} // namespace update
