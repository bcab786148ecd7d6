/*
 * Runs a fixed table of steps that create and then remove a folder and a file, first under the
 * temp path and then under the game path. The first step that fails ends the run with its text in
 * `error` and `errors` raised. `done` is set on success and on failure alike, so only the error
 * fields tell the two apart.
 */
#include "update/sanity_test.h"

#include "tesk/osutil.h"
#include "qo/die.h"
#include "qo/log.h"
#include "update/support.h"

namespace update {

void sanityTest(std::shared_ptr<UpdateContext> context, std::shared_ptr<UpdateProgress> progress) {
    QO_LOG_INFO << "Sanity Test:";
    enum Op { CreateDir, RemoveDir, CreateFile, RemoveFile };
    struct Step {
        const char* label;
        bool game;
        const char* name;
        Op op;
    };
    // Order matters: each removal directly follows the creation of the same name, so it has
    // something to remove and the run leaves nothing behind.
    static const Step steps[] = {
        {"Create temp dir", false, "testdir", CreateDir},   {"Delete temp dir", false, "testdir", RemoveDir},
        {"Create temp file", false, "testfile", CreateFile}, {"Delete temp file", false, "testfile", RemoveFile},
        {"Create game dir", true, "testdir", CreateDir},    {"Delete game dir", true, "testdir", RemoveDir},
        {"Create game file", true, "testfile", CreateFile},  {"Delete game file", true, "testfile", RemoveFile},
    };
    for (const Step& s : steps) {
        const std::string path = s.game ? context->getSystemGamePath(s.name) : context->getSystemTempPath(s.name);
        bool ok = true;
        bool silent = false;
        switch (s.op) {
        case CreateDir:
        case CreateFile:
            if (tesk::osutil::fileExists(path)) {
                silent = true;  // left over from an earlier run: the next step removes it
            } else {
                ok = s.op == CreateDir ? tesk::osutil::mkdir(path) : tesk::osutil::touch(path);
            }
            break;
        case RemoveDir: ok = tesk::osutil::rmdir(path); break;
        case RemoveFile: ok = tesk::osutil::deleteFile(path); break;
        }
        if (!ok) {
            // Taken before the logging below, which could replace the last error.
            const std::string reason = qo::getLastErrorMessage();
            progress->error = std::string(s.label) + " failed for " + path + ": " + reason;
            ++progress->errors;
            progress->done = true;
            QO_LOG_ERROR << "  " << s.label << ": fail";
            QO_LOG_ERROR << "    " << reason;
            return;
        }
        // A leftover "testfile" gives no line for its creation, as nothing was created, but its
        // deletion still logs a pass.
        if (!silent) QO_LOG_INFO << "  " << s.label << ": pass";
    }
    progress->done = true;
}

} // namespace update
