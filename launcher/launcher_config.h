// How one run of the launcher behaves before the page is shown: its command-line options, the
// record read from the ui folder's config.json, the service endpoints, and the reader of the ui
// folder's own files.
//
// Does not: keep preferences or read the environment; everything here comes from the command
// line and the application bundle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qo/cmd_line.h"
#include "qo/json.h"
#include "qo/stringrange.h"

struct LauncherConfig {
    std::string company;
    std::string product;
    std::string executable_osx;  // the game executable's path inside a stream's game folder
    std::string productCode;
    int titleId = 0;
};

// Reads the record from a parsed config.json. A missing key reads as the text "null"; a document
// that is not an object gives an empty record and one ERROR line. Never throws for a document of
// the wrong shape.
LauncherConfig parseConfig(const qo::Json& document);

// An option of the launcher that takes a value (a String option). Given without one, last or
// followed by another option, the launcher does not start: it says "the option <name> was given
// without a value; it must name <what>" and ends with status 1.
class LauncherValueOption : public qo::CmdLineArgument {
public:
    LauncherValueOption(const char* shortName, const char* longName, const char* help, const std::string& what);
};

// The launcher's options, in registration order.
extern LauncherValueOption cmdline_gameDir;
extern LauncherValueOption cmdline_updateCheckUrl;
extern LauncherValueOption cmdline_serviceUrl;
extern LauncherValueOption cmdline_downloadUrl;
extern LauncherValueOption cmdline_tmp;
extern LauncherValueOption cmdline_uiurl;
extern qo::CmdLineArgument cmdline_skipversioncheck;
extern qo::CmdLineArgument cmdline_beta;
extern qo::CmdLineArgument cmdline_devmode;
extern qo::CmdLineArgument cmdline_softwareui;

// Scheme and host root of each endpoint, without a path or a trailing "/".
namespace launcher_endpoints {
extern const char* const kServiceProduction;      // HTTPS
extern const char* const kServiceDevelopment;     // HTTPS
extern const char* const kUpdateCheckProduction;  // HTTPS with the CA file, the production service's host
extern const char* const kUpdateCheckDevelopment; // HTTPS with the CA file, the development service's host
extern const char* const kWebStore;               // HTTPS
} // namespace launcher_endpoints

// The smallest window the page lays out in (the body's min-width and min-height in
// launcher.css): the launcher asks the platform never to make the window smaller.
constexpr int kPageMinWidth = 800;
constexpr int kPageMinHeight = 500;
// The page's own background (launcher.css, --bg): the window shows it where the page has not
// drawn yet.
constexpr uint32_t kPageBackground = 0x15171c;

// The endpoints for the options given: the default chosen by "--devmode", replaced unchanged by
// "--service-url" / "--update-check-url" when given.
std::string chooseServiceUrl();
std::string chooseUpdateCheckUrl();

// The folder of the page and of the launcher's own ui files: the value of "--uiurl" when given,
// else the resource folder's "ui".
std::string uiFolder();

// The files a ui folder must hold: the page's entry, then the three the launcher reads itself.
extern const char* const kUiFolderFiles[4];

// Start-up: checks that the ui folder holds each of kUiFolderFiles as a file it can read. Each
// that cannot be opened is logged as "Failed to open <path>" (ERROR), then one sentence naming
// the folder and those files is logged (ERROR) and thrown as std::runtime_error. A folder that
// does not exist or is not a folder, and "--uiurl" without a value, get their sentence alone.
void checkUiFolder();

// The bytes of a file of the ui folder, read once per process and kept until it ends. A file
// that cannot be opened fails as checkUiFolder does for it. Main thread or the one running
// worker, never two threads at once.
const std::vector<char>& loadUiFile(qo::StringRange name);
