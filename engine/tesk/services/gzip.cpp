#include "tesk/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace tesk {

namespace {

constexpr int kGzipWindowBits = 31;  // 32 KiB window, gzip wrapper
constexpr int kAutoWindowBits = 47;  // 32 KiB window, gzip or zlib header detected
constexpr size_t kBlockSize = 0x20000;
// zlib counts in uInt: feed and drain at most this much per call.
constexpr size_t kMaxChunk = UINT_MAX;

// Ends the zlib stream on every path out, including exceptions from callbacks.
struct InflateGuard {
    z_stream* s = nullptr;
    ~InflateGuard() { if (s) inflateEnd(s); }
};
struct DeflateGuard {
    z_stream* s = nullptr;
    ~DeflateGuard() { if (s) deflateEnd(s); }
};

uInt chunk(size_t n) { return static_cast<uInt>(std::min(n, kMaxChunk)); }

Bytef* bytes(const char* p) { return reinterpret_cast<Bytef*>(const_cast<char*>(p)); }

// The ISIZE field of a single-member gzip stream: its last four bytes, little-endian. 0 when
// the data does not start with the gzip magic.
size_t gzipStatedSize(const std::vector<char>& in) {
    if (in.size() < 18 || static_cast<unsigned char>(in[0]) != 0x1f || static_cast<unsigned char>(in[1]) != 0x8b)
        return 0;
    const unsigned char* t = reinterpret_cast<const unsigned char*>(in.data() + in.size() - 4);
    return size_t(t[0]) | size_t(t[1]) << 8 | size_t(t[2]) << 16 | size_t(t[3]) << 24;
}

} // namespace

bool gzip(const std::vector<char>& in, std::vector<char>& out) {
    if (in.empty()) return false;
    z_stream s{};
    if (deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    DeflateGuard guard{&s};

    // Half the input is enough for typical data; a tiny input still needs room for the header.
    out.resize(std::max<size_t>(in.size() / 2, 64));
    const char* next = in.data();
    size_t leftIn = in.size();
    size_t produced = 0;
    for (;;) {
        s.next_in = bytes(next);
        s.avail_in = chunk(leftIn);
        s.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        s.avail_out = chunk(out.size() - produced);
        uInt inBefore = s.avail_in, outBefore = s.avail_out;
        int flush = s.avail_in == leftIn ? Z_FINISH : Z_NO_FLUSH;
        int ret = deflate(&s, flush);
        next += inBefore - s.avail_in;
        leftIn -= inBefore - s.avail_in;
        produced += outBefore - s.avail_out;
        if (ret == Z_STREAM_END) break;
        if (ret != Z_OK && ret != Z_BUF_ERROR) return false;
        if (s.avail_out == 0) out.resize(out.size() * 2);
    }
    out.resize(produced);
    return true;
}

bool gunzip(const std::vector<char>& in, std::vector<char>& out, size_t maxOutput) {
    if (in.empty() || maxOutput == 0) return false;
    z_stream s{};
    if (inflateInit2(&s, kAutoWindowBits) != Z_OK) return false;
    InflateGuard guard{&s};

    if (out.size() <= in.size()) {
        // A gzip trailer states the size (modulo 4 GiB): reserving it saves the copies of the
        // doubling. It is only a hint, so it is reserved, not filled, and trusted only up to 16
        // times the input (what game data reaches): a lying trailer costs no more than that, and
        // beyond it the output grows with the data actually inflated.
        size_t stated = std::min(gzipStatedSize(in), in.size() * 16);
        if (stated > in.size() * 2) out.reserve(std::min(stated + 64, maxOutput));
        out.resize(std::min(std::max<size_t>(in.size() * 2, 64), maxOutput));
    }
    if (out.size() > maxOutput) out.resize(maxOutput);
    const char* next = in.data();
    size_t leftIn = in.size();
    size_t produced = 0;
    for (;;) {
        s.next_in = bytes(next);
        s.avail_in = chunk(leftIn);
        s.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        s.avail_out = chunk(out.size() - produced);
        uInt inBefore = s.avail_in, outBefore = s.avail_out;
        int ret = inflate(&s, Z_SYNC_FLUSH);
        next += inBefore - s.avail_in;
        leftIn -= inBefore - s.avail_in;
        produced += outBefore - s.avail_out;
        if (ret == Z_STREAM_END) break;
        if (ret != Z_OK && ret != Z_BUF_ERROR) return false;
        bool progress = inBefore != s.avail_in || outBefore != s.avail_out;
        if (produced == out.size()) {
            // Out of room: grow, but never past the limit.
            if (out.size() >= maxOutput) return false;
            // Doubling: within a reserved capacity this moves nothing, and at most as much again
            // as was inflated is filled ahead of the data.
            out.resize(std::min(out.size() * 2, maxOutput));
        } else if (leftIn == 0) {
            // Room left and no input left: the stream stops before its end.
            return false;
        } else if (!progress) {
            return false;
        }
    }
    out.resize(produced);
    return true;
}

bool gunzip(std::ifstream& in, const std::function<void(const std::vector<char>& block, size_t count)>& onBlock) {
    if (!in.is_open()) return false;
    std::vector<char> inBlock(kBlockSize);
    std::vector<char> outBlock(kBlockSize);
    z_stream s{};
    InflateGuard guard;
    int ret = Z_OK;
    for (;;) {
        in.read(inBlock.data(), static_cast<std::streamsize>(kBlockSize));
        if (in.bad()) return false;
        size_t got = static_cast<size_t>(in.gcount());
        if (got == 0) return ret == Z_STREAM_END;
        if (!guard.s) {
            if (inflateInit2(&s, kAutoWindowBits) != Z_OK) return false;
            guard.s = &s;
        }
        s.next_in = reinterpret_cast<Bytef*>(inBlock.data());
        s.avail_in = static_cast<uInt>(got);
        do {
            s.next_out = reinterpret_cast<Bytef*>(outBlock.data());
            s.avail_out = static_cast<uInt>(kBlockSize);
            ret = inflate(&s, Z_NO_FLUSH);
            if (ret == Z_MEM_ERROR || ret == Z_DATA_ERROR || ret == Z_NEED_DICT || ret == Z_STREAM_ERROR) return false;
            size_t made = kBlockSize - s.avail_out;
            if (made) onBlock(outBlock, made);
        } while (s.avail_out == 0 && ret != Z_STREAM_END);
        if (ret == Z_STREAM_END) return true;
    }
}

} // namespace tesk
