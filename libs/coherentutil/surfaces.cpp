// Shared-memory surfaces: the library's process paints frames into a file that we create, size
// and map read-only to copy each finished frame into the surface texture.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <mutex>
#include <random>
#include <vector>

#include "coherentutil/coherent_ui.h"
#include "coherentutil/surface_file.h"

namespace coherentutil {

uint32_t randomSurfaceNumber() {
    static std::mutex mutex;
    static std::mt19937 generator{std::random_device{}()};
    std::lock_guard<std::mutex> lock(mutex);
    return std::uniform_int_distribution<uint32_t>(0, 0x7FFFFFFF)(generator);
}

int createSurfaceFile(const std::string& prefix, const SurfaceNumberSource& numbers, std::string& name, int& error) {
    error = 0;
    for (int attempt = 0; attempt < kSurfaceNameAttempts; ++attempt) {
        uint32_t first = numbers();
        uint32_t second = numbers();
        name = prefix + std::to_string(first) + "_" + std::to_string(second);
        // Exclusive: a file of that name left by anyone else is never opened or truncated.
        int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (fd >= 0) return fd;
        error = errno;
        if (error != EEXIST) return -1;
    }
    return -1;
}

Coherent::UI::CoherentHandle makeSurface(const std::string& prefix, const SurfaceNumberSource& numbers,
                                         unsigned long size, qo::RefNoCount<tesk::Texture> texture,
                                         Coherent::UI::SurfaceResponse* response) {
    if (texture) {
        // The texture may be larger than the surface; setBits reads a whole level.
        size_t level = size_t(std::max(texture->width(), 0)) * size_t(std::max(texture->height(), 0)) * 4;
        std::vector<char> zeros(std::max<size_t>(size, level), 0);
        texture->setBits(0, zeros.data(), 0, tesk::TCF_PositiveX);
    }
    std::string name;
    int error = 0;
    int fd = createSurfaceFile(prefix, numbers, name, error);
    if (fd < 0) {
        std::cerr << "Could not create file " << name << " error " << error;
    } else if (::ftruncate(fd, off_t(size)) != 0) {
        // The library maps the file at its size, so a short file is refused there.
        std::cerr << "Could not size file " << name << " error " << errno;
    }
    Coherent::UI::CoherentHandle handle(fd, name.c_str());
    if (response) response->Signal(handle);
    return handle;
}

} // namespace coherentutil

namespace {

// A read-only view of a surface file, or nothing when the file is shorter than size.
class SurfaceMapping {
public:
    SurfaceMapping(int fd, unsigned long size) : mSize(size) {
        struct stat st {};
        // Another process may have truncated the file: touching pages past its end would
        // raise SIGBUS.
        if (fd < 0 || size == 0 || ::fstat(fd, &st) != 0 || st.st_size < 0 || (unsigned long)st.st_size < size) return;
        void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) mData = p;
    }
    ~SurfaceMapping() {
        if (mData) ::munmap(mData, mSize);
    }
    SurfaceMapping(const SurfaceMapping&) = delete;
    SurfaceMapping& operator=(const SurfaceMapping&) = delete;

    const void* data() const { return mData; }

private:
    void* mData = nullptr;
    unsigned long mSize;
};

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
    SurfaceMapping mapping(handle.Descriptor, size);
    if (!mapping.data()) return;
    texture->setBits(0, mapping.data(), 0, tesk::TCF_PositiveX);
}

void CoherentUI::readFromSharedMemoryIntoBuffer(Coherent::UI::CoherentHandle handle, char* buffer, unsigned long size) {
    SurfaceMapping mapping(handle.Descriptor, size);
    if (!mapping.data() || !buffer) return;
    std::copy_n(static_cast<const char*>(mapping.data()), size, buffer);
}

void CoherentUI::readFromSharedMemoryIntoCursor(Coherent::UI::CoherentHandle handle, unsigned long size, unsigned long,
                                                unsigned long) {
    SurfaceMapping mapping(handle.Descriptor, size);
}

void CoherentUI::readFromSharedMemory(Coherent::UI::CoherentHandle, unsigned long, void*) {}

void CoherentUI::destroySharedMemory(Coherent::UI::CoherentHandle handle) {
    // The handle is a copy, so a second call for it is possible. Its descriptor number may be
    // someone else's by then, and the name of a failed creation may be someone else's file: act
    // only while the descriptor still holds the named file.
    struct stat byFd {}, byName {};
    if (handle.Descriptor < 0 || handle.Name.empty()) return;
    if (::fstat(handle.Descriptor, &byFd) != 0 || ::stat(handle.Name.c_str(), &byName) != 0) return;
    if (byFd.st_dev != byName.st_dev || byFd.st_ino != byName.st_ino) return;
    ::close(handle.Descriptor);
    ::unlink(handle.Name.c_str());
}
