#include "tests/game/child_process.h"

#include <gtest/gtest.h>

#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define VORN_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_LEAK_CHECKED 1
#endif
#endif
#ifndef VORN_LEAK_CHECKED
#define VORN_LEAK_CHECKED 0
#endif

namespace {

// A program whose library's thread-local block lies where the sanitizer runtime of older clang
// misreads it. The leak check at its exit used to crash ("Tracer caught signal 11"); it must end
// cleanly, and still report a real leak.
TEST(LeakCheckAtExit, ALibraryTlsBlockAtTheMisreadPlaceNeitherCrashesTheCheckNorHidesALeak) {
    const std::string asanOptions = std::string(getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "") +
                                    ":detect_leaks=1:quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    struct Case { const char* mode; bool leaks; };
    const Case cases[] = {{"", false}, {"leak", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ChildProcess child({TLS_AT_EXIT, TLS_LIBRARY, c.mode}, {{"ASAN_OPTIONS", asanOptions}});
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.wait(60000));
        EXPECT_EQ(child.out, "16\n") << child.err;
        EXPECT_EQ(child.err.find("LeakSanitizer has encountered a fatal error"), std::string::npos) << child.err;
        EXPECT_EQ(child.err.find("100 byte(s)"), std::string::npos) << child.err;
        if (c.leaks && VORN_LEAK_CHECKED) {
            EXPECT_NE(child.exitCode(), 0);
            EXPECT_NE(child.err.find("Direct leak of 77 byte(s)"), std::string::npos) << child.err;
        } else {
            EXPECT_EQ(child.exitCode(), 0) << child.err;
        }
    }
}

} // namespace
