// URL and path building of the update context: only concatenation, with the "/" rules.
#include <gtest/gtest.h>

#include "update/update_context.h"

namespace {

TEST(UpdateContext, UrlsJoinBaseDownloadPathNameAndSuffix) {
    struct Case {
        std::string base, downloadPath, suffix;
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
        auto ctx = update::createUpdateContext(nullptr, c.folder, c.folder, "u");
        EXPECT_EQ(ctx->getSystemTempPath(c.path), c.joined) << c.folder << " + " << c.path;
        EXPECT_EQ(ctx->getSystemGamePath(c.path), c.joined) << c.folder << " + " << c.path;
    }
}

TEST(UpdateContext, StartsEmptyAndKeepsWhatIsSet) {
    auto ctx = update::createUpdateContext(nullptr, "/game", "/tmp/c", "http://x");
    EXPECT_EQ(ctx->manifest(), nullptr);
    EXPECT_EQ(ctx->manifestOnDisk(), "");
    EXPECT_EQ(ctx->updateUrl(), qo::StringRange("http://x/"));
    EXPECT_EQ(ctx->gameDir(), qo::StringRange("/game"));
    EXPECT_EQ(ctx->tempDir(), qo::StringRange("/tmp/c"));
    ctx->setManifestOnDisk("/game/m.gz");
    EXPECT_EQ(ctx->manifestOnDisk(), "/game/m.gz");
}

} // namespace
