/*
 * Moves a folder tree between three forms: files on disk, a list of Items in memory, and one byte
 * string of length-prefixed records. Going in, the list readFolder returns has the shape pack
 * turns into bytes; coming out, unpack rebuilds that list and writeItems puts it on disk. No state
 * is kept between calls, and the shared path rule is applied on packing, on unpacking and again on
 * writing. unpack hands back a list only after the end record has been accepted, so a caller can
 * hold off changing the disk until then.
 */
#include "tools/imagetool/launcher_image.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace launcherimage {

namespace fs = std::filesystem;

namespace {

constexpr char kMagic[] = "VORNIMG1";
// The array has a ninth byte, the literal's closing NUL, so the length is given here instead of
// taken with sizeof.
constexpr size_t kMagicSize = 8;
// Kind, path length and data length, 13 bytes before the path starts.
constexpr size_t kHeaderSize = 1 + 4 + 8;

// Lowest byte first: putLe(out, 258, 4) appends 02 01 00 00. Bits above the requested width are
// dropped, so the value has to fit.
void putLe(std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The caller must have checked that `bytes` bytes exist from `at` on. Going through unsigned char
// keeps a byte such as 0xff from being sign-extended over the higher bytes.
uint64_t getLe(const std::string& in, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t(static_cast<unsigned char>(in[at + i])) << (8 * i);
    return v;
}

void addRecord(std::string& out, char kind, const std::string& path, const std::string& data) {
    out.push_back(kind);
    putLe(out, path.size(), 4);
    putLe(out, data.size(), 8);
    out += path;
    out += data;
}

} // namespace

// Walks the path one segment at a time. A leading, trailing or doubled slash shows up as an empty
// segment, so "/a", "a/" and "a//b" all fail, and "a/../b" fails at its second segment. Names that
// merely begin with a dot, such as ".config", pass.
bool isSafeRelativePath(const std::string& path) {
    // A NUL would end the name early where it is passed on as a C string, as in the chmod call of
    // writeItems.
    if (path.empty() || path.size() > 4096 || path.find('\0') != std::string::npos) return false;
    size_t start = 0;
    while (true) {
        size_t slash = path.find('/', start);
        std::string segment = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

// Records keep the order of the list. An empty list still gives a valid image of 21 bytes: the
// magic and the end record.
std::string pack(const std::vector<Item>& items) {
    std::string out(kMagic, kMagicSize);
    for (const Item& item : items) {
        if (!isSafeRelativePath(item.path)) throw std::runtime_error("launcher image: unsafe path \"" + item.path + "\"");
        if (item.folder && !item.data.empty())
            throw std::runtime_error("launcher image: folder with data \"" + item.path + "\"");
        // The folder flag wins: an item with both flags set is stored as 'd' and loses its
        // executable mark.
        addRecord(out, item.folder ? 'd' : item.executable ? 'x' : 'f', item.path, item.data);
    }
    addRecord(out, 'e', "", "");
    return out;
}

std::vector<Item> readFolder(const std::string& folder) {
    std::vector<Item> items;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, ec), end;
    if (ec) throw std::runtime_error("launcher image: cannot read folder " + folder + ": " + ec.message());
    for (; it != end; it.increment(ec)) {
        if (ec) throw std::runtime_error("launcher image: cannot read folder " + folder + ": " + ec.message());
        const fs::directory_entry& entry = *it;
        Item item;
        item.path = fs::relative(entry.path(), folder).generic_string();
        // The type tests below follow links, so a link has to be dropped before them or it would
        // be stored as its target.
        if (entry.is_symlink()) continue;  // only what is really inside the folder
        if (entry.is_directory()) {
            item.folder = true;
        } else if (entry.is_regular_file()) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream body;
            body << in.rdbuf();
            // An empty file sets the fail state on `body`, not on `in`, so it passes with empty
            // data; a file that could not be opened throws.
            if (!in) throw std::runtime_error("launcher image: cannot read " + entry.path().string());
            item.data = body.str();
            item.executable = (fs::status(entry.path()).permissions() & fs::perms::owner_exec) != fs::perms::none;
        } else {
            continue;
        }
        items.push_back(std::move(item));
    }
    // Directory iteration has no fixed order; sorting gives the same list for the same tree. A
    // folder also lands before its contents, since "a" is a prefix of "a/b".
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.path < b.path; });
    return items;
}

std::vector<Item> unpack(const std::string& image) {
    if (image.size() < kMagicSize || image.compare(0, kMagicSize, kMagic, kMagicSize) != 0)
        throw std::runtime_error("launcher image: not an image (bad magic)");
    std::vector<Item> items;
    size_t at = kMagicSize;
    while (true) {
        // `at` never passes the end, so the subtraction cannot wrap. This is also what stops an
        // image that has no end record.
        if (image.size() - at < kHeaderSize) throw std::runtime_error("launcher image: truncated record header");
        const char kind = image[at];
        const uint64_t pathLength = getLe(image, at + 1, 4);
        const uint64_t dataLength = getLe(image, at + 5, 8);
        at += kHeaderSize;
        // Lengths are compared with what is left, not added to `at`, because a huge 64-bit length
        // could overflow the sum. With 20 bytes left and a path of 5, data of 15 fits and 16
        // throws. The path test must come first, as it keeps the second subtraction from wrapping.
        if (pathLength > image.size() - at || dataLength > image.size() - at - pathLength)
            throw std::runtime_error("launcher image: truncated record");
        Item item;
        item.path = image.substr(at, pathLength);
        at += pathLength;
        item.data = image.substr(at, dataLength);
        at += dataLength;
        // Handled ahead of the path check, which would reject the end record's empty path.
        if (kind == 'e') {
            if (pathLength != 0 || dataLength != 0) throw std::runtime_error("launcher image: malformed end record");
            if (at != image.size()) throw std::runtime_error("launcher image: bytes after the end record");
            return items;
        }
        if (kind != 'd' && kind != 'f' && kind != 'x')
            throw std::runtime_error("launcher image: unknown record kind at \"" + item.path + "\"");
        if (!isSafeRelativePath(item.path))
            throw std::runtime_error("launcher image: unsafe path \"" + item.path + "\"");
        item.folder = kind == 'd';
        item.executable = kind == 'x';
        if (item.folder && !item.data.empty())
            throw std::runtime_error("launcher image: folder with data \"" + item.path + "\"");
        items.push_back(std::move(item));
    }
}

// Works through the list in order. A later file with the same path replaces the earlier one, and
// items written before a failure stay on disk.
void writeItems(const std::vector<Item>& items, const std::string& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw std::runtime_error("launcher image: cannot create " + folder + ": " + ec.message());
    const fs::path root(folder);
    for (const Item& item : items) {
        if (!isSafeRelativePath(item.path)) throw std::runtime_error("launcher image: unsafe path \"" + item.path + "\"");
        const fs::path target = root / item.path;
        // A link inside the folder must not carry a later item outside it.
        for (fs::path p = target.parent_path(); p != root && p.has_relative_path(); p = p.parent_path()) {
            // symlink_status looks at the link itself instead of following it. For "a/b/c" this
            // tests a/b, then a, and stops at the root; a parent that does not exist yet counts as
            // no link.
            if (fs::is_symlink(fs::symlink_status(p)))
                throw std::runtime_error("launcher image: link in the path of \"" + item.path + "\"");
        }
        fs::create_directories(item.folder ? target : target.parent_path(), ec);
        if (ec) throw std::runtime_error("launcher image: cannot create folder for " + item.path + ": " + ec.message());
        if (item.folder) continue;
        // Opening a link for writing would change the file it points to, so the link is removed
        // and a new file takes its place.
        if (fs::is_symlink(fs::symlink_status(target))) fs::remove(target, ec);
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out.write(item.data.data(), static_cast<std::streamsize>(item.data.size()));
        // Closing flushes the last buffered bytes, so a write error at that point still shows in
        // the check below.
        out.close();
        if (!out) throw std::runtime_error("launcher image: cannot write " + target.string());
        ::chmod(target.c_str(), item.executable ? 0755 : 0644);
    }
}

} // namespace launcherimage
