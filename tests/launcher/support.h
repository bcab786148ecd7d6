// Launcher test helpers: a fresh temporary folder, a command line given to the option parser for
// one test, the log lines written while a capture lives, an environment variable set for one
// test.
#pragma once

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "qo/cmd_line.h"
#include "qo/logsink.h"

namespace launchertest {

using testsupport::TempDir;

using testsupport::readAll;

// Sets (or unsets) an environment variable for one test.
using testsupport::ScopedEnv;

// Options as a command line gives them; cleared again afterwards. The texts must outlive the
// object (option values are views into them).
class CommandLine {
public:
    explicit CommandLine(std::vector<std::string> args) : mArgs(std::move(args)) {
        qo::cmd_line::reset();
        mArgs.insert(mArgs.begin(), "VornLauncher");
        std::vector<const char*> argv;
        for (const auto& a : mArgs) argv.push_back(a.c_str());
        std::ostringstream err;
        mOk = qo::cmd_line::process(int(argv.size()), argv.data(), err);
        mErr = err.str();
    }
    ~CommandLine() { qo::cmd_line::reset(); }
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;
    bool ok() const { return mOk; }
    const std::string& err() const { return mErr; }

private:
    std::vector<std::string> mArgs;
    bool mOk = false;
    std::string mErr;
};

// The log lines written while it lives (from any thread).
class CapturedLog : public qo::LogSink {
public:
    void write(const std::string& line) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.push_back(line);
    }
    bool contains(const std::string& text) const {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& l : mLines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    size_t count(const std::string& text) const {
        std::lock_guard<std::mutex> lock(mMutex);
        size_t n = 0;
        for (const auto& l : mLines)
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLines;
    }

private:
    mutable std::mutex mMutex;
    std::vector<std::string> mLines;
};

} // namespace launchertest
