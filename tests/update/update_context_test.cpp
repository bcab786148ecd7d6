// URL and path building of the update context: only concatenation, with the "/" rules.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/update/fs_fixture.h"
#include "update/update_context.h"

namespace {

// A slash is added after the base, and after the download path, only where one is missing. The
// suffix is appended exactly as given, and slashes inside the parts are left alone.
TEST(UpdateContext, UrlsJoinBaseDownloadPathNameAndSuffix) {
    struct Case {
        std::string base, downloadPath, suffix;
        // Separates a download path that was never set, which adds nothing to the URL, from one
        // set to empty text, which still gets its slash.
        bool setPath;
        std::string manifestUrl, bundleUrl;
    };
    const Case cases[] = {
        {"http://h/d", "title/hashed", "?sig=1", true, "http://h/d/title/m.gz?sig=1", "http://h/d/title/hashed/abc?sig=1"},
        {"http://h/d/", "title/hashed/", "", true, "http://h/d/title/m.gz", "http://h/d/title/hashed/abc"},
        {"", "", "&x", true, "/title/m.gz&x", "//abc&x"},
        {"http://h", "", "?s", false, "http://h/title/m.gz?s", "http://h/abc?s"},
        {"http://h//", "a//b", "?", true, "http://h//title/m.gz?", "http://h//a//b/abc?"},
    };
    for (const Case& c : cases) {
        auto ctx = update::createUpdateContext(nullptr, "/g", "/t", c.base);
        if (c.setPath) ctx->setDownloadPath(c.downloadPath);
        ctx->setDownloadAuthSuffix(c.suffix);
        EXPECT_EQ(ctx->makeManifestUrl("title/m.gz"), c.manifestUrl) << c.base;
        EXPECT_EQ(ctx->makeDownloadUrl("abc"), c.bundleUrl) << c.base;
        EXPECT_EQ(ctx->downloadAuthSuffix(), qo::StringRange(c.suffix));
    }
}

// When one side is empty the result is the other side alone, with no separator added.
TEST(UpdateContext, PathsHaveOneSeparatorAtTheSeam) {
    struct Case {
        std::string folder, path, joined;
    };
    const Case cases[] = {
        {"/cache", "testdir", "/cache/testdir"},
        {"/cache/", "testdir", "/cache/testdir"},
        {"/cache/", "/testdir", "/cache/testdir"},
        {"/cache", "/a/b", "/cache/a/b"},
        {"", "a", "a"},
        {"/cache", "", "/cache"},
    };
    for (const Case& c : cases) {
        // One folder serves as both game and temp folder, so a single expected value covers both
        // getters.
        auto ctx = update::createUpdateContext(nullptr, c.folder, c.folder, "u");
        EXPECT_EQ(ctx->getSystemTempPath(c.path), c.joined) << c.folder << " + " << c.path;
        EXPECT_EQ(ctx->getSystemGamePath(c.path), c.joined) << c.folder << " + " << c.path;
    }
}

TEST(UpdateContext, StartsEmptyAndKeepsWhatIsSet) {
    auto ctx = update::createUpdateContext(nullptr, "/game", "/tmp/c", "http://x");
    EXPECT_EQ(ctx->manifest(), nullptr);
    EXPECT_EQ(ctx->manifestOnDisk(), "");
    // The URL comes back with its slash already added, while the two folders come back as given.
    EXPECT_EQ(ctx->updateUrl(), qo::StringRange("http://x/"));
    EXPECT_EQ(ctx->gameDir(), qo::StringRange("/game"));
    EXPECT_EQ(ctx->tempDir(), qo::StringRange("/tmp/c"));
    ctx->setManifestOnDisk("/game/m.gz");
    EXPECT_EQ(ctx->manifestOnDisk(), "/game/m.gz");
}

} // namespace

// Removals handed to the context are done by the time it is waited for, or destroyed; a file
// that is already gone is no failure, and a second hand-over waits for the first.
TEST(UpdateContext, RemovalsAreDoneWhenWaitedForOrDestroyed) {
    updatetest::TempDir root;
    std::vector<std::string> first, second;
    for (int i = 0; i < 20; ++i) {
        first.push_back(root / ("a" + std::to_string(i)));
        second.push_back(root / ("b" + std::to_string(i)));
    }
    for (const auto& list : {first, second})
        for (const auto& f : list) updatetest::writeFile(f, std::string(100000, 'x'));
    // Added after the files were written, so this name is in the list without ever having been on
    // disk.
    first.push_back(root / "never-there");
    const std::string kept = root / "kept";
    updatetest::writeFile(kept, "not handed over");
    {
        auto ctx = update::createUpdateContext(nullptr, root / "g", root.path(), "");
        ctx->removeLater(first);
        ctx->removeLater(second);
        // No explicit wait comes before this check: it holds because the second removeLater waited
        // for the first batch.
        for (const auto& f : first) EXPECT_FALSE(std::filesystem::exists(f)) << f;
        ctx->waitForRemovals();
        for (const auto& f : second) EXPECT_FALSE(std::filesystem::exists(f)) << f;
        // The first batch already removed a0, so this hands over a file that is gone.
        ctx->removeLater({root / "a0"});
        updatetest::writeFile(root / "late", "removed by the destructor's wait");
        // Nothing waits after this hand-over except the destructor at the end of the block, which
        // is why the check for it stands outside.
        ctx->removeLater({root / "late"});
    }
    EXPECT_FALSE(std::filesystem::exists(root / "late"));
    EXPECT_TRUE(std::filesystem::exists(kept));
}
