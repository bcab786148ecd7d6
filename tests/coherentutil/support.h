// Test helpers: a fresh temporary folder, files in it, a recording resource response, a
// captured log and a texture kept in memory.
#pragma once

#include "tests/support/reporting_level.h"
#include "tests/support/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coherentui.h"
#include "qo/log.h"
#include "qo/logsink.h"
#include "tesk/texture_format.h"

namespace testutil {

using testsupport::TempDir;

using testsupport::readAll;

// Stands in for the library's side of a read: it hands out the buffer, keeps what was written
// there and counts the signals, so a double or missing answer can be seen.
struct Response : Coherent::UI::ResourceResponse {
    bool giveBuffer = true;
    // One entry for each GetBuffer call, refused ones included.
    std::vector<size_t> asked;
    std::string bytes;
    int successes = 0, failures = 0;
    void* GetBuffer(size_t size) override {
        asked.push_back(size);
        if (!giveBuffer) return nullptr;
        // Sized and zeroed before the pointer is handed out; another call may move the storage and
        // drops the earlier contents. Size 0 still gives a non-null pointer, so an empty file does
        // not look like a refusal.
        bytes.assign(size, '\0');
        return bytes.data();
    }
    void SignalSuccess() override { ++successes; }
    void SignalFailure() override { ++failures; }
};

// Offers one byte of data, so a handler that did write would have something to leave on disk.
struct WriteRequest : Coherent::UI::ResourceData {
    int successes = 0, failures = 0;
    const void* GetBuffer() const override { return "x"; }
    size_t GetSize() const override { return 1; }
    void SignalSuccess() override { ++successes; }
    void SignalFailure() override { ++failures; }
};

// The log lines written while it lives, without their time stamps.
class CapturedLog : public qo::LogSink {
public:
    void write(const std::string& line) override { mLines.push_back(line); }
    // The text has to lie within a single written line; a match never spans two.
    bool contains(const std::string& text) const {
        for (const auto& l : mLines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    const std::vector<std::string>& lines() const { return mLines; }

private:
    std::vector<std::string> mLines;
};

using testsupport::ReportingLevel;

// Four bytes a pixel, whole levels only.
class MemoryTexture : public tesk::Texture {
public:
    // Both sides are widened to size_t before multiplying, so large sizes don't overflow int.
    MemoryTexture(int width, int height, char fill = 0)
        : mWidth(width), mHeight(height), mBits(size_t(width) * size_t(height) * 4, fill) {}
    tesk::TextureFactory* factory() const override { return nullptr; }
    int width() const override { return mWidth; }
    int height() const override { return mHeight; }
    // No length is passed, so data must cover the whole level, width x height x 4 bytes. The pitch
    // is expected to be 0 and the rows are copied as one packed block.
    void setBits(int mip, const void* data, size_t pitch, tesk::TextureCubeFace) override {
        EXPECT_EQ(mip, 0);
        EXPECT_EQ(pitch, 0u);
        std::memcpy(mBits.data(), data, mBits.size());
        ++mSetBitsCalls;
    }
    // Partial updates are dropped: only setBits changes the bits or the count.
    void updateBits(int, int, int, size_t, size_t, const void*, tesk::TextureCubeFace) override {}
    void updateBits(int, int, int, size_t, size_t, size_t, const void*, tesk::TextureCubeFace) override {}
    void setDynamic(bool) override {}
    void setDescriptor(unsigned long long) override {}
    void generateMips() override {}

    const std::vector<char>& bits() const { return mBits; }
    int setBitsCalls() const { return mSetBitsCalls; }

private:
    int mWidth, mHeight;
    std::vector<char> mBits;
    // Includes the clear done by initSharedMemory, so the first frame shown makes it 2.
    int mSetBitsCalls = 0;
};

} // namespace testutil
