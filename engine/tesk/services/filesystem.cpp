/*
 * Buffers reads from a File for the standard stream classes. The file's own position runs ahead of
 * the stream's by the unread bytes in the buffer, so seeking, sync and put-back subtract unread()
 * before they move the file relative to its current place.
 */
#include "tesk/filesystem.h"

#include <cstring>

namespace tesk {

FileStreamBuf::FileStreamBuf(File* file, bool owns) : mFile(file), mOwns(owns) { clearGetArea(); }

FileStreamBuf::~FileStreamBuf() {
    if (mOwns) delete mFile;
}

FileStreamBuf::int_type FileStreamBuf::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    int64_t n = mFile->read(mBuffer, kBufferSize);
    if (n <= 0) {
        clearGetArea();
        return traits_type::eof();
    }
    setg(mBuffer, mBuffer, mBuffer + n);
    return traits_type::to_int_type(mBuffer[0]);
}

std::streamsize FileStreamBuf::xsgetn(char* dest, std::streamsize n) {
    if (n <= 0) return 0;
    std::streamsize avail = egptr() - gptr();
    if (avail >= n) {
        std::memcpy(dest, gptr(), static_cast<size_t>(n));
        gbump(static_cast<int>(n));
        return n;
    }
    // Large reads go straight from the file into the caller's memory.
    std::memcpy(dest, gptr(), static_cast<size_t>(avail));
    std::streamsize done = avail;
    while (done < n) {
        int64_t r = mFile->read(dest + done, n - done);
        if (r <= 0) break;
        done += r;
    }
    clearGetArea();
    return done;
}

std::streamsize FileStreamBuf::showmanyc() { return egptr() - gptr(); }

// Example: with 4096 bytes read from the start and 100 consumed, 3996 are unread, so moving 10 on
// from the current place seeks the file by -3986, to 110. tellg() comes through here too and costs
// the buffered bytes.
FileStreamBuf::pos_type FileStreamBuf::seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode) {
    int64_t r;
    if (dir == std::ios_base::beg)
        r = mFile->seek(offset, SM_Begin);
    else if (dir == std::ios_base::cur)
        r = mFile->seek(offset - unread(), SM_Current);
    else if (dir == std::ios_base::end)
        r = mFile->seek(offset, SM_End);
    else
        return pos_type(off_type(-1));
    // A failed seek leaves the file where it was, so the buffered bytes stay valid.
    if (r != 0) return pos_type(off_type(-1));
    clearGetArea();
    return pos_type(mFile->tell());
}

FileStreamBuf::pos_type FileStreamBuf::seekpos(pos_type position, std::ios_base::openmode which) {
    return seekoff(off_type(position), std::ios_base::beg, which);
}

int FileStreamBuf::sync() {
    if (unread() > 0 && mFile->seek(-unread(), SM_Current) != 0) return -1;
    clearGetArea();
    return 0;
}

FileStreamBuf::int_type FileStreamBuf::pbackfail(int_type c) {
    bool isEof = traits_type::eq_int_type(c, traits_type::eof());
    if (gptr() > eback()) {
        gbump(-1);
        if (!isEof) *gptr() = traits_type::to_char_type(c);
        return traits_type::to_int_type(*gptr());
    }
    if (isEof) {
        if (mFile->seek(-(1 + unread()), SM_Current) != 0) return traits_type::eof();
        clearGetArea();
        // Any value but eof reports success; the next underflow() reads the byte again.
        return 0;
    }
    // Puts the file at the stream's position, so that c, as the single unread byte, again leaves
    // it ahead by exactly unread(). The file's content is not changed: a seek back brings its own
    // byte back.
    if (mFile->seek(-unread(), SM_Current) != 0) return traits_type::eof();
    mBuffer[kBufferSize - 1] = traits_type::to_char_type(c);
    setg(mBuffer, mBuffer + kBufferSize - 1, mBuffer + kBufferSize);
    return c;
}

// The base is built before mBuf, so it starts without a buffer; rdbuf() then attaches it and
// clears the error state the null buffer had set.
FileStream::FileStream(File* file, bool owns) : std::istream(nullptr), mBuf(file, owns) { rdbuf(&mBuf); }

FileStream::~FileStream() = default;

} // namespace tesk
