/*
 * Exercises the file helpers in osutil against real files and folders. The tests work in fresh
 * temp folders filled by writeFile, call a helper, then check the returned value and, where it
 * matters, what is left on disk. Failure is expected as false, null, a failed stream or an
 * all-ones size, not as an exception. No test relies on another, so they can run in any order.
 */
#include "tesk/osutil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "tesk/filesystem.h"
#include "tests/tesk/services/services_fixture.h"

namespace {

using namespace tesk;
using tesktest::TempDir;
using tesktest::readFile;
using tesktest::writeFile;

TEST(OsUtil, ExistsSizeAndOpen) {
    TempDir t;
    writeFile(t / "a.bin", "hello");
    EXPECT_TRUE(osutil::fileExists(t / "a.bin"));
    EXPECT_TRUE(osutil::fileExists(t.path()));  // folders count
    EXPECT_FALSE(osutil::fileExists(t / "missing"));
    EXPECT_EQ(osutil::fileSize(t / "a.bin"), 5u);
    // A missing file gives all bits set, not 0, so it can be told apart from an empty file.
    EXPECT_EQ(osutil::fileSize(t / "missing"), ~uint64_t(0));

    std::unique_ptr<File> f(osutil::fileOpen(t / "a.bin"));
    ASSERT_TRUE(f);
    char buf[8] = {};
    // Asking for 8 bytes of a 5-byte file is a short read that returns 5, not an error.
    EXPECT_EQ(f->read(buf, 8), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(f->size(), 5);
    EXPECT_EQ(osutil::fileOpen(t / "missing"), nullptr);
}

TEST(OsUtil, MkdirAndParents) {
    struct Case {
        const char* name;
        const char* existingFile;  // made first, relative to the temp folder (or null)
        const char* existingDir;
        const char* path;          // relative to the temp folder
        bool result;
        const char* mustExist;     // a folder that must exist afterwards (or null)
    };
    // A path passes when its missing folders can be made or it already is a folder. A regular file
    // anywhere in it makes it fail: in "d/f/c", d is a folder but f cannot hold c.
    const Case cases[] = {
        {"three levels below an existing folder", nullptr, nullptr, "a/b/c", true, "a/b/c"},
        {"already there", nullptr, "x/y", "x/y", true, "x/y"},
        {"trailing slash", nullptr, nullptr, "p/q/", true, "p/q"},
        {"doubled slash", nullptr, nullptr, "m//n", true, "m/n"},
        {"regular file first in the chain", "f", nullptr, "f/b/c", false, nullptr},
        {"regular file in the middle", "d/f", nullptr, "d/f/c", false, nullptr},
        {"the path itself is a file", "g", nullptr, "g", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case keeps the files of one row, such as "f", from blocking the
        // paths of another.
        TempDir t;
        if (c.existingFile) writeFile(t / c.existingFile, "x");
        if (c.existingDir) std::filesystem::create_directories(t / c.existingDir);
        EXPECT_EQ(osutil::mkdirAndParents(t / c.path), c.result);
        if (c.mustExist) {
            EXPECT_TRUE(tesktest::isDir(t / c.mustExist));
        }
    }
    EXPECT_TRUE(osutil::mkdirAndParents(""));  // "/" always exists
    EXPECT_TRUE(osutil::mkdirAndParents("/"));
}

TEST(OsUtil, MkdirRmdirTouchRenameDelete) {
    TempDir t;
    EXPECT_TRUE(osutil::mkdir(t / "d"));
    EXPECT_TRUE(osutil::mkdir(t / "d"));  // an existing folder is fine
    writeFile(t / "file", "content");
    EXPECT_FALSE(osutil::mkdir(t / "file"));
    EXPECT_FALSE(osutil::mkdir(t / "no/such/parent"));

    writeFile(t / "d/inside", "x");
    EXPECT_FALSE(osutil::rmdir(t / "d"));  // not empty
    EXPECT_TRUE(osutil::deleteFile(t / "d/inside"));
    EXPECT_FALSE(osutil::deleteFile(t / "d/inside"));
    EXPECT_TRUE(osutil::rmdir(t / "d"));

    // The file held the 7 bytes of "content", so a size of 0 shows that touch empties an existing
    // file.
    EXPECT_TRUE(osutil::touch(t / "file"));
    EXPECT_EQ(osutil::fileSize(t / "file"), 0u);  // truncated
    EXPECT_TRUE(osutil::touch(t / "new"));
    EXPECT_TRUE(osutil::fileExists(t / "new"));
    EXPECT_FALSE(osutil::touch(t / "no/such/new"));

    writeFile(t / "from", "one");
    writeFile(t / "to", "two");
    EXPECT_TRUE(osutil::renameFile(t / "from", t / "to"));
    EXPECT_EQ(readFile(t / "to"), "one");
    EXPECT_FALSE(osutil::fileExists(t / "from"));
    EXPECT_FALSE(osutil::renameFile(t / "from", t / "to"));
}

TEST(OsUtil, CopyFile) {
    TempDir t;
    // Larger than any copy buffer, with every byte value.
    std::string big(300 * 1024 + 17, '\0');
    // The step of 31 runs through all 256 byte values, and i / 997 slowly shifts the pattern so
    // that blocks differ. Without the shift, offsets 0 and 4096 would both hold 0; with it the
    // second holds 4, so a block written in the wrong place shows up.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 997);
    writeFile(t / "big", big);
    EXPECT_TRUE(osutil::copyFile(t / "big", t / "copy"));
    EXPECT_EQ(readFile(t / "copy"), big);

    // A shorter source replaces a longer destination completely.
    writeFile(t / "short", "abc");
    // The copy still holds 307217 bytes here. If the destination were not cut down, the old tail
    // would follow "abc".
    EXPECT_TRUE(osutil::copyFile(t / "short", t / "copy"));
    EXPECT_EQ(readFile(t / "copy"), "abc");

    writeFile(t / "empty", "");
    EXPECT_TRUE(osutil::copyFile(t / "empty", t / "empty-copy"));
    EXPECT_TRUE(osutil::fileExists(t / "empty-copy"));
    EXPECT_EQ(osutil::fileSize(t / "empty-copy"), 0u);
}

TEST(OsUtil, FailedCopyLeavesTheDestinationAlone) {
    struct Case {
        const char* name;
        const char* from;  // relative to the temp folder
    };
    const Case cases[] = {
        {"missing source", "missing"},
        {"source is a folder", "folder"},
        {"source is the destination", "dest"},
        {"source is the destination by another name", "folder/../dest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        // The folder has to exist for the last case, since the system resolves "folder/../dest" by
        // walking through it.
        std::filesystem::create_directories(t / "folder");
        writeFile(t / "dest", "precious");
        // When both paths name one file, opening the destination for writing would empty the
        // source before it is read. The copy has to refuse before that, and comparing the path
        // text alone would miss the last case.
        EXPECT_FALSE(osutil::copyFile(t / c.from, t / "dest"));
        EXPECT_EQ(readFile(t / "dest"), "precious");
    }
    {
        TempDir t;
        EXPECT_FALSE(osutil::copyFile(t / "missing", t / "never"));
        EXPECT_FALSE(osutil::fileExists(t / "never"));
    }
}

TEST(OsUtil, CopyToAFullDeviceFails) {
    TempDir t;
    writeFile(t / "src", std::string(5000, 'x'));
    // /dev/full opens normally but refuses writes with a no-space error, which buffered output may
    // report only at flush or close. /dev/null takes the same 5000 bytes, so being a device is not
    // what makes the copy fail.
    EXPECT_FALSE(osutil::copyFile(t / "src", "/dev/full"));
    EXPECT_TRUE(osutil::copyFile(t / "src", "/dev/null"));
}

TEST(OsUtil, ListDir) {
    TempDir t;
    writeFile(t / "top/sub/file.txt", "12345");
    writeFile(t / "top/a.txt", "1");
    // The links point at a file and at a folder. Neither shows up in the listings below, and the
    // recursive one does not enter sub a second time through dirlink.
    symlink((t / "top/a.txt").c_str(), (t / "top/link").c_str());
    symlink((t / "top/sub").c_str(), (t / "top/dirlink").c_str());
    const std::string top = t / "top";

    std::vector<std::string> flat;
    ASSERT_TRUE(osutil::listDir(top, flat, NoRecurse));
    std::sort(flat.begin(), flat.end());
    EXPECT_EQ(flat, (std::vector<std::string>{top + "/a.txt", top + "/sub"}));

    std::vector<std::string> deep{"kept"};  // appended to, not cleared
    ASSERT_TRUE(osutil::listDir(top, deep, Recurse));
    ASSERT_EQ(deep.size(), 4u);
    EXPECT_EQ(deep[0], "kept");
    // A folder's contents come right after it.
    auto sub = std::find(deep.begin(), deep.end(), top + "/sub");
    ASSERT_NE(sub, deep.end());
    ASSERT_NE(sub + 1, deep.end());
    EXPECT_EQ(*(sub + 1), top + "/sub/file.txt");

    std::vector<FileInfo> infos;
    ASSERT_TRUE(osutil::listDir(top, infos, Recurse));
    std::sort(infos.begin(), infos.end(), [](const FileInfo& a, const FileInfo& b) { return a.path < b.path; });
    ASSERT_EQ(infos.size(), 3u);
    EXPECT_EQ(infos[0].path, top + "/a.txt");
    EXPECT_EQ(infos[0].kind, FileInfo::File);
    EXPECT_EQ(infos[0].size, 1);
    EXPECT_EQ(infos[1].path, top + "/sub");
    EXPECT_EQ(infos[1].kind, FileInfo::Folder);
    EXPECT_EQ(infos[2].path, top + "/sub/file.txt");
    EXPECT_EQ(infos[2].size, 5);
    struct stat st;
    ASSERT_EQ(stat((top + "/sub/file.txt").c_str(), &st), 0);
    EXPECT_EQ(infos[2].modifiedTime, static_cast<int64_t>(st.st_mtime));

    std::vector<std::string> untouched{"x"};
    // A failed listing returns false and leaves the caller's vector as it was.
    EXPECT_FALSE(osutil::listDir(t / "missing", untouched, Recurse));
    EXPECT_EQ(untouched, std::vector<std::string>{"x"});
    std::vector<FileInfo> none;
    EXPECT_FALSE(osutil::listDir(t / "missing", none, NoRecurse));
    EXPECT_TRUE(none.empty());
}

TEST(OsUtil, OpenFileStreams) {
    TempDir t;
    writeFile(t / "f", "0123456789");
    auto in = osutil::openFile<std::ifstream>(t / "f", std::ios::binary | std::ios::ate);
    ASSERT_TRUE(in);
    EXPECT_EQ(static_cast<long long>(in.tellg()), 10);

    auto missing = osutil::openFile<std::ifstream>(t / "missing", std::ios::binary);
    EXPECT_FALSE(missing);

    {
        // The block closes the stream, which flushes "ab" to disk before readFile looks at it.
        auto out = osutil::openFile<std::ofstream>(t / "f", std::ios::binary);
        ASSERT_TRUE(out);
        out << "ab";
    }
    EXPECT_EQ(readFile(t / "f"), "ab");  // truncated without app
    {
        auto out = osutil::openFile<std::ofstream>(t / "f", std::ios::binary | std::ios::app);
        out << "cd";
    }
    EXPECT_EQ(readFile(t / "f"), "abcd");
    EXPECT_FALSE(osutil::openFile<std::ofstream>(t / "no/such/file"));
}

} // namespace
