// Configuration record, options, endpoints, build text and the ui folder's own files.
#include "launcher/launcher_config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "launcher/launcher_version.h"
#include "qo/pathutil.h"
#include "qo/special_dir.h"
#include "tests/launcher/support.h"

using launchertest::CapturedLog;
using launchertest::CommandLine;
using launchertest::TempDir;

namespace {

// Cases can hand over plain literals because the text is wrapped in a string stream, which is what
// the JSON reader takes. A literal arrives as a C string, so its text ends at its first zero byte.
qo::Json parse(const std::string& text) {
    std::istringstream in(text);
    return qo::Json::readFrom(in);
}

} // namespace

// The record is filled by conversion, not by strict types. A member that is absent or null becomes
// the text "null", other values become their JSON text, and titleId falls back to 0. Text for
// titleId is read like a leading number: " 42x" skips the space, takes 42 and stops at the x,
// while "abc" has no digits and gives 0. The fraction of 7.9 is dropped, giving 7.
TEST(LauncherConfigTest, RecordFromDocument) {
    struct Case {
        const char* json;
        const char* company;
        const char* product;
        const char* executable;
        const char* productCode;
        int titleId;
    } cases[] = {
        {R"({"company":"Vorn Entertainment","product":"Vorn","executable_osx":"Vorn.app","productCode":"V1","titleId":7})",
         "Vorn Entertainment", "Vorn", "Vorn.app", "V1", 7},
        {R"({"titleId":"7"})", "null", "null", "null", "null", 7},
        {R"({"titleId":"abc"})", "null", "null", "null", "null", 0},
        {R"({"titleId":true})", "null", "null", "null", "null", 0},
        {R"({"titleId":7.9})", "null", "null", "null", "null", 7},
        {R"({"titleId":-12})", "null", "null", "null", "null", -12},
        {R"({"titleId":" 42x"})", "null", "null", "null", "null", 42},
        // Our JSON writer keeps every digit, so large ids survive the text round trip.
        {R"({"titleId":1234567})", "null", "null", "null", "null", 1234567},
        {R"({"titleId":null})", "null", "null", "null", "null", 0},
        {R"({"company":12,"product":true,"executable_osx":null})", "12", "true", "null", "null", 0},
        {R"({"company":{"a":[1,2]},"product":[]})", R"({"a":[1,2]})", "[]", "null", "null", 0},
        {R"({})", "null", "null", "null", "null", 0},
    };
    // Each row builds its own record, so a member left out of one document cannot take its value
    // from the row before.
    for (const auto& c : cases) {
        LauncherConfig config = parseConfig(parse(c.json));
        EXPECT_EQ(config.company, c.company) << c.json;
        EXPECT_EQ(config.product, c.product) << c.json;
        EXPECT_EQ(config.executable_osx, c.executable) << c.json;
        EXPECT_EQ(config.productCode, c.productCode) << c.json;
        EXPECT_EQ(config.titleId, c.titleId) << c.json;
    }
}

// The window's minimum is the page's: the page's own rule must say the same.
TEST(LauncherConfigTest, PageMinimumIsTheStyleSheetsMinimum) {
    const std::string css = launchertest::readAll(VORN_SOURCE_DIR "/launcher/resources/ui/launcher.css");
    // The newline in front ties the match to a rule that starts its own line, so a longer selector
    // that merely ends in "body {" is not taken for it.
    const size_t body = css.find("\nbody {");
    ASSERT_NE(body, std::string::npos);
    // The cut runs from the selector up to the first closing brace after it, so a min-width in
    // some other rule of the sheet cannot satisfy the checks below.
    const std::string rule = css.substr(body, css.find('}', body) - body);
    // The text has to match to the letter: one space after the colon, then the number, then "px;".
    // The name in front and the unit behind fix both ends of the number, so a minimum of 80 would
    // not match a sheet that says 800px.
    EXPECT_NE(rule.find("min-width: " + std::to_string(kPageMinWidth) + "px;"), std::string::npos) << rule;
    EXPECT_NE(rule.find("min-height: " + std::to_string(kPageMinHeight) + "px;"), std::string::npos) << rule;
}

// The window's background is the page's: the colour the style sheet gives it.
TEST(LauncherConfigTest, WindowBackgroundIsTheStyleSheetsBackground) {
    const std::string css = launchertest::readAll(VORN_SOURCE_DIR "/launcher/resources/ui/launcher.css");
    // Eight bytes hold the "#", six hex digits and the terminating zero, which is enough for a
    // colour of at most 0xffffff. The format pads with zeros and writes lower case, so 0x0a0b0c
    // becomes "#0a0b0c"; the style sheet must spell its colour the same way.
    char hex[8];
    std::snprintf(hex, sizeof hex, "#%06x", unsigned(kPageBackground));
    EXPECT_NE(css.find(std::string("--bg: ") + hex + ";"), std::string::npos) << hex;
}

// The strings stay empty here, unlike the "null" text that an object with missing members gives.
// That difference tells a document of the wrong kind from an object that is merely incomplete.
TEST(LauncherConfigTest, DocumentThatIsNotAnObjectGivesAFreshRecordAndOneErrorLine) {
    for (const char* json : {"[1,2]", "\"text\"", "12", "null", "true"}) {
        CapturedLog log;
        LauncherConfig config = parseConfig(parse(json));
        EXPECT_EQ(config.company, "") << json;
        EXPECT_EQ(config.product, "") << json;
        EXPECT_EQ(config.executable_osx, "") << json;
        EXPECT_EQ(config.productCode, "") << json;
        EXPECT_EQ(config.titleId, 0) << json;
        // This has to be an ASSERT: the next line indexes the first log line, which does not exist
        // if nothing was logged.
        ASSERT_EQ(log.lines().size(), 1u) << json;
        EXPECT_NE(log.lines()[0].find(" ERROR Json value isn't an object"), std::string::npos) << log.lines()[0];
    }
}

// Every option that takes a value has the sentence the launcher stops with when it is given
// without one; no flag has one.
TEST(LauncherOptionsTest, TenOptionsInOrderWithTheirKindsAndHelp) {
    struct Row {
        qo::CmdLineArgument* option;
        const char* shortName;
        const char* longName;
        qo::CmdLineArgument::ArgumentType type;
        const char* help;
        std::string missing;  // after "the option <name> was given without a value; it must name "
    };
    using T = qo::CmdLineArgument::ArgumentType;
    // The order of the rows is part of the test, since the loop below expects the options to be
    // registered in this same order. In each row one of the two names is empty, and a flag has an
    // empty last column.
    Row rows[] = {
        {&cmdline_gameDir, "-d", "", T::String, "base game directory", "the game folder"},
        {&cmdline_updateCheckUrl, "", "--update-check-url", T::String, "update check url",
         "the address of the launcher's update check"},
        {&cmdline_serviceUrl, "", "--service-url", T::String, "service url", "the address of the online service"},
        {&cmdline_downloadUrl, "", "--download-url", T::String, "download url",
         "the address the game files are downloaded from"},
        {&cmdline_tmp, "-t", "", T::String, "temp dir", "the folder for the update's temporary files"},
        {&cmdline_uiurl, "", "--uiurl", T::String, "url for custom ui.",
         "a folder that holds index.html, config.json, cacert.pem and appchksm.txt"},
        {&cmdline_skipversioncheck, "", "--skip-version-check", T::Flag, "launcher doesn't check for updates to itself",
         ""},
        {&cmdline_beta, "", "--beta", T::Flag, "allow use of beta versions of the launcher", ""},
        {&cmdline_devmode, "", "--devmode", T::Flag,
         "developer mode for internal testing (requires appropriate credentials)", ""},
        {&cmdline_softwareui, "", "--software-ui", T::Flag, "render ui without using gpu", ""},
    };
    // Registration order: each row's option comes after the previous row's in the list.
    std::vector<qo::CmdLineArgument*> order;
    // The registered options form a linked list, copied here into a vector so that a position can
    // be compared as a number. Options that are not in the table may stand between the rows
    // without failing the test.
    for (qo::CmdLineArgument* a = qo::cmd_line::firstArgument(); a; a = a->next) order.push_back(a);
    // Starting at -1 lets the first row pass even when its option is at position 0. The type is
    // signed for that reason.
    ptrdiff_t previous = -1;
    for (const auto& r : rows) {
        // For an option that was never registered, find returns the end, so the position equals
        // the size of the list and the ASSERT below stops the test.
        ptrdiff_t at = std::find(order.begin(), order.end(), r.option) - order.begin();
        ASSERT_LT(at, ptrdiff_t(order.size())) << r.help;
        EXPECT_GT(at, previous) << r.help;
        previous = at;
        EXPECT_EQ(r.option->shortName.str(), r.shortName);
        EXPECT_EQ(r.option->longName.str(), r.longName);
        EXPECT_EQ(r.option->type, r.type) << r.help;
        EXPECT_EQ(r.option->helpText(), r.help);
        EXPECT_FALSE(r.option->hidden) << r.help;
        EXPECT_FALSE(r.option->onValue) << r.help;
        // With one of the names empty, joining them gives the name as the user types it: "-d" and
        // "" make "-d", "" and "--uiurl" make "--uiurl".
        const std::string name = std::string(r.shortName) + r.longName;
        EXPECT_EQ(r.option->missingValueSentence,
                  r.missing.empty() ? "" : "the option " + name + " was given without a value; it must name " + r.missing);
    }
}

// Three ways of giving a value are covered: joined to a short option, as the next argument, and
// after "=" on a long option. The two options left out must stay unset.
TEST(LauncherOptionsTest, ValuesAndFlagsFromTheCommandLine) {
    CommandLine cl({"-d/games/vorn", "-t", "/tmp/cache", "--download-url=http://dl.example/", "--beta", "--software-ui"});
    ASSERT_TRUE(cl.ok()) << cl.err();
    EXPECT_TRUE(cmdline_gameDir.isSet);
    EXPECT_EQ(cmdline_gameDir.value.str(), "/games/vorn");
    EXPECT_EQ(cmdline_tmp.value.str(), "/tmp/cache");
    EXPECT_EQ(cmdline_downloadUrl.value.str(), "http://dl.example/");
    EXPECT_TRUE(cmdline_beta.isSet);
    EXPECT_TRUE(cmdline_softwareui.isSet);
    EXPECT_FALSE(cmdline_devmode.isSet);
    EXPECT_FALSE(cmdline_uiurl.isSet);
}

TEST(LauncherEndpointsTest, DefaultByDevmodeReplacedByTheOptions) {
    using namespace launcher_endpoints;
    struct Case {
        std::vector<std::string> args;
        std::string service, updateCheck;
    } cases[] = {
        {{}, kServiceProduction, kUpdateCheckProduction},
        {{"--devmode"}, kServiceDevelopment, kUpdateCheckDevelopment},
        {{"--devmode", "--service-url", "https://127.0.0.1:9"}, "https://127.0.0.1:9", kUpdateCheckDevelopment},
        {{"--update-check-url=http://127.0.0.1:8"}, kServiceProduction, "http://127.0.0.1:8"},
        {{"--service-url=https://a", "--update-check-url=http://b"}, "https://a", "http://b"},
    };
    for (const auto& c : cases) {
        // The options are globals, so the rows also depend on one command line leaving nothing to
        // the next. The fourth row expects the production service right after a row that set both
        // --devmode and --service-url.
        CommandLine cl(c.args);
        ASSERT_TRUE(cl.ok()) << cl.err();
        EXPECT_EQ(chooseServiceUrl(), c.service);
        EXPECT_EQ(chooseUpdateCheckUrl(), c.updateCheck);
    }
    // The pairs: production and development each share one host, HTTPS for the service, plain
    // HTTPS for the update check too (it decides what the launcher downloads and mounts); roots
    // only, no path or trailing "/".
    auto hostOf = [](std::string url) { return url.substr(url.find("://") + 3); };
    EXPECT_EQ(hostOf(kServiceProduction), hostOf(kUpdateCheckProduction));
    EXPECT_EQ(hostOf(kServiceDevelopment), hostOf(kUpdateCheckDevelopment));
    EXPECT_NE(hostOf(kServiceProduction), hostOf(kServiceDevelopment));
    for (const char* https : {kServiceProduction, kServiceDevelopment, kWebStore, kUpdateCheckProduction,
                              kUpdateCheckDevelopment}) {
        EXPECT_EQ(std::string(https).rfind("https://", 0), 0u) << https;
        // The two slashes of the scheme are already gone, so a slash found here belongs to a path
        // or ends the address.
        EXPECT_EQ(hostOf(https).find('/'), std::string::npos) << https;
    }
}

TEST(LauncherVersionTest, BuildTextOrUnknown) {
    EXPECT_STREQ(getLauncherVersion(), "110299");
    const char* saved = launcherVersion;
    // The text is looked up through this pointer at the time of the call, so changing it takes
    // effect at once. The check after it is an EXPECT, so a mismatch still reaches the line that
    // puts the pointer back for later tests in the same process.
    launcherVersion = nullptr;
    EXPECT_STREQ(getLauncherVersion(), "UNKNOWN");
    launcherVersion = saved;
}

TEST(LauncherUiFilesTest, FolderFromUiurlOrTheBundle) {
    {
        // The block ends this command line before the one with --uiurl is made, so the two never
        // set the global options at the same time.
        CommandLine cl({});
        EXPECT_EQ(uiFolder(), qo::getResourceDir() + "/ui");
    }
    TempDir dir;
    CommandLine cl({"--uiurl", dir.path()});
    EXPECT_EQ(uiFolder(), dir.path());
}

TEST(LauncherUiFilesTest, ReadOnceAndKeptWithTwoInfoLinesPerRequest) {
    TempDir dir;
    // The length is given because the content has a zero byte in it: 7 bytes of JSON, the zero and
    // 4 of "tail" make 12. Without it the string would end after the JSON, and a reader that stops
    // at a zero byte would go unnoticed.
    std::string path = dir.write("config.json", std::string("{\"a\":1}\0tail", 12));
    CommandLine cl({"--uiurl", dir.path()});
    CapturedLog log;
    const std::vector<char>& first = loadUiFile("config.json");
    EXPECT_EQ(std::string(first.begin(), first.end()), std::string("{\"a\":1}\0tail", 12));
    // Changed and then removed on disk: the bytes of the first read stay.
    dir.write("config.json", "changed");
    std::filesystem::remove(path);
    const std::vector<char>& second = loadUiFile("config.json");
    // Comparing addresses shows that both requests got the same stored vector, not two equal
    // copies.
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(std::string(second.begin(), second.end()), std::string("{\"a\":1}\0tail", 12));
    // Two lines for a single read from disk: the log entry belongs to the request, so it is also
    // written when the kept bytes are returned.
    EXPECT_EQ(log.count(" INFO Loading fake embedded: " + path + "\n"), 2u);
    EXPECT_EQ(log.count(" INFO " + qo::getExecutableFilename() + "\n"), 2u);

    // An empty file gives no bytes.
    dir.write("empty.txt", "");
    EXPECT_TRUE(loadUiFile("empty.txt").empty());
}

// A file that cannot be opened is bad input, not a broken program: its path is logged, and the
// reader throws a sentence that names the folder and the file. A folder that is not there gets
// the sentence alone.
TEST(LauncherUiFilesTest, FileThatCannotBeOpenedIsLoggedAndThrown) {
    TempDir dir;
    // Writing a file below config.json turns config.json itself into a folder, which exists but
    // cannot be read as a file.
    dir.write("config.json/inside", "a folder where the file should be");
    const std::string missingFolder = dir.path() + "/none";
    const struct {
        std::string folder;
        const char* name;
        std::string message;
        size_t pathLines;  // "Failed to open <path>"
    } cases[] = {
        {dir.path(), "cacert.pem", "the ui folder " + dir.path() + " has no cacert.pem", 1},
        {dir.path(), "appchksm.txt", "the ui folder " + dir.path() + " has no appchksm.txt", 1},
        {dir.path(), "config.json", "in the ui folder " + dir.path() + ", config.json cannot be read (it is a folder)", 1},
        {missingFolder, "config.json",
         "the ui folder " + missingFolder + " does not exist; it must hold index.html, config.json, cacert.pem and appchksm.txt",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CommandLine cl({"--uiurl", c.folder});
        CapturedLog log;
        try {
            // In a run of the whole suite, config.json has already been loaded from another test's
            // folder. Bytes kept from there must not answer for this folder.
            loadUiFile(c.name);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.message);
        }
        EXPECT_EQ(log.count(" ERROR Failed to open " + c.folder + "/" + c.name + "\n"), c.pathLines);
        EXPECT_EQ(log.count(" ERROR " + c.message + "\n"), 1u);
        // The total rules out further errors: a missing file gives its path line and the sentence,
        // 2 in all, while a missing folder gives the sentence alone, 1.
        EXPECT_EQ(log.count(" ERROR "), c.pathLines + 1);
    }
}

// At start-up the folder is checked as a whole: every file that cannot be opened is named.
TEST(LauncherUiFilesTest, FolderCheckNamesEveryFileThatCannotBeOpened) {
    const struct {
        const char* what;
        std::vector<std::string> remove;
        const char* folderInstead;  // a file of that name, or a folder
        std::string message;        // after "the ui folder <path>"; "" = the folder passes
        std::vector<std::string> failed;
    } cases[] = {
        {"complete", {}, nullptr, "", {}},
        {"no page", {"index.html"}, nullptr, " has no index.html", {"index.html"}},
        {"no page, no checksum", {"index.html", "appchksm.txt"}, nullptr, " has no index.html and appchksm.txt",
         {"index.html", "appchksm.txt"}},
        {"nothing", {"index.html", "config.json", "cacert.pem", "appchksm.txt"}, nullptr,
         " has no index.html, config.json, cacert.pem and appchksm.txt",
         {"index.html", "config.json", "cacert.pem", "appchksm.txt"}},
        {"a folder for a file", {"index.html", "cacert.pem"}, "cacert.pem",
         " has no index.html, and cacert.pem cannot be read (it is a folder)", {"index.html", "cacert.pem"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        for (const char* name : kUiFolderFiles) dir.write(name, "x");
        // The removal comes first because a folder can take the name cacert.pem only once the file
        // of that name is gone. That is why this row lists the file under remove as well.
        for (const auto& name : c.remove) std::filesystem::remove(dir / name);
        if (c.folderInstead) dir.write(std::string(c.folderInstead) + "/inside", "x");
        CommandLine cl({"--uiurl", dir.path()});
        CapturedLog log;
        // Stays empty when the check does not throw, which is what the complete folder expects, so
        // one comparison serves both outcomes.
        std::string thrown;
        try {
            checkUiFolder();
        } catch (const std::runtime_error& e) {
            thrown = e.what();
        }
        EXPECT_EQ(thrown, c.message.empty() ? "" : "the ui folder " + dir.path() + c.message);
        // One line for each file that failed, plus one for the sentence that sums them up: with
        // index.html and appchksm.txt gone that is 3, and for a complete folder 0.
        EXPECT_EQ(log.count(" ERROR "), c.failed.size() + (c.message.empty() ? 0 : 1));
        for (const auto& name : c.failed) EXPECT_TRUE(log.contains(" ERROR Failed to open " + dir / name + "\n")) << name;
    }
    // Not a folder at all: the sentence alone.
    TempDir dir;
    const std::string file = dir.write("ui", "a file");
    CommandLine cl({"--uiurl", file});
    CapturedLog log;
    EXPECT_THROW(
        {
            try {
                checkUiFolder();
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), "the ui folder " + file +
                                                     " is not a folder; it must hold index.html, config.json, cacert.pem "
                                                     "and appchksm.txt");
                // EXPECT_THROW looks at the type of the exception and not at its text. The text is
                // compared here first, and the exception is then thrown on so that the outer macro
                // still sees it.
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(log.count(" ERROR "), 1u);
    // The check ends at the path itself and does not go on to try the four files below it.
    EXPECT_EQ(log.count("Failed to open"), 0u);
}

// "--uiurl" with nothing after it names no folder: said so, and neither the working folder nor
// the bundle's folder is read in its place, even when it holds the files. Given as the last
// argument with no value, the parser's complaint alone would have let the bundle's folder in.
TEST(LauncherUiFilesTest, UiurlGivenEmptyIsSaidSo) {
    TempDir dir;
    // The working folder is made a complete ui folder on purpose: if an empty value were taken to
    // mean the current folder, both readers would succeed and the missing exception would show it.
    for (const char* name : kUiFolderFiles) dir.write(name, "{}");
    const std::string old = qo::path::cwd();
    // The working folder belongs to the whole process, so it has to be put back at the end. The
    // checks in the loop are EXPECTs, which do not leave the test early and skip that step.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    const std::string files = "; it must name a folder that holds index.html, config.json, cacert.pem and appchksm.txt";
    const struct {
        std::vector<std::string> args;
        bool parsed;
        std::string message;
    } cases[] = {
        {{"--uiurl", ""}, false, "the option --uiurl was given without a value" + files},
        {{"--uiurl="}, false, "the option --uiurl was given without a value" + files},
        {{"--uiurl"}, false, "the option --uiurl was given without a value" + files},
        {{"--devmode", "--uiurl"}, false, "the option --uiurl was given without a value" + files},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        CommandLine cl(c.args);
        EXPECT_EQ(cl.ok(), c.parsed) << cl.err();
        // Both readers are called although the parse has failed, so each has to refuse the empty
        // option by itself. Each gets a new log, which shows that the sentence is written once per
        // reader.
        for (int reader = 0; reader < 2; ++reader) {
            CapturedLog log;
            try {
                if (reader == 0) checkUiFolder();
                else loadUiFile("config.json");
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(e.what(), c.message);
            }
            EXPECT_EQ(log.count(" ERROR " + c.message + "\n"), 1u);
            EXPECT_EQ(log.count(" ERROR "), 1u);
        }
    }
    ASSERT_EQ(chdir(old.c_str()), 0);
}
