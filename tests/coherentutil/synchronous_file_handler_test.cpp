#include "coherentutil/synchronous_file_handler.h"

#include <gtest/gtest.h>

#include "coherentutil/coherent_ui.h"
#include "qo/cmd_line.h"
#include "qo/strutil.h"
#include "tesk/stdio_filesystem.h"
#include "tests/coherentutil/support.h"

using testutil::CapturedLog;
using testutil::Response;
using testutil::TempDir;

namespace {

// A data folder mounted at "/", with the ui files below it.
struct Bundle {
    // Declared before fs, so at the end fs gives up its reference before the folder object goes.
    TempDir dir;
    qo::Ref<tesk::Filesystem> fs = tesk::createStdioFilesystem();
    Bundle() {
        dir.write("data/ui/index.html", "<html/>");
        dir.write("data/ui/x.js", "var x;");
        dir.write("data/ui/y.css", "p{}");
        // The upper-case extension is deliberate: this file must still be joined as a script.
        dir.write("data/ui/z.JS", "var z;");
        dir.write("data/ui/notes.txt", "text");
        // A real file outside ui, so that a refused escape can't be mistaken for a missing file.
        dir.write("data/shaders/secret.json", "{}");
        fs->mount(dir / "data", "/", false);
    }
    void bootJson(const std::string& text) const { dir.write("data/ui/boot.json", text); }
};

Response read(SynchronousFileHandler& handler, const std::string& url) {
    Response response;
    std::wstring wide = qo::utf8_to_wstr(url);
    handler.ReadFile(wide.c_str(), &response);
    // One answer per read: the sum catches a request left unanswered as well as one answered
    // twice.
    EXPECT_EQ(response.successes + response.failures, 1) << url;
    return response;
}

} // namespace

TEST(SynchronousFileHandlerTest, ServesVirtualFilesBelowTheUiFolder) {
    Bundle b;
    SynchronousFileHandler handler(b.fs);
    // A query or fragment doesn't affect which file is found. Escapes are decoded, so x%2Ejs finds
    // x.js, while %2e%2e is refused just like a plain "..".
    struct Case {
        const char* url;
        bool ok;
    } cases[] = {
        {"coui://ui/index.html", true},      {"coui://ui/index.html?lang=en", true}, {"coui://ui/index.html#a", true},
        {"coui://ui/x%2Ejs", true},          {"coui://ui/missing.html", false},      {"coui://ui/../shaders/secret.json", false},
        {"coui://ui/%2e%2e/shaders/secret.json", false}, {"coui://shaders/secret.json", false}, {"coui://ui/", false},
        {"coui:", false},                    {"", false},
    };
    for (const auto& c : cases) {
        Response r = read(handler, c.url);
        // Together with the check in read(), zero successes means exactly one failure.
        EXPECT_EQ(r.successes, c.ok ? 1 : 0) << c.url;
    }
    EXPECT_EQ(read(handler, "coui://ui/index.html?lang=en").bytes, "<html/>");
}

TEST(SynchronousFileHandlerTest, JoinsTheListedFilesByExtension) {
    Bundle b;
    // The .txt entry is logged and skipped without ending the list, so z.JS after it is still
    // joined.
    b.bootJson(R"({"js": ["/ui/x.js", "/ui/y.css", "/ui/notes.txt", "/ui/z.JS"], "other": 1})");
    CapturedLog log;
    SynchronousFileHandler handler(b.fs);
    handler.createBootFiles();
    EXPECT_EQ(std::string(handler.bootScript().begin(), handler.bootScript().end()), "var x;var z;");
    EXPECT_EQ(std::string(handler.bootStyleSheet().begin(), handler.bootStyleSheet().end()), "p{}");
    EXPECT_TRUE(log.contains(" ERROR Don't know how to boot file of type .txt\n"));

    // The Bundle has no file at this path; the answer is the joined text.
    EXPECT_EQ(read(handler, "coui://ui/alpha/shared/js/boot.js").bytes, "var x;var z;");
    EXPECT_EQ(read(handler, "coui://ui/alpha/shared/css/boot.css").bytes, "p{}");
}

TEST(SynchronousFileHandlerTest, BrokenBootListsKeepWhatWasJoined) {
    // An entry that can't be loaded ends the list: after x.js and gone.js, the existing z.JS is
    // not joined and the script stays "var x;".
    struct Case {
        std::string json;  // empty: no boot.json
        std::string script, message;
    } cases[] = {
        {R"({"js": ["/ui/x.js", "/ui/gone.js", "/ui/z.JS"]})", "var x;", "Failed to load /ui/gone.js"},
        {R"({"js": ["/ui/x.js", "../ui/z.JS"]})", "var x;", "Failed to load ../ui/z.JS"},
        {R"({"js": ["/ui/x.js", 7]})", "var x;", "Failed to load null"},
        {R"({"js": "/ui/x.js"})", "", "isn't an array"},
        {R"(["/ui/x.js"])", "", "Expected object as root element"},
        {R"({"js": [)", "", ""},
        {"", "", "Failed to load /ui/boot.json"},
    };
    for (const auto& c : cases) {
        Bundle b;
        if (!c.json.empty()) b.bootJson(c.json);
        CapturedLog log;
        SynchronousFileHandler handler(b.fs);
        handler.createBootFiles();
        EXPECT_EQ(std::string(handler.bootScript().begin(), handler.bootScript().end()), c.script) << c.json;
        EXPECT_TRUE(log.contains(" ERROR Failed to load /ui/boot.json\n")) << c.json;
        EXPECT_TRUE(log.contains(c.message)) << c.json;
        // None of the rows yields a style sheet, and that is answered as a failure, not as an
        // empty success.
        EXPECT_EQ(read(handler, "coui://ui/alpha/shared/css/boot.css").failures, 1) << c.json;
    }
}

TEST(SynchronousFileHandlerTest, BootCacheUnlessDisabled) {
    for (bool disabled : {false, true}) {
        // The parsed flags are shared by the whole process, so they are cleared before each pass
        // and again after the loop; otherwise the second pass would leak its flag into later
        // tests.
        qo::cmd_line::reset();
        const char* argv[] = {"launcher", "--disable-ui-boot-cache"};
        std::ostringstream err;
        // An argument count of 1 hides the flag from the parser; 2 includes it.
        ASSERT_TRUE(qo::cmd_line::process(disabled ? 2 : 1, argv, err));
        Bundle b;
        b.bootJson(R"({"js": ["/ui/x.js"]})");
        SynchronousFileHandler handler(b.fs);
        handler.createBootFiles();
        EXPECT_EQ(read(handler, "coui://ui/alpha/shared/js/boot.js").bytes, "var x;");
        b.dir.write("data/ui/x.js", "var changed;");
        EXPECT_EQ(read(handler, "coui://ui/alpha/shared/js/boot.js").bytes, disabled ? "var changed;" : "var x;")
            << "disabled=" << disabled;
    }
    qo::cmd_line::reset();
}

TEST(SynchronousFileHandlerTest, NoBufferAndWritesFail) {
    Bundle b;
    b.bootJson(R"({"css": ["/ui/y.css"]})");
    SynchronousFileHandler handler(b.fs);
    handler.createBootFiles();
    CapturedLog log;
    // One plain file and one joined file, since both kinds of answer need a buffer: "<html/>" asks
    // for 7 bytes and "p{}" for 3.
    for (const char* url : {"coui://ui/index.html", "coui://ui/alpha/shared/css/boot.css"}) {
        Response r;
        r.giveBuffer = false;
        std::wstring wide = qo::utf8_to_wstr(url);
        handler.ReadFile(wide.c_str(), &r);
        EXPECT_EQ(r.failures, 1) << url;
    }
    EXPECT_TRUE(log.contains("Coherent failed to allocate buffer of size 7 for file /ui/index.html\n"));
    EXPECT_TRUE(log.contains("Coherent failed to allocate buffer of size 3 for file /ui/alpha/shared/css/boot.css\n"));
    testutil::WriteRequest request;
    handler.WriteFile(L"coui://ui/save.txt", &request);
    EXPECT_EQ(request.failures, 1);
    EXPECT_TRUE(log.contains("Can't write coui://ui/save.txt. Coherent file writing is disabled.\n"));
}
