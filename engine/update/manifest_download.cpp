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
#include "update/download.h"
#include "update/placed.h"
#include "update/room_check.h"
#include "update/storage_log.h"
#include "update/support.h"
#include "tesk/file_faults.h"

namespace update {
namespace {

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

// The destination of one attempt: the file, the running digest and the writer thread. The chunk
// callback (pump thread) fills a block and hands it over once full; the writer (a pool of one
// thread, so in arrival order) hashes and writes whole blocks. close() hands over the last block,
// refuses chunks that arrive after it and waits for the writer.
class AttemptSink {
public:
    // With `resumeFrom`, the attempt goes on after that many bytes of the file, which go into the
    // digest first; when the file does not hold them all, it starts over (offset() 0).
    AttemptSink(const std::string& path, BlockPool& blocks, uint64_t resumeFrom = 0)
        : mPath(path), mBlocks(blocks), mWriter(1) {
        if (resumeFrom && !hashFirst(path, resumeFrom, mSha)) {
            mSha.reset();
            resumeFrom = 0;
        }
        mBase = resumeFrom;
        mOut = tesk::osutil::openFile<std::ofstream>(path,
                                                     std::ios::binary | (resumeFrom ? std::ios::app : std::ios::trunc));
        mOpened = static_cast<bool>(mOut);
        mError = mOpened ? 0 : errno;
    }
    ~AttemptSink() { close(); }
    AttemptSink(const AttemptSink&) = delete;
    AttemptSink& operator=(const AttemptSink&) = delete;

    bool opened() const { return mOpened; }
    // The bytes of the file the attempt goes on from; base() is the same, for the pump thread to
    // change and others to read.
    uint64_t offset() const { return mBase.load(); }
    const std::atomic<uint64_t>& base() const { return mBase; }

    // Pump thread, before the first chunk: the body comes from its start after all. Truncates
    // the file and the digest.
    void startOver() {
        if (!mBase.load()) return;
        mBase = 0;
        mSha.reset();
        mOut.close();
        mOut = tesk::osutil::openFile<std::ofstream>(mPath, std::ios::binary | std::ios::trunc);
        if (!mOut) {
            if (!mError) mError = errno;
            mOut.setstate(std::ios::badbit);
        }
    }
    // The errno of the first failed open or write; 0 when none failed or gave none. After close().
    int error() const { return mError; }

    // Before the transfer starts: the request a pause is lifted through.
    void attach(qo::Ref<net::HttpRequest> request) { mAccount.request = std::move(request); }

    // Pump thread only. False: nothing was taken, and the transfer is to pause until the pool
    // resumes it. Throws std::bad_alloc when a block cannot be had.
    bool add(const char* data, size_t length) {
        if (mClosed.load(std::memory_order_relaxed) || !mOpened) return true;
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
                    mFilling = mBlocks.take(mPath);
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

    // Waits for every block and closes the file; true when every write succeeded. Called after
    // the transfer has ended, so no chunk arrives meanwhile.
    bool close() {
        if (!mClosed.exchange(true)) {
            try {
                if (mFilling && mFilling->size) handOver();
            } catch (const std::bad_alloc&) {
                mOut.setstate(std::ios::badbit);  // the last bytes never reach the file
                if (!mError) mError = ENOMEM;
            }
            if (mFilling) mBlocks.give(mAccount, std::move(mFilling));
            mWriter.shutdown();
            mBlocks.close(mAccount);
            const bool written = !mOut.bad() && !mOut.fail();
            mOut.close();
            if (written && !mOut && !mError) mError = errno;  // the last block, on close
        }
        return mOpened && !mOut.bad() && !mOut.fail();
    }

    std::string digest() { return mSha.hex(); }

private:
    void handOver() {
        publishStores();
        Block* block = mFilling.get();  // the pool's task function must stay copyable
        mWriter.enqueue([this, block] {
            std::unique_ptr<Block> owned(block);
            mSha.add(owned->data.get(), owned->size);
            if (!tesk::osutil::write(mOut, mPath, owned->data.get(), owned->size) && !mError) mError = errno;
            mBlocks.give(mAccount, std::move(owned));
        });
        // Only once queued: a queue that refused leaves the block with us.
        (void)mFilling.release();
    }

    // The first `bytes` of the file into `sha`; false when it holds fewer.
    static bool hashFirst(const std::string& path, uint64_t bytes, detail::Digest& sha) {
        auto in = tesk::osutil::openFile<std::ifstream>(path, std::ios::binary);
        if (!in) return false;
        ChunkedReader reader(in, kChunkSize, static_cast<int64_t>(bytes), path);
        uint64_t read = 0;
        while (reader.readBytes()) {
            sha.add(reader.buffer.data(), reader.buffer.size());
            read += reader.buffer.size();
        }
        return !reader.error && read == bytes;
    }

    std::string mPath;
    detail::Digest mSha{detail::Digest::Sha1};
    std::atomic<uint64_t> mBase{0};
    std::ofstream mOut;
    bool mOpened = false;
    int mError = 0;  // the open's, then the writer's, then close()'s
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

// The pauses of detail::setRetryPauses().
std::atomic<int64_t> gSecondPauseMs{1000}, gThirdPauseMs{4000};

// The pause before the next attempt when the host could not be reached or the connection broke
// off: a host that is away for a moment (a dropped network, a restart) is back by then. A
// stalled attempt has waited out its limit already, and a reply, a damaged body or a failed
// write is no better for waiting.
std::chrono::milliseconds retryPause(const DownloadProgress& download, int failedAttempt) {
    if (download.failure != FailureKind::Unreachable) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(failedAttempt == 1 ? gSecondPauseMs.load() : gThirdPauseMs.load());
}

// Up to three attempts. Each writes beside the bundle's name and renames the file to it once its
// digest matches, so a file under that name is always a complete bundle (and a later run's cache
// check keeps it). The part file stays after a failed attempt, a cancel, the attempts given up
// and a kill: the next attempt, or the next run, asks the host for the rest only, and the digest
// covers the whole file. Only a part known to be wrong (a whole body with another digest, a
// failed write) starts over. A cancel ends the attempts at once, without a retry, and so does a
// disk that is full or may not be written.
Fetch downloadAndChecksum(UpdateContext& context, BlockPool& blocks, CancelFlag& cancelled,
                          detail::StorageFailure& storage, detail::StorageLog& storageLog, UpdateProgress& step,
                          DownloadProgress& download, const std::string& url, const std::string& checksum,
                          const std::string& path) {
    QO_LOG_INFO << "Downloading " << checksum << " to " << path;
    const std::string part = path + kPartSuffix;
    int mismatches = 0;
    // What an earlier attempt or run left in the part file.
    const uint64_t held = tesk::osutil::fileExists(part) ? tesk::osutil::fileSize(part) : 0;
    uint64_t resumeFrom = held != ~uint64_t(0) ? held : 0;
    uint64_t wholeLength = 0;  // the bundle's length as the host announced it; 0 until known
    bool restartedWhole = false;
    bool refused = false;  // the file cannot be written
    bool quiet = false;    // a storage failure logged once already
    for (int attempt = 1; attempt <= 3; ++attempt) {
        // The bar keeps what is held while the part is read back.
        download.restart(resumeFrom);
        bool writeFailed;
        int writeError = 0;
        std::string digest;
        bool otherPart = false;  // a resumed attempt got another part than it asked for
        bool resumed = false;    // the attempt went on from bytes already held
        {
            AttemptSink sink(part, blocks, resumeFrom);
            if (sink.opened()) {
                qo::Ref<net::HttpRequest> request = context.http()->createRequest();
                request->setURL(url);
                sink.attach(request);
                const uint64_t from = sink.offset();
                download.bytesReceived = from;
                if (from) {
                    QO_LOG_INFO << "Resuming " << checksum << " from byte " << from;
                    request->addHeader("Range: bytes=" + std::to_string(from) + "-");
                }
                // Pump thread: a reply that is not a success has nothing of the bundle.
                bool discard = false;
                request->setBodyStartHandler([&sink, &download, &wholeLength, &otherPart, &discard,
                                              from](const net::BodyStart& start) {
                    const uint64_t total = start.status == 206 && start.ranged ? start.total
                                           : start.status == 200               ? start.length
                                                                               : 0;
                    const bool sameWhole = !total || !wholeLength || total == wholeLength;
                    if (total && (start.status == 200 || start.status == 206)) wholeLength = total;
                    if (start.status < 200 || start.status > 299) {
                        discard = true;
                        return;
                    }
                    if (!from) return;
                    if (start.status == 206 && start.ranged && start.first == from && sameWhole) return;
                    if (start.status != 206) {
                        // The whole body after all (a host that does not serve ranges).
                        sink.startOver();
                        download.bytesReceived = 0;
                        return;
                    }
                    otherPart = true;
                    throw std::runtime_error("The host sent another part of the file than the one asked for");
                });
                // Counted as it is taken, for whoever watches the record while the transfer runs.
                request->setPausingDataHandler([&sink, &download, &discard](const char* data, size_t length) {
                    if (discard) return net::DataAction::Take;
                    if (!sink.add(data, length)) return net::DataAction::Pause;
                    download.bytesReceived.fetch_add(length, std::memory_order_relaxed);
                    return net::DataAction::Take;
                });
                detail::runTransfer(*request, download, &sink.base());
                detail::finish(download);
                resumed = sink.offset() > 0;
            } else {
                // No transfer runs, and the record must not stay running: it failed here. Not
                // the host's fault, so no failure kind.
                download.fail("Unable to write to output file " + path, FailureKind::None);
            }
            writeFailed = !sink.close();
            if (writeFailed) {
                writeError = sink.error();
                storage.note(writeError, part);
            }
            digest = sink.digest();
        }
        // A digest that matches is the whole bundle, however the transfer ended: a connection
        // that broke after the last byte, a 416 for a part that was whole, a cancel just after.
        const bool whole = !writeFailed && digest == checksum;
        if (whole && tesk::osutil::renameFile(part, path)) {
            if (download.state() != DownloadState::Succeeded) {
                download.restart();
                download.succeed();
            }
            download.bytesReceived = download.expectedBytes.load();
            return Fetch::Done;
        }
        if (cancelled) return Fetch::Cancelled;  // what arrived stays for the next run
        if (otherPart && !restartedWhole) {
            // Not the host being away: the whole file at once, in place of this attempt.
            restartedWhole = true;
            QO_LOG_WARN << "The host sent another part of " << checksum << " than asked for; downloading it whole";
            resumeFrom = 0;
            --attempt;
            continue;
        }
        // The whole body came, or the host has nothing past the part: the bytes held are wrong.
        const bool wrong = !writeFailed && !whole &&
                           ((download.complete && download.error.empty()) || download.status == 416);
        refused = writeFailed ? detail::isStorageRefusal(writeError) : whole && detail::isStorageRefusal(errno);
        const int storageError = writeFailed ? writeError : whole ? errno : 0;
        if (writeFailed || whole) {
            quiet = !storageLog.note(step, storageError);
            if (!quiet)
                QO_LOG_ERROR << "Unable to write to output file " << path
                             << (storageError ? std::string(": ") + strerror(storageError) : std::string());
        } else if (wrong && download.status == 416) {
            QO_LOG_ERROR << "Download checksum mismatch. Expected: " << checksum << ", got: " << digest
                         << " (the host has nothing past the " << resumeFrom << " bytes held)";
        } else if (!wrong) {
            QO_LOG_ERROR << "Encountered an error downloading " << net::redactUrl(url) << ": " << download.error;
        } else {
            QO_LOG_ERROR << "Download checksum mismatch. Expected: " << checksum << ", got: " << digest;
            if (!resumed) ++mismatches;
        }
        // What is known to be wrong goes; anything else is the start of the bundle.
        if (writeFailed || wrong) tesk::osutil::deleteFile(part);
        if (wrong && resumed && !restartedWhole) {
            // The part held does not lead to the bundle's digest: once more from its start, in
            // place of this attempt.
            restartedWhole = true;
            QO_LOG_WARN << "The part of " << checksum << " held does not lead to its digest; downloading it whole";
            resumeFrom = 0;
            --attempt;
            continue;
        }
        // A full disk or a folder that may not be written stays so for the next attempt.
        if (refused || attempt == 3) break;
        const uint64_t left = writeFailed || wrong ? 0 : tesk::osutil::fileSize(part);
        resumeFrom = left != ~uint64_t(0) ? left : 0;
        download.bytesReceived = resumeFrom;
        QO_LOG_WARN << "Retrying download of " << checksum << " to " << path;
        const std::chrono::milliseconds pause = retryPause(download, attempt);
        if (pause.count()) {
            download.waitForRetry(std::chrono::steady_clock::now() + pause);
            const bool stop = waitUnlessCancelled(cancelled, pause);
            download.retryingNow();
            if (stop) return Fetch::Cancelled;
        }
    }
    if (!quiet)
        QO_LOG_ERROR << "Giving up on bundle " << checksum << ": "
                     << (refused ? "its file cannot be written (see above)" : "three attempts failed (see above)");
    if (refused) return Fetch::Refused;
    return mismatches == 3 ? Fetch::Damaged : Fetch::Failed;
}

// Where a content of a bundle may be found without the bundle: the file the unpacking made of it
// in the cache (a run stopped after the unpacking, which removed the bundle's file), or a
// game-folder file of one of its entries that the apply put in place already (a run stopped or
// failed during the apply). Only files with the entry's size are named, so that a fresh update
// reads little here; their digests decide.
struct CachedContent {
    std::string checksum;
    uint64_t size = 0;
    std::vector<std::string> candidates;  // the cache's file first
    bool inCache = false;                 // the first candidate is the cache's file
};

// Every content of the bundle with at least one candidate, or empty when any has none; an empty
// bundle has nothing to reuse.
std::vector<CachedContent> unpackedContents(UpdateContext& context, const ManifestBundle& bundle,
                                           const detail::ContentTargets& targets) {
    std::vector<CachedContent> contents;
    std::set<std::string> seen;
    for (const ManifestEntry& entry : bundle.entries) {
        if (!isValidChecksum(entry.checksum)) return {};
        if (!seen.insert(entry.checksum).second) continue;
        CachedContent c{entry.checksum, entry.size, {}};
        std::string cached = context.getSystemTempPath(entry.checksum);
        if (tesk::osutil::fileSize(cached) == entry.size) {
            c.candidates.push_back(std::move(cached));
            c.inCache = true;
        }
        for (std::string& placed : detail::targetsOfSize(context, targets, entry.checksum, entry.size))
            c.candidates.push_back(std::move(placed));
        if (c.candidates.empty()) return {};
        contents.push_back(std::move(c));
    }
    return contents;
}

// The first candidate whose digest is the content's; "" when none is.
std::string verifiedCandidate(const CachedContent& content) {
    for (const std::string& file : content.candidates)
        if (detail::holdsContent(file, content.size, content.checksum)) return file;
    return {};
}

// Refuses a download host this context may not use; true when it may.
bool transportAllowed(UpdateContext& context, UpdateProgress& progress, const std::string& url) {
    if (isAllowedTransport(url, context.allowPlainHttp())) return true;
    QO_LOG_ERROR << "Refusing to download " << net::redactUrl(url) << ": the download host must use HTTPS";
    ++progress.errors;
    return false;
}

// The name of a bundle's part file below the cache folder: "<sha1>.bundle" and the suffix.
bool isBundlePartName(const std::string& name) {
    const std::string tail = std::string(".bundle") + kPartSuffix;
    return name.size() == 40 + tail.size() && isValidChecksum(qo::StringRange(name.data(), name.data() + 40)) &&
           name.compare(40, tail.size(), tail) == 0;
}

// Part files of bundles that neither this step's list nor the manifest names: a build that
// replaced the one they were for leaves them, and nothing would go on from them.
void sweepParts(UpdateContext& context, const Manifest* manifest, const std::vector<ManifestBundle>& bundles) {
    std::set<std::string> named;
    for (const ManifestBundle& b : bundles) named.insert(b.checksum);
    if (manifest)
        for (const ManifestBundle& b : manifest->bundles) named.insert(b.checksum);
    std::vector<tesk::FileInfo> items;
    tesk::osutil::listDir(context.tempDir().str(), items, tesk::NoRecurse);
    for (const tesk::FileInfo& item : items) {
        if (item.kind != tesk::FileInfo::File) continue;
        const std::string name = qo::path::basename(item.path).str();
        if (!isBundlePartName(name) || named.count(name.substr(0, 40))) continue;
        QO_LOG_INFO << "Removing " << item.path << ": no bundle of the manifest";
        if (!tesk::osutil::deleteFile(item.path)) QO_LOG_WARN << "Unable to remove " << item.path << " from the cache";
    }
}

} // namespace

void detail::setRetryPauses(const RetryPauses& pauses) {
    gSecondPauseMs = pauses.second.count();
    gThirdPauseMs = pauses.third.count();
}

detail::RetryPauses detail::retryPauses() {
    return {std::chrono::milliseconds(gSecondPauseMs.load()), std::chrono::milliseconds(gThirdPauseMs.load())};
}

uint64_t detail::heldBundleBytes(UpdateContext& context, const ManifestBundle& bundle) {
    if (!isValidChecksum(bundle.checksum)) return 0;
    const uint64_t held = tesk::osutil::fileSize(context.getSystemTempPath(bundle.checksum) + ".bundle" + kPartSuffix);
    return held == ~uint64_t(0) ? 0 : std::min(held, bundle.size);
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
    // A host away for a moment or a transfer that stalled gets the bundles' three attempts
    // (spaced, for a host away); a reply, even an error, is final.
    for (int attempt = 1;; ++attempt) {
        update::download(context->http(), url, download, bytes);
        if (progress->cancelled) return nullptr;
        if (download.complete && download.error.empty()) break;
        const bool again = download.failure == FailureKind::Unreachable || download.failure == FailureKind::TimedOut;
        if (attempt == 3 || !again) break;
        const std::chrono::milliseconds pause = retryPause(download, attempt);
        QO_LOG_WARN << "Downloading manifest " << net::redactUrl(url) << " failed: " << download.error
                    << (pause.count() ? "; trying again in " + std::to_string(pause.count() / 1000) + " s"
                                      : std::string("; trying again at once"));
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
    detail::StorageFailure storage(*context, detail::StorageFailure::Cache);
    detail::StorageLog storageLog("bundle files");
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
            auto fetch = [context, progress, download, path, url, checksum, &aborted, &damaged, &storage,
                          &storageLog, &blocks] {
                if (progress->cancelled) return;
                switch (downloadAndChecksum(*context, blocks, progress->cancelled, storage, storageLog, *progress,
                                            *download, url, checksum, path)) {
                case Fetch::Done: break;
                case Fetch::Damaged: ++damaged; [[fallthrough]];
                case Fetch::Refused:
                case Fetch::Failed: ++progress->errors; break;
                case Fetch::Cancelled:
                    if (!aborted.exchange(true)) QO_LOG_INFO << "Aborting download, cancelled.";
                    break;
                }
            };
            auto received = [download] {
                download->bytesReceived = download->expectedBytes.load();
                download->succeed();
            };
            if (tesk::osutil::fileExists(path)) {
                QO_LOG_INFO << "Verifying on-disk file " << path;
                pool.enqueue([path, checksum, received, fetch] {
                    if (readAndChecksum(path, nullptr) == checksum) {
                        QO_LOG_INFO << "Skipping " << path << ", checksum matches.";
                        received();
                        return;
                    }
                    fetch();
                });
            } else if (auto contents = unpackedContents(*context, bundle, targets); !contents.empty()) {
                QO_LOG_INFO << "Verifying the contents of " << checksum << " in the cache and the game folder";
                pool.enqueue([path, checksum, contents = std::move(contents), received, fetch] {
                    bool placed = false;  // some only in the game folder
                    for (const CachedContent& content : contents) {
                        const std::string found = verifiedCandidate(content);
                        if (found.empty()) {
                            QO_LOG_INFO << "Content " << content.checksum
                                        << " is neither in the cache nor in place, whole; downloading " << checksum;
                            fetch();
                            return;
                        }
                        placed |= !content.inCache || found != content.candidates.front();
                    }
                    QO_LOG_INFO << "Skipping " << path << ", absent, but every content it holds is in the cache"
                                << (placed ? " or in place in the game folder" : "") << ", verified.";
                    received();
                });
            } else {
                pool.enqueue(fetch);
            }
        }
        pool.shutdown();
    }
    if (stats) *stats = blocks.stats();
    storageLog.summary();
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
