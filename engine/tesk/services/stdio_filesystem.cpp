/*
 * Maps virtual paths onto native files through an ordered list of mounts and serves reads, sizes
 * and folder listings from them. Path operations first check for the leading slash and resolve dot
 * segments, then walk the mounts from last to first. resolve() stops at the first covering mount
 * that has the file, or at the list's first mount without looking; listMerged() visits every
 * covering mount and lets the caller's visitor merge the entries. Mounts have to be in place
 * before paths are resolved, as a path that none of them answers for ends the process.
 */
#include "tesk/stdio_filesystem.h"

#include <dirent.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <stdexcept>

#include "qo/die.h"
#include "qo/pathutil.h"
#include "tesk/osutil.h"

namespace tesk {

// [SECTION] StdioFile

StdioFile::~StdioFile() { std::fclose(mFile); }

int64_t StdioFile::read(void* buffer, int64_t count) {
    if (count <= 0) return 0;
    size_t n = std::fread(buffer, 1, static_cast<size_t>(count), mFile);
    if (std::ferror(mFile)) return -1;
    return static_cast<int64_t>(n);
}

int64_t StdioFile::tell() { return ftello(mFile); }

int64_t StdioFile::seek(int64_t offset, SeekMode mode) {
    int origin = mode == SM_Current ? SEEK_CUR : mode == SM_End ? SEEK_END : SEEK_SET;
    return fseeko(mFile, offset, origin) == 0 ? 0 : -1;
}

// Measured by seeking to the end and then back to where the reader was; a stream that cannot seek
// gives -1.
int64_t StdioFile::size() {
    off_t here = ftello(mFile);
    if (here < 0 || fseeko(mFile, 0, SEEK_END) != 0) return -1;
    off_t end = ftello(mFile);
    fseeko(mFile, here, SEEK_SET);
    return end;
}

// [SECTION] Mount points and resolution

namespace {

std::string withFinalSlash(qo::StringRange s) {
    std::string r = s.str();
    if (r.empty() || r.back() != '/') r += '/';
    return r;
}

// Folds only A to Z, byte for byte, so a match covers exactly prefix.size() bytes and callers can
// cut the path there. "/Data/" matches "/data/x.png", while bytes outside ASCII must be equal.
bool asciiPrefixNoCase(const std::string& prefix, qo::StringRange text) {
    if (prefix.size() > text.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        unsigned char a = static_cast<unsigned char>(prefix[i]);
        unsigned char b = static_cast<unsigned char>(text.begin[i]);
        if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

// Looks for a whole segment of one or two dots: "/a/./b" and "/a/.." count, "/a/.git" and "/a/..."
// do not.
bool hasDotSegment(qo::StringRange path) {
    for (const char* c = path.begin; c != path.end; ++c) {
        if (*c != '/' || c + 1 == path.end || c[1] != '.') continue;
        const char* after = c + 2;
        if (after != path.end && *after == '.') ++after;
        if (after == path.end || *after == '/') return true;
    }
    return false;
}

// Resolves "." and ".." lexically in a path that starts with "/". False when ".." would climb
// above "/". Paths without such segments come back unchanged.
bool normalise(qo::StringRange path, std::string& out) {
    if (!hasDotSegment(path)) {
        out = path.str();
        return true;
    }
    std::vector<qo::StringRange> segs;
    bool namesFolder = false;
    const char* start = path.begin + 1;
    for (const char* c = start;; ++c) {
        if (c != path.end && *c != '/') continue;
        qo::StringRange seg(start, c);
        bool dots = seg == "." || seg == "..";
        if (seg == "..") {
            // For "/a/../../b" the first ".." removes "a" and the second finds nothing left, so
            // the path is refused.
            if (segs.empty()) return false;
            segs.pop_back();
        } else if (!seg.empty() && !dots) {
            segs.push_back(seg);
        }
        if (c == path.end) {
            // The last segment decides: "/a/b/.." ends in dots and gives "/a/", while "/a/../b"
            // ends in a name and gives "/b".
            namesFolder = seg.empty() || dots;
            break;
        }
        start = c + 1;
    }
    out = "/";
    for (size_t i = 0; i < segs.size(); ++i) {
        if (i) out += '/';
        out.append(segs[i].begin, segs[i].end);
    }
    // A path naming a folder keeps saying so.
    if (!segs.empty() && namesFolder) out += '/';
    return true;
}

void checkLeadingSlash(qo::StringRange path) {
    if (path.empty() || *path.begin != '/') qo::die("path must start with a slash");
}

int32_t entryKind(const dirent* e, const std::string& path) {
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
        // The listing does not say (some file systems never do): ask lstat, so links stay out.
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) return 0;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) return FileInfo::Folder;
    if (type == DT_REG) return FileInfo::File;
    // Symbolic links, devices and sockets get 0 and are left out of the listing, so a recursive
    // walk cannot loop through a link.
    return 0;
}

// Calls visit(virtualPath, nativePath, kind) for every folder and regular file below native;
// visit answers whether a folder may be descended into.
template <class Visit>
void walkNative(const std::string& virtualDir, const std::string& nativeDir, ListDirRecurse recurse, Visit& visit) {
    DIR* d = ::opendir(nativeDir.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        const char* n = e->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
        std::string virt = virtualDir + "/" + n;
        std::string native = qo::path::join(nativeDir, n);
        int32_t kind = entryKind(e, native);
        if (!kind) continue;
        if (visit(virt, native, kind) && kind == FileInfo::Folder && recurse == Recurse)
            walkNative(virt, native, recurse, visit);
    }
    ::closedir(d);
}

} // namespace

StdioFilesystem::MountPoint::MountPoint(qo::StringRange system, qo::StringRange mount) {
    if (!qo::path::isAbsolute(system, qo::path::STYLE_Posix)) throw std::runtime_error("pathname must be absolute");
    if (!qo::path::isAbsolute(mount, qo::path::STYLE_Posix)) throw std::runtime_error("mount_point must be absolute");
    // The final slash makes a prefix match end at a segment: "/data/" covers "/data/x" but not
    // "/database/x".
    systemPath = withFinalSlash(system);
    mountPoint = withFinalSlash(mount);
}

StdioFilesystem::~StdioFilesystem() { shutdown(); }

void StdioFilesystem::mount(qo::StringRange systemPath, qo::StringRange mountPoint, bool) {
    auto* mp = new MountPoint(systemPath, mountPoint);
    // With "/" mounted as A, "/data" as B and then "/" again as C, the list becomes A, C, B, and
    // the backward search asks B, then C, and A last.
    MountPoint* first = mMounts.front();
    // The first mount stays first for ever; another "/" mount becomes the next fallback.
    if (first && mountPoint == "/")
        mp->linkAfter(first);
    else
        mMounts.append(mp);
}

bool StdioFilesystem::resolve(qo::StringRange rawPath, std::string& out) {
    checkLeadingSlash(rawPath);
    std::string path;
    if (!normalise(rawPath, path)) return false;
    MountPoint* first = mMounts.front();
    for (MountPoint* mp = mMounts.back(); mp; mp = mMounts.prev(mp)) {
        if (!asciiPrefixNoCase(mp->mountPoint, path)) continue;
        std::string candidate = mp->systemPath + path.substr(mp->mountPoint.size());
        // The first mount answers without a check, so a missing file still gets a native path.
        // With "/" on "/game" first and "/data" on "/mod" later, "/Data/a.png" is tried as
        // "/mod/a.png" and, when that does not exist, comes out as "/game/Data/a.png".
        if (mp == first || osutil::fileExists(candidate)) {
            out = std::move(candidate);
            return true;
        }
    }
    qo::die("path not mounted");
}

std::string StdioFilesystem::getSystemPath(qo::StringRange path, qo::RefNoCount<ChangeWatcher>) {
    std::string out;
    if (!resolve(path, out)) throw std::runtime_error("path leaves its mount point: " + path.str());
    return out;
}

bool StdioFilesystem::exists(qo::StringRange path) {
    std::string native;
    return resolve(path, native) && osutil::fileExists(native);
}

int64_t StdioFilesystem::size(qo::StringRange path) {
    std::string native;
    if (!resolve(path, native)) return -1;
    return static_cast<int64_t>(osutil::fileSize(native));
}

File* StdioFilesystem::open(qo::StringRange path, qo::RefNoCount<ChangeWatcher>) {
    std::string native;
    if (!resolve(path, native)) return nullptr;
    // The caller owns the returned file and has to delete it, as the resource loader does after
    // each load.
    return osutil::fileOpen(native);
}

template <class Add>
void StdioFilesystem::listMerged(qo::StringRange rawPath, ListDirRecurse recurse, Add add) {
    checkLeadingSlash(rawPath);
    std::string path;
    if (!normalise(rawPath, path)) return;
    std::string virtualDir = path;
    // walkNative() puts a "/" before each name, so the folder loses its final one: "/data/"
    // becomes "/data" and yields "/data/x", and "/" becomes empty and yields "/x".
    if (!virtualDir.empty() && virtualDir.back() == '/') virtualDir.pop_back();
    for (MountPoint* mp = mMounts.back(); mp; mp = mMounts.prev(mp)) {
        if (!asciiPrefixNoCase(mp->mountPoint, path)) continue;
        walkNative(virtualDir, mp->systemPath + path.substr(mp->mountPoint.size()), recurse, add);
    }
}

bool StdioFilesystem::listDir(qo::StringRange path, std::vector<std::string>& out, ListDirRecurse recurse) {
    std::set<std::string> seen;
    auto add = [&](const std::string& virt, const std::string&, int32_t) {
        seen.insert(virt);  // an entry of a later mount, met first, stays
        return true;
    };
    listMerged(path, recurse, add);
    // The set gives each path once, in sorted order, and the result replaces whatever out held.
    out.assign(seen.begin(), seen.end());
    return true;
}

bool StdioFilesystem::listDir(qo::StringRange path, std::vector<FileInfo>& out, ListDirRecurse recurse) {
    std::map<std::string, FileInfo> seen;
    auto add = [&](const std::string& virt, const std::string& native, int32_t kind) {
        struct stat st;
        // An entry that cannot be examined is dropped, and answering false keeps the walk out of
        // that folder.
        if (::stat(native.c_str(), &st) != 0) return false;
        // try_emplace keeps the entry met first, which comes from the later mount, so size and
        // time describe the file that shadows the others.
        seen.try_emplace(virt, FileInfo{virt, static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtime), kind});
        return true;
    };
    listMerged(path, recurse, add);
    out.clear();
    out.reserve(seen.size());
    for (auto& [k, v] : seen) out.push_back(std::move(v));
    return true;
}

// The destructor calls this too; a second call finds an empty list and does nothing.
void StdioFilesystem::shutdown() {
    while (MountPoint* mp = mMounts.front()) delete mp;  // the hook unlinks itself
}

qo::Ref<Filesystem> createStdioFilesystem() { return qo::Ref<Filesystem>(new StdioFilesystem()); }

Filesystem* createStdioFilesystemNoCount() { return new StdioFilesystem(); }

} // namespace tesk
