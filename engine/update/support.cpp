#include "update/support.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>

#include "qo/die.h"

namespace update::detail {

void Digest::reset() {
    mSha1.reset();
    mMd5.reset();
}

void Digest::add(const void* data, size_t size) {
    if (!size) return;
    if (mKind == Sha1) mSha1.update(data, size);
    else mMd5.update(data, size);
}

std::string Digest::hex() { return mKind == Sha1 ? mSha1.digest().toString() : mMd5.digest().toString(); }

bool inflateBuffer(const char* data, size_t size, std::string& out) {
    out.clear();
    z_stream zs{};
    if (inflateInit2(&zs, 15 + 32) != Z_OK) return false;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    zs.avail_in = static_cast<uInt>(size);
    std::vector<char> buf(131072);
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buf.data());
        zs.avail_out = static_cast<uInt>(buf.size());
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc == Z_OK || rc == Z_STREAM_END) out.append(buf.data(), buf.size() - zs.avail_out);
        if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;  // input ended inside the stream
    }
    inflateEnd(&zs);
    return rc == Z_STREAM_END;
}

bool inflateStream(std::istream& in, const std::function<bool(const char*, size_t)>& out) {
    z_stream zs{};
    if (inflateInit2(&zs, 15 + 32) != Z_OK) return false;
    std::vector<char> inBuf(131072), outBuf(131072);
    int rc = Z_OK;
    bool ok = false;
    while (true) {
        if (zs.avail_in == 0) {
            in.read(inBuf.data(), static_cast<std::streamsize>(inBuf.size()));
            std::streamsize n = in.gcount();
            if (in.bad() || n <= 0) break;
            zs.next_in = reinterpret_cast<Bytef*>(inBuf.data());
            zs.avail_in = static_cast<uInt>(n);
        }
        zs.next_out = reinterpret_cast<Bytef*>(outBuf.data());
        zs.avail_out = static_cast<uInt>(outBuf.size());
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) break;
        size_t produced = outBuf.size() - zs.avail_out;
        if (produced && !out(outBuf.data(), produced)) break;
        if (rc == Z_STREAM_END) {
            ok = true;
            break;
        }
    }
    inflateEnd(&zs);
    return ok;
}

bool fileExists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool deleteFile(const std::string& path) { return unlink(path.c_str()) == 0; }
bool makeDir(const std::string& path) { return mkdir(path.c_str(), 0777) == 0; }
bool removeDir(const std::string& path) { return rmdir(path.c_str()) == 0; }

bool touch(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool mkdirAndParents(const std::string& path) {
    if (path.empty() || isDirectory(path)) return true;
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !mkdirAndParents(path.substr(0, slash))) return false;
    return mkdir(path.c_str(), 0777) == 0 || (errno == EEXIST && isDirectory(path));
}

bool copyFile(const std::string& from, const std::string& to) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        int e = errno;
        close(in);
        errno = e;
        return false;
    }
    std::vector<char> buf(131072);
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buf.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok) break;
    }
    int e = errno;
    close(in);
    if (close(out) != 0) ok = false;
    if (!ok) errno = e;
    return ok;
}

std::vector<std::string> listFilesRecursive(const std::string& folder) {
    std::vector<std::string> files;
    std::error_code ec;
    namespace fs = std::filesystem;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::error_code kindEc;
        if (it->is_symlink(kindEc)) continue;
        if (it->is_regular_file(kindEc)) {
            // The folder's own text joined with the names below it, as the sweep strips it again.
            std::string rel = fs::relative(it->path(), folder, kindEc).generic_string();
            std::string full = folder;
            if (full.empty() || full.back() != '/') full += '/';
            files.push_back(full + rel);
        }
    }
    return files;
}

unsigned stepPoolSize(unsigned h) { return h < 2 ? 1 : h - 1; }

unsigned checkPoolSize(unsigned h) {
    uint32_t n = static_cast<uint32_t>(h - 1);
    if (n == 0) return 1;
    return n <= 4 ? n : 4;
}

} // namespace update::detail
