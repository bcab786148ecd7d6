// Clears the default framebuffer to opaque red, reads one pixel back and requires that no GL error
// is left. The define must precede gl.h, which then declares glBindFramebuffer.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>

#include "tests/support/egl_context.h"

namespace {

class EglContextTest : public testsupport::GLTest {};

// The pbuffer is the window framebuffer: a clear of it reads back.
TEST_F(EglContextTest, WindowFramebufferClearsAndReadsBack) {
    // glGetString returns null without a current context, so the test stops here.
    const char* profile = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    ASSERT_NE(nullptr, profile);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glViewport(0, 0, testsupport::EglContext::kWidth, testsupport::EglContext::kHeight);
    glClearColor(1.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    unsigned char px[4] = {};
    glReadPixels(3, 5, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
    EXPECT_EQ(255, px[0]);
    EXPECT_EQ(0, px[1]);
    EXPECT_EQ(0, px[2]);
    EXPECT_EQ(GLenum(GL_NO_ERROR), glGetError());
}

} // namespace
