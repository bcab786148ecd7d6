#include "tesk/stdio_filesystem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "tests/tesk/services/services_fixture.h"

namespace {

using namespace tesk;
using tesktest::TempDir;
using tesktest::writeFile;

// Three native folders: base (mounted at "/" first), ui (at "/ui/"), extra (a second "/").
class Mounts : public testing::Test {
protected:
    void SetUp() override {
        writeFile(t / "base/f", "b");
        writeFile(t / "base/a.txt", "aaa");
        writeFile(t / "base/ui/y", "base-y");
        writeFile(t / "base/ui/x", "base-x");
        writeFile(t / "base/shaders/post.json", "{}");
        writeFile(t / "ui/x", "ui-x");
        writeFile(t / "ui/sub/deep", "d");
        writeFile(t / "extra/f", "extra");
        writeFile(t / "extra/ui/x", "extra-x");
        fs = createStdioFilesystem();
        fs->mount(t / "base", "/", false);
        fs->mount(t / "ui", "/ui", false);   // a final "/" is added
        fs->mount(t / "extra", "/", false);  // goes right after the first mount
    }
    std::string sys(const std::string& path) { return fs->getSystemPath(path, nullptr); }

    TempDir t;
    qo::Ref<Filesystem> fs;
};

TEST_F(Mounts, Resolution) {
    struct Case {
        const char* path;
        const char* native;  // relative to the temp folder
    };
    const Case cases[] = {
        {"/ui/x", "ui/x"},                         // the last mount shadows the others
        {"/ui/y", "base/ui/y"},                    // missing there: back to the first mount
        {"/ui/missing", "base/ui/missing"},        // the first mount answers even when missing
        {"/UI/x", "ui/x"},                         // the prefix matches in any letter case
        {"/Ui/sub/deep", "ui/sub/deep"},
        {"/UI/X", "base/UI/X"},                    // the rest keeps its case: found nowhere
        {"/f", "extra/f"},                         // the second "/" mount before the first
        {"/shaders/post.json", "base/shaders/post.json"},
        {"/ui", "extra/ui"},                       // "/ui/" is longer than the path
        {"/", "extra/"},
        {"/ui/../f", "extra/f"},                   // dot segments resolve before the mounts
        {"/shaders/./post.json", "base/shaders/post.json"},
        {"/ui/sub/../x", "ui/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(sys(c.path), t / c.native);
    }
}

TEST_F(Mounts, PathsClimbingOutAreRefused) {
    writeFile(t / "secret", "outside");
    for (const char* path : {"/..", "/../secret", "/ui/../../secret", "/ui/sub/../../../secret", "/a/../.."}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(sys(path), std::runtime_error);
        EXPECT_EQ(fs->open(path, nullptr), nullptr);
        EXPECT_FALSE(fs->exists(path));
        EXPECT_EQ(fs->size(path), -1);
        std::vector<std::string> names{"old"};
        EXPECT_TRUE(fs->listDir(path, names, Recurse));
        EXPECT_TRUE(names.empty());
    }
}

TEST_F(Mounts, ExistsSizeOpen) {
    EXPECT_TRUE(fs->exists("/ui/x"));
    EXPECT_TRUE(fs->exists("/ui/y"));
    EXPECT_FALSE(fs->exists("/ui/missing"));
    EXPECT_EQ(fs->size("/f"), 5);
    EXPECT_EQ(fs->size("/missing"), -1);
    std::unique_ptr<File> f(fs->open("/ui/x", nullptr));
    ASSERT_TRUE(f);
    char buf[16];
    EXPECT_EQ(f->read(buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "ui-x");
    EXPECT_EQ(fs->open("/ui/missing", nullptr), nullptr);
}

TEST_F(Mounts, MergedListings) {
    std::vector<std::string> top;
    ASSERT_TRUE(fs->listDir("/", top, NoRecurse));
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"/a.txt", "/f", "/shaders", "/ui"}));

    std::vector<std::string> ui;
    ASSERT_TRUE(fs->listDir("/ui/", ui, Recurse));
    std::sort(ui.begin(), ui.end());
    EXPECT_EQ(ui, (std::vector<std::string>{"/ui/sub", "/ui/sub/deep", "/ui/x", "/ui/y"}));

    // A file under several mounts is listed once, with the data of the last mount.
    std::vector<FileInfo> infos{FileInfo{"stale", 0, 0, 0}};
    ASSERT_TRUE(fs->listDir("/", infos, Recurse));
    std::map<std::string, FileInfo> byPath;
    for (auto& i : infos) EXPECT_TRUE(byPath.emplace(i.path, i).second) << i.path;
    EXPECT_EQ(byPath.count("stale"), 0u);
    ASSERT_EQ(byPath.count("/f"), 1u);
    EXPECT_EQ(byPath["/f"].size, 5);
    // Only mounts whose point covers the listed folder take part: "/ui/" does not cover "/".
    EXPECT_EQ(byPath["/ui/x"].size, 7);
    EXPECT_EQ(byPath.count("/ui/sub/deep"), 0u);
    EXPECT_EQ(byPath["/ui"].kind, FileInfo::Folder);
    EXPECT_EQ(byPath["/shaders/post.json"].kind, FileInfo::File);

    std::vector<std::string> none{"x"};
    EXPECT_TRUE(fs->listDir("/nowhere/", none, NoRecurse));
    EXPECT_TRUE(none.empty());
}

TEST(StdioFilesystem, MountErrors) {
    auto fs = createStdioFilesystem();
    EXPECT_THROW(
        {
            try {
                fs->mount("relative", "/", false);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "pathname must be absolute");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_THROW(
        {
            try {
                fs->mount("/tmp", "ui", false);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "mount_point must be absolute");
                throw;
            }
        },
        std::runtime_error);
    // Listing without mounts is never fatal.
    std::vector<std::string> out;
    EXPECT_TRUE(fs->listDir("/", out, Recurse));
    EXPECT_TRUE(out.empty());

    Filesystem* raw = createStdioFilesystemNoCount();
    EXPECT_EQ(raw->refCount(), 0);
    qo::Ref<Filesystem> owner(raw);
    EXPECT_EQ(raw->refCount(), 1);
}

TEST(StdioFilesystemDeathTest, Misuse) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir t;
    auto fs = createStdioFilesystem();
    EXPECT_DEATH(fs->getSystemPath("/x", nullptr), "path not mounted");
    fs->mount(t.path(), "/ui/", false);
    EXPECT_DEATH(fs->exists("/other"), "path not mounted");  // nothing covers it
    fs->mount(t.path(), "/", false);
    EXPECT_DEATH(fs->getSystemPath("shaders/post.json", nullptr), "path must start with a slash");
    EXPECT_DEATH(fs->open("", nullptr), "path must start with a slash");
    fs->shutdown();
    EXPECT_DEATH(fs->getSystemPath("/x", nullptr), "path not mounted");
}

// [SECTION] Stream over a file

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return s;
}

class FileStreamTest : public testing::Test {
protected:
    void SetUp() override {
        writeFile(t / "data", content);
        fs = createStdioFilesystem();
        fs->mount(t.path(), "/", false);
    }
    File* open() { return fs->open("/data", nullptr); }

    TempDir t;
    qo::Ref<Filesystem> fs;
    const std::string content = pattern(10 * 1024);
};

TEST_F(FileStreamTest, ReadTellAndPutBack) {
    FileStream in(open(), true);
    char first[10];
    ASSERT_TRUE(in.read(first, 10));
    EXPECT_EQ(std::string(first, 10), content.substr(0, 10));
    EXPECT_EQ(static_cast<long long>(in.tellg()), 10);

    int c = in.get();
    EXPECT_EQ(c, content[10]);
    in.putback(static_cast<char>(c));
    EXPECT_EQ(in.get(), content[10]);
    in.unget();
    EXPECT_EQ(static_cast<long long>(in.tellg()), 10);  // tellg empties the buffer
    in.unget();                                           // at the buffer's start now
    EXPECT_EQ(in.get(), content[9]);
    in.putback('Z');                                      // a different byte is stored
    EXPECT_EQ(in.get(), 'Z');
    EXPECT_EQ(in.get(), content[10]);

    std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rest, content.substr(11));
}

TEST_F(FileStreamTest, SeekingAcrossTheBufferBoundary) {
    FileStream in(open(), true);
    struct Case {
        long long offset;
        std::ios::seekdir dir;
        long long expected;
    };
    // Each read leaves unread bytes in the buffer, so relative seeks must discount them.
    const Case cases[] = {
        {4090, std::ios::beg, 4090}, {10, std::ios::cur, 4112}, {-20, std::ios::cur, 4104},
        {-5, std::ios::end, 10 * 1024 - 5}, {8191, std::ios::beg, 8191}, {0, std::ios::beg, 0},
        {-3, std::ios::cur, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        in.clear();
        ASSERT_TRUE(in.seekg(c.offset, c.dir));
        char buf[12];
        in.read(buf, 12);
        size_t got = static_cast<size_t>(in.gcount());
        EXPECT_EQ(std::string(buf, got), content.substr(static_cast<size_t>(c.expected), 12));
    }
    in.clear();
    EXPECT_EQ(static_cast<long long>(in.tellg()), 21);
    EXPECT_EQ(static_cast<long long>(in.seekg(0, std::ios::beg).rdbuf()->pubseekpos(5000)), 5000);
    EXPECT_EQ(in.get(), content[5000]);
    // sync gives the unread bytes back to the file.
    File* raw = open();
    {
        FileStream s(raw, false);
        s.get();
        EXPECT_EQ(raw->tell(), 4096);
        EXPECT_EQ(s.sync(), 0);
        EXPECT_EQ(raw->tell(), 1);
    }
    EXPECT_EQ(raw->tell(), 1);  // not owned: still open
    delete raw;
}

TEST_F(FileStreamTest, BulkReadsAndEnd) {
    FileStream in(open(), true);
    EXPECT_EQ(in.get(), content[0]);
    std::string big(9000, '\0');
    ASSERT_TRUE(in.read(big.data(), 9000));  // more than the buffer holds
    EXPECT_EQ(big, content.substr(1, 9000));
    std::string tail(5000, '\0');
    in.read(tail.data(), 5000);
    EXPECT_EQ(in.gcount(), static_cast<std::streamsize>(content.size() - 9001));
    EXPECT_TRUE(in.eof());
}

TEST(StdioFile, ReadErrorsAndSize) {
    TempDir t;
    writeFile(t / "f", "abcdef");
    {
        StdioFile f(std::fopen((t / "f").c_str(), "rb"));
        char buf[4];
        EXPECT_EQ(f.read(buf, 2), 2);
        EXPECT_EQ(f.size(), 6);
        EXPECT_EQ(f.tell(), 2);  // size leaves the position alone
        EXPECT_EQ(f.seek(-1, SM_End), 0);
        EXPECT_EQ(f.read(buf, 4), 1);
        EXPECT_EQ(f.seek(-100, SM_Current), -1);
        EXPECT_EQ(f.seek(1, static_cast<SeekMode>(7)), 0);  // unknown modes count from the start
        EXPECT_EQ(f.tell(), 1);
    }
    // A folder opens but cannot be read: -1, and the stream sees its end.
    FILE* dir = std::fopen(t.path().c_str(), "rb");
    ASSERT_NE(dir, nullptr);
    auto* f = new StdioFile(dir);
    char buf[4];
    EXPECT_EQ(f->read(buf, 4), -1);
    EXPECT_EQ(f->read(buf, 4), -1);
    FileStream in(f, true);
    EXPECT_EQ(in.get(), std::char_traits<char>::eof());
}

} // namespace
