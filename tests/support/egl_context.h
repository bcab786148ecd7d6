// The headless OpenGL context of a test process: Mesa through EGL on the surfaceless platform
// (no X display needed), a compatibility-profile context and a pbuffer that stands in for the
// window framebuffer. Made once per process, because the device keeps process-wide records of
// the OpenGL state it last set.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace testsupport {

class EglContext {
public:
    // Size of the pbuffer (the window framebuffer, object 0).
    static constexpr int kWidth = 64;
    static constexpr int kHeight = 64;

    // The process's context, made on first call and current on the calling thread afterwards.
    // ok() is false (and error() says why) when no context could be made.
    static EglContext& get();

    bool ok() const { return mOk; }
    const std::string& error() const { return mError; }
    // Makes the context current on the calling thread (a context is current on one thread at a
    // time).
    bool makeCurrent();
    void releaseCurrent();

private:
    EglContext();
    bool mOk = false;
    std::string mError;
    void* mDisplay = nullptr;
    void* mSurface = nullptr;
    void* mContext = nullptr;
    void* mConfig = nullptr;
};

// Base of tests that need OpenGL: the context is current in every test body.
class GLTest : public ::testing::Test {
protected:
    void SetUp() override {
        EglContext& c = EglContext::get();
        ASSERT_TRUE(c.ok()) << c.error();
        ASSERT_TRUE(c.makeCurrent());
    }
};

} // namespace testsupport
