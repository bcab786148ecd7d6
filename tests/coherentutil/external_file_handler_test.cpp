/*
 * Runs ExternalFileHandler on a real temporary folder and checks how it answers read and write
 * requests. Most tests give a UiFolder's root to a handler, send it a URL, and then look at the
 * recorded Response or WriteRequest. Where log text matters, a CapturedLog is created before the
 * request so that it sees the lines. The last test works on the process-wide command line options
 * instead, so it resets them before and after.
 */
#include "coherentutil/external_file_handler.h"

#include <gtest/gtest.h>

#include "qo/strutil.h"
#include "qo/cmd_line.h"
#include "qo/special_dir.h"
#include "tesk/file_faults.h"
#include "tests/coherentutil/support.h"

using testutil::CapturedLog;
using testutil::Response;
using testutil::TempDir;

namespace {

// The launcher owns this option; the handler only reads it by name.
qo::CmdLineArgument gUiUrl(nullptr, "--uiurl", qo::CmdLineArgument::ArgumentType::String, "custom ui folder");

// A ui folder with a neighbour: secret.txt lies beside the root, not in it, so serving it proves
// that a URL escaped. root is initialised from dir and must stay declared after it.
struct UiFolder {
    TempDir dir;
    std::string root = dir / "ui";
    UiFolder() {
        dir.write("ui/index.html", "<html>hi</html>");
        dir.write("ui/img/logo.png", "PNG\x01\x02");
        dir.write("ui/my file.txt", "spaced");
        dir.write("ui/empty.txt", "");
        dir.write("secret.txt", "outside");
    }
};

// Takes UTF-8 so the cases can be plain strings. The wide copy lives only until this returns, and
// the callers look at the response straight afterwards, so the answer has to come within ReadFile.
void read(ExternalFileHandler& handler, const std::string& url, Response& response) {
    std::wstring wide = qo::utf8_to_wstr(url);
    handler.ReadFile(wide.c_str(), &response);
}

} // namespace

TEST(ExternalFileHandlerTest, ServesOnlyFilesInsideTheRoot) {
    UiFolder ui;
    ExternalFileHandler handler(ui.root);
    struct Case {
        std::string url;
        bool ok;
        // Compared only when ok is true; the refused cases leave it empty.
        std::string bytes;
    } cases[] = {
        {"coui://ui/index.html", true, "<html>hi</html>"},
        {"coui://ui/img/logo.png", true, "PNG\x01\x02"},
        {"coui://ui/my%20file.txt", true, "spaced"},
        {"coui://ui/index.html?lang=en", true, "<html>hi</html>"},
        {"coui://ui/index.html#top", true, "<html>hi</html>"},
        {"coui://ui/empty.txt", true, ""},
        {"coui://ui/missing.png", false, ""},
        {"coui://ui/img", false, ""},  // a folder
        {"coui://ui/../secret.txt", false, ""},
        {"coui://ui/%2e%2e/secret.txt", false, ""},
        {"coui://ui/img/%2E%2E/../secret.txt", false, ""},
        {"coui://ui/" + ui.dir / "secret.txt", false, ""},  // coui://ui//tmp/...
        {"coui://ui/%2F" + ui.dir.path().substr(1) + "/secret.txt", false, ""},
        {"coui://ui/index.html%00.png", false, ""},
        {"coui://ui/", false, ""},
        {"coui:/", false, ""},
        {"", false, ""},
        {"http://ui/index.html", false, ""},
    };
    for (const auto& c : cases) {
        // A new Response for each URL, while the one handler serves them all, so a refused request
        // must not spoil the next.
        Response response;
        read(handler, c.url, response);
        EXPECT_EQ(response.successes + response.failures, 1) << c.url;  // answered exactly once
        EXPECT_EQ(response.successes, c.ok ? 1 : 0) << c.url;
        if (c.ok) {
            EXPECT_EQ(response.bytes, c.bytes) << c.url;
            ASSERT_EQ(response.asked.size(), 1u) << c.url;
            // One request for exactly the file's length: 6 bytes for "spaced", and 0 for
            // empty.txt, which still has to ask for its buffer and succeed.
            EXPECT_EQ(response.asked[0], c.bytes.size()) << c.url;
        }
    }
}

TEST(ExternalFileHandlerTest, WideTextWithoutUtf8FormFails) {
    UiFolder ui;
    ExternalFileHandler handler(ui.root);
    std::wstring url = L"coui://ui/index.html";
    // In a 32-bit wchar_t this value lies outside Unicode, which ends at 0x10FFFF, so the URL
    // cannot become UTF-8. The text before it names a real file, so ignoring the bad character
    // would show up as a success. read() is bypassed because it starts from UTF-8.
    url += wchar_t(-1);
    Response response;
    handler.ReadFile(url.c_str(), &response);
    EXPECT_EQ(response.failures, 1);
    EXPECT_EQ(response.successes, 0);
}

TEST(ExternalFileHandlerTest, LogsWhatItOpensAndWhatItCannot) {
    UiFolder ui;
    ExternalFileHandler handler(ui.root);
    CapturedLog log;
    Response ok, missing, outside;
    read(handler, "coui://ui/img/logo.png", ok);
    read(handler, "coui://ui/img/nope.png", missing);
    read(handler, "coui://ui/../secret.txt", outside);
    EXPECT_TRUE(log.contains(" INFO Opening " + ui.root + "/img/logo.png\n"));
    EXPECT_TRUE(log.contains(" ERROR Can't open " + ui.root + "/img/nope.png\n"));
    // A refused URL is logged as it came, not as a path under the root.
    EXPECT_TRUE(log.contains(" ERROR Can't open coui://ui/../secret.txt"));
    EXPECT_FALSE(log.contains("secret.txt\n")) << "the outside path is never opened";
}

TEST(ExternalFileHandlerTest, NoBufferFromTheLibraryFails) {
    UiFolder ui;
    ExternalFileHandler handler(ui.root);
    CapturedLog log;
    Response response;
    // Must be set before the request: GetBuffer then returns null, yet still records the size
    // asked for.
    response.giveBuffer = false;
    read(handler, "coui://ui/my%20file.txt", response);
    EXPECT_EQ(response.failures, 1);
    EXPECT_EQ(response.successes, 0);
    // 6 is the length of "spaced", and the path shows the space decoded from %20.
    EXPECT_TRUE(log.contains("Coherent failed to allocate buffer of size 6 for file " + ui.root + "/my file.txt"));
}

TEST(ExternalFileHandlerTest, AFileThatCannotBeReadFails) {
    UiFolder ui;
    ExternalFileHandler handler(ui.root);
    CapturedLog log;
    tesk::faults::Injector faults;
    // Only reads of this path fail. The file exists and can be found, so the expected message is
    // the one about reading, not the one about opening.
    faults.failEvery(tesk::faults::FileOp::Read, ui.root + "/index.html");
    Response response;
    read(handler, "coui://ui/index.html", response);
    EXPECT_EQ(response.failures, 1);
    EXPECT_EQ(response.successes, 0);
    EXPECT_TRUE(log.contains(" ERROR Can't read " + ui.root + "/index.html\n"));
}

TEST(ExternalFileHandlerTest, WritingIsRefused) {
    UiFolder ui;
    ExternalFileHandler handler(ui.root);
    CapturedLog log;
    testutil::WriteRequest request;
    handler.WriteFile(L"coui://ui/save.txt", &request);
    EXPECT_EQ(request.failures, 1);
    EXPECT_EQ(request.successes, 0);
    EXPECT_TRUE(log.contains(" ERROR Can't write coui://ui/save.txt. Coherent file writing is disabled.\n"));
    // The signals alone would not show a file written before the refusal, so the disk is checked
    // too.
    EXPECT_FALSE(std::filesystem::exists(ui.root + "/save.txt"));
}

TEST(ExternalFileHandlerTest, RootFromTheOptionOrTheResourceFolder) {
    // Drops options left by earlier tests, so the first handler finds no --uiurl and falls back to
    // the resource folder.
    qo::cmd_line::reset();
    EXPECT_EQ(ExternalFileHandler().root(), qo::getResourceDir() + "/ui");

    const char* argv[] = {"launcher", "--uiurl=/dev/ui"};
    std::ostringstream err;
    ASSERT_TRUE(qo::cmd_line::process(2, argv, err)) << err.str();
    // Built after the arguments are processed, so the option now decides the root.
    ExternalFileHandler handler;
    EXPECT_EQ(handler.root(), "/dev/ui");
    EXPECT_EQ(handler.pathFor("coui://ui/index.html"), "/dev/ui/index.html");
    // The options outlive this test; later default-built handlers must not see /dev/ui.
    qo::cmd_line::reset();
}
