// Shared-memory surfaces: the library's process paints frames into a file that we create, size
// and map read-only to copy each finished frame into the surface texture.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "coherentutil/coherent_ui.h"
#include "coherentutil/surface_file.h"
#include "tesk/texture.h"

namespace coherentutil {

uint32_t randomSurfaceNumber() {
    static std::mutex mutex;
    static std::mt19937 generator{std::random_device{}()};
    std::lock_guard<std::mutex> lock(mutex);
    return std::uniform_int_distribution<uint32_t>(0, 0x7FFFFFFF)(generator);
}

namespace {

std::string folderOf(const std::string& prefix) {
    const size_t slash = prefix.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : prefix.substr(0, slash);
}

// Live surfaces of this process by descriptor: only these are ever closed or removed, so a
// stale handle whose number was reused, or whose name now belongs to another file, is harmless.
// Each keeps its read-only view of the file from its first frame to destroySharedMemory, made
// again when the frame size changes.
struct LiveSurface {
    dev_t device;
    ino_t inode;
    void* pixels = nullptr;
    size_t mapped = 0;

    void unmap() {
        if (pixels) ::munmap(pixels, mapped);
        pixels = nullptr;
        mapped = 0;
    }
};
std::mutex& liveMutex() {
    static std::mutex m;
    return m;
}
std::map<int, LiveSurface>& liveSurfaces() {
    static std::map<int, LiveSurface> live;
    return live;
}

void remember(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return;
    std::lock_guard<std::mutex> lock(liveMutex());
    LiveSurface& surface = liveSurfaces()[fd];
    surface.unmap();  // a record whose descriptor was closed behind our back
    surface = {st.st_dev, st.st_ino};
}

bool sameFile(const struct stat& st, dev_t device, ino_t inode) { return st.st_dev == device && st.st_ino == inode; }

// prefix + digits + "_" + digits
bool isSurfaceName(const std::string& base, const std::string& name) {
    if (name.compare(0, base.size(), base) != 0) return false;
    const std::string rest = name.substr(base.size());
    const size_t bar = rest.find('_');
    auto digits = [](const std::string& t) {
        return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
    };
    return bar != std::string::npos && digits(rest.substr(0, bar)) && digits(rest.substr(bar + 1));
}

// Replaces level 0 of the texture with packed rows. Surfaces are made and read on the frame
// thread, under the context lock: a renderer texture takes the level straight to the device,
// with no copy in memory between.
void fillTexture(qo::RefNoCount<tesk::Texture> texture, const void* pixels) {
    if (auto* own = dynamic_cast<tesk::RasRenTexture*>(texture.get()))
        own->uploadBits(0, pixels, 0, tesk::TCF_PositiveX);
    else
        texture->setBits(0, pixels, 0, tesk::TCF_PositiveX);
}

} // namespace

int createSurfaceFile(const std::string& prefix, const SurfaceNumberSource& numbers, std::string& name, int& error) {
    error = 0;
    // Made without a name, locked, then linked under its name: a file of that name is never
    // seen unlocked, and a crash before the link leaves nothing behind.
    const int anonymous = ::open(folderOf(prefix).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (anonymous >= 0) {
        ::flock(anonymous, LOCK_EX | LOCK_NB);
        const std::string self = "/proc/self/fd/" + std::to_string(anonymous);
        for (int attempt = 0; attempt < kSurfaceNameAttempts; ++attempt) {
            name = prefix + std::to_string(numbers()) + "_";
            name += std::to_string(numbers());
            // Linking fails when the name exists: a file left by anyone else is never touched.
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return anonymous;
            error = errno;
            if (error != EEXIST) break;
        }
        ::close(anonymous);
        if (error == EEXIST) return -1;
    }
    // Where unnamed files or /proc are not available: create the name exclusively, then lock.
    for (int attempt = 0; attempt < kSurfaceNameAttempts; ++attempt) {
        uint32_t first = numbers();
        uint32_t second = numbers();
        name = prefix + std::to_string(first) + "_" + std::to_string(second);
        // Exclusive: a file of that name left by anyone else is never opened or truncated.
        int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (fd >= 0) {
            ::flock(fd, LOCK_EX | LOCK_NB);
            return fd;
        }
        error = errno;
        if (error != EEXIST) return -1;
    }
    return -1;
}

size_t removeLeftoverSurfaces(const std::string& prefix) {
    const std::string folder = folderOf(prefix);
    const std::string base = prefix.substr(prefix.rfind('/') == std::string::npos ? 0 : prefix.rfind('/') + 1);
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return 0;
    std::vector<std::string> candidates;
    while (dirent* entry = ::readdir(dir)) {
        if (isSurfaceName(base, entry->d_name)) candidates.push_back(folder + (folder == "/" ? "" : "/") + entry->d_name);
    }
    ::closedir(dir);
    struct Leftover {
        std::string path;
        dev_t device;
        ino_t inode;
    };
    std::vector<Leftover> leftovers;
    for (const std::string& path : candidates) {
        // Never follows a link, never blocks on a pipe; only our own regular files.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        // A lock we can take means no process holds the surface any more.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            leftovers.push_back({path, st.st_dev, st.st_ino});
        ::close(fd);
    }
    if (leftovers.empty()) return 0;
    // Surfaces made by builds that did not lock them yet: kept while any process has them open.
    std::set<std::pair<dev_t, ino_t>> open;
    if (DIR* proc = ::opendir("/proc")) {
        while (dirent* p = ::readdir(proc)) {
            if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
            const std::string fdDir = std::string("/proc/") + p->d_name + "/fd";
            DIR* fds = ::opendir(fdDir.c_str());
            if (!fds) continue;
            while (dirent* f = ::readdir(fds)) {
                struct stat st {};
                if (f->d_name[0] != '.' && ::stat((fdDir + "/" + f->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
                    open.insert({st.st_dev, st.st_ino});
            }
            ::closedir(fds);
        }
        ::closedir(proc);
    }
    size_t removed = 0;
    for (const Leftover& l : leftovers) {
        struct stat byName {};
        if (open.count({l.device, l.inode}) || ::lstat(l.path.c_str(), &byName) != 0 ||
            !sameFile(byName, l.device, l.inode))
            continue;
        if (::unlink(l.path.c_str()) == 0) ++removed;
    }
    return removed;
}

Coherent::UI::CoherentHandle makeSurface(const std::string& prefix, const SurfaceNumberSource& numbers,
                                         unsigned long size, qo::RefNoCount<tesk::Texture> texture,
                                         Coherent::UI::SurfaceResponse* response) {
    if (texture) {
        // The texture may be larger than the surface; setBits reads a whole level. The zeros are
        // pages mapped for the call: read, never written, they take no memory. Through malloc,
        // freeing a block this large raises its threshold for mapping blocks apart, so that
        // every later block up to this size stays in its heaps once freed.
        size_t level = size_t(std::max(texture->width(), 0)) * size_t(std::max(texture->height(), 0)) * 4;
        const size_t bytes = std::max<size_t>({size, level, 1});
        void* zeros = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (zeros != MAP_FAILED) {
            fillTexture(texture, zeros);
            ::munmap(zeros, bytes);
        } else {
            std::vector<char> fallback(bytes, 0);
            fillTexture(texture, fallback.data());
        }
    }
    std::string name;
    int error = 0;
    int fd = createSurfaceFile(prefix, numbers, name, error);
    if (fd < 0) {
        std::cerr << "Could not create file " << name << " error " << error;
    } else if (const int r = ::posix_fallocate(fd, 0, off_t(size)); r != 0) {
        // The blocks are had now or never: a mapping over a file whose blocks cannot be had (a
        // full disk) raises SIGBUS at the first frame written into it. Left empty, the file is
        // refused where the library maps it, as a short one is.
        (void)!::ftruncate(fd, 0);
        std::cerr << "Could not size file " << name << " error " << r;
    }
    remember(fd);
    Coherent::UI::CoherentHandle handle(fd, name.c_str());
    if (response) response->Signal(handle);
    return handle;
}

} // namespace coherentutil

namespace {

void* mapReadOnly(int fd, size_t size) {
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : p;
}

// Hands size bytes of the surface file to read, or nothing when the file is shorter: another
// process may have cut it, and touching pages past its end would raise SIGBUS. So the size is
// checked at every frame, not only when the file is mapped. A live surface keeps its mapping;
// any other descriptor is mapped for this call only.
template <class Read>
void readSurface(int fd, unsigned long size, Read&& read) {
    struct stat st {};
    if (fd < 0 || size == 0 || ::fstat(fd, &st) != 0 || st.st_size < 0 || (unsigned long)st.st_size < size) return;
    std::lock_guard<std::mutex> lock(coherentutil::liveMutex());
    auto it = coherentutil::liveSurfaces().find(fd);
    if (it == coherentutil::liveSurfaces().end()) {
        if (void* p = mapReadOnly(fd, size)) {
            read(static_cast<const void*>(p));
            ::munmap(p, size);
        }
        return;
    }
    coherentutil::LiveSurface& surface = it->second;
    if (!coherentutil::sameFile(st, surface.device, surface.inode)) return;
    if (surface.mapped != size) {
        surface.unmap();
        if ((surface.pixels = mapReadOnly(fd, size))) surface.mapped = size;
    }
    if (surface.pixels) read(static_cast<const void*>(surface.pixels));
}

} // namespace

Coherent::UI::CoherentHandle CoherentUI::initSharedMemory(unsigned long size, qo::RefNoCount<tesk::Texture> texture,
                                                          Coherent::UI::SurfaceResponse* response) {
    return coherentutil::makeSurface("/tmp/buffer_", coherentutil::randomSurfaceNumber, size, texture, response);
}

void CoherentUI::readFromSharedMemory(Coherent::UI::CoherentHandle handle, unsigned long size,
                                      qo::Ref<tesk::Texture>& texture) {
    if (!texture) return;
    // After a resize the library sends frames of the new size until it replaces the surface.
    if ((unsigned long)(int64_t(texture->width()) * int64_t(texture->height()) * 4) != size) return;
    readSurface(handle.Descriptor, size, [&](const void* pixels) { coherentutil::fillTexture(texture.get(), pixels); });
}

void CoherentUI::readFromSharedMemoryIntoBuffer(Coherent::UI::CoherentHandle handle, char* buffer, unsigned long size) {
    if (!buffer) return;
    readSurface(handle.Descriptor, size,
                [&](const void* pixels) { std::copy_n(static_cast<const char*>(pixels), size, buffer); });
}

void CoherentUI::readFromSharedMemoryIntoCursor(Coherent::UI::CoherentHandle handle, unsigned long size, unsigned long,
                                                unsigned long) {
    readSurface(handle.Descriptor, size, [](const void*) {});
}

void CoherentUI::readFromSharedMemory(Coherent::UI::CoherentHandle, unsigned long, void*) {}

void CoherentUI::destroySharedMemory(Coherent::UI::CoherentHandle handle) {
    // The handle is a copy, so a second call for it is possible; by then its descriptor number
    // may be someone else's. Only a surface still live in this process is closed.
    coherentutil::LiveSurface surface{};
    {
        std::lock_guard<std::mutex> lock(coherentutil::liveMutex());
        auto it = coherentutil::liveSurfaces().find(handle.Descriptor);
        if (it == coherentutil::liveSurfaces().end()) return;
        it->second.unmap();
        surface = it->second;
        coherentutil::liveSurfaces().erase(it);
    }
    struct stat byName {};
    // The name goes only while it still names this file.
    if (!handle.Name.empty() && ::lstat(handle.Name.c_str(), &byName) == 0 &&
        coherentutil::sameFile(byName, surface.device, surface.inode))
        ::unlink(handle.Name.c_str());
    ::close(handle.Descriptor);
}

size_t CoherentUI::removeLeftoverSurfaces() { return coherentutil::removeLeftoverSurfaces("/tmp/buffer_"); }
