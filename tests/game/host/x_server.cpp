// Linked into the test programs that open windows: each test process gets an X server of its
// own (xvfb.h), so windows, focus and injected input never meet another process's, and tests
// that show windows can run side by side.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "xvfb.h"

namespace {

// Marks a DISPLAY as this test process's own, so that the child a death test starts by
// running the program again uses its parent's server instead of starting another.
constexpr const char* kOwnDisplay = "VORN_TEST_OWN_DISPLAY";

class PrivateXServer : public ::testing::Environment {
public:
    void SetUp() override {
        const char* display = getenv("DISPLAY");
        const char* own = getenv(kOwnDisplay);
        if (display && own && std::string(display) == own) return;
        mServer = std::make_unique<testx::Xvfb>();
        ASSERT_FALSE(mServer->display().empty()) << "Xvfb did not start within a minute (is it installed?)";
        setenv("DISPLAY", mServer->display().c_str(), 1);
        setenv(kOwnDisplay, mServer->display().c_str(), 1);
    }

    void TearDown() override { mServer.reset(); }

private:
    std::unique_ptr<testx::Xvfb> mServer;
};

[[maybe_unused]] ::testing::Environment* const gServer = ::testing::AddGlobalTestEnvironment(new PrivateXServer);

} // namespace
