// A device test with a fresh temporary folder mounted as the virtual root, so that shader
// files written into its "shaders" folder are what the device reads.
#pragma once

#include <fstream>
#include <string>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "qo/logsink.h"
#include "tesk/stdio_filesystem.h"
#include "tests/support/temp_dir.h"
#include "tests/tesk/gl/device_fixture.h"

namespace gltest {

class ShaderTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        if (HasFatalFailure()) return;
        mDir = std::make_unique<testsupport::TempDir>();
        mRoot = mDir->path();
        std::filesystem::create_directory(mRoot + "/shaders");
        fs = createStdioFilesystem();
        fs->mount(mRoot, "/", false);
    }
    void TearDown() override {
        DeviceTest::TearDown();
        fs = nullptr;
        mDir.reset();
    }

    void write(const std::string& name, const std::string& text) {
        std::ofstream(mRoot + "/shaders/" + name, std::ios::binary) << text;
    }
    // Names of include files are cached for the whole process: keep them unique per test.
    std::string unique(const std::string& name) const {
        return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" + name;
    }
    bool logged(const std::string& text) const {
        for (const std::string& l : log.messages())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    qo::LogSinkMemory log{0};
    qo::Ref<Filesystem> fs;

private:
    std::unique_ptr<testsupport::TempDir> mDir;
    std::string mRoot;
};

} // namespace gltest
