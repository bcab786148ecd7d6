/*
 * Checks the frame profiler and the reports printed from its data. Counters and nested sections
 * collect in the running frame; nextFrame finishes it, and profileData then shows that finished
 * frame while new events go to the next one. The SectionData and report tests build their trees by
 * hand to get exact numbers, while the tests on measured cycles compare sums and order.
 */
#include "tesk/profiler.h"

#include <gtest/gtest.h>

#include <sstream>

#include "qo/printutil.h"

namespace {

using namespace tesk;

// Names in one array, so that their addresses (the map keys) come in text order.
const char kNames[] = "draws\0quads\0tris\0scene\0ui";
// The offsets count each name's terminating zero: "draws" fills 0 to 5, so "quads" starts at 6.
// Use these pointers for lookups, since an equal string at another address is a different key.
const char* const kDraws = kNames;
const char* const kQuads = kNames + 6;
const char* const kTris = kNames + 12;
const char* const kScene = kNames + 17;
const char* const kUi = kNames + 23;

TEST(Profiler, CountersAccumulateWithinAFrame) {
    Profiler p;
    p.noteEvent(kDraws, 3);
    p.noteEvent(kDraws, 3);
    p.nextFrame();
    const SectionData& last = p.profileData();
    ASSERT_EQ(last.counters.count(kDraws), 1u);
    EXPECT_EQ(last.counters.at(kDraws), 6);
    EXPECT_GE(last.cycles, 0);
    p.nextFrame();
    EXPECT_TRUE(p.profileData().counters.empty());  // the new frame has none
    EXPECT_TRUE(p.profileData().children.empty());
    EXPECT_EQ(p.scale(), 1.0f);
}

TEST(Profiler, SectionsNestAndAddUp) {
    Profiler p;
    long long total = 0;
    for (int pass = 0; pass < 3; ++pass) {
        p.startSubSection(kScene);
        p.noteEvent(kTris, 100);
        p.startSubSection(kUi);
        p.noteEvent(kQuads, 1);
        p.endSubSection();
        // Only the outer section's cycles are summed, because the time in kUi already lies inside
        // them.
        total += p.endSubSection();
    }
    p.noteEvent(kDraws, 1);  // back in the root
    p.nextFrame();
    const SectionData& root = p.profileData();
    ASSERT_EQ(root.children.size(), 1u);
    const SectionData& scene = root.children.at(kScene);
    EXPECT_EQ(scene.cycles, total);  // grows by every pass through the section
    EXPECT_EQ(scene.counters.at(kTris), 300);
    EXPECT_EQ(scene.children.at(kUi).counters.at(kQuads), 3);
    EXPECT_LE(scene.children.at(kUi).cycles, scene.cycles);
    EXPECT_LE(scene.cycles, root.cycles);
    EXPECT_EQ(root.counters.at(kDraws), 1);
}

TEST(Profiler, TheRootIsNeverPopped) {
    Profiler p;
    EXPECT_EQ(p.endSubSection(), 0);
    EXPECT_EQ(p.endSubSection(), 0);
    p.noteEvent(kDraws, 2);  // still lands in the root
    p.startSubSection(kScene);
    p.nextFrame();           // closes the section left open
    // This counts towards the next frame, so profileData still shows 2 below and gives 5 after
    // another nextFrame.
    p.noteEvent(kDraws, 5);
    EXPECT_EQ(p.profileData().counters.at(kDraws), 2);
    EXPECT_EQ(p.profileData().children.count(kScene), 1u);
    p.nextFrame();
    EXPECT_EQ(p.profileData().counters.at(kDraws), 5);
    EXPECT_TRUE(p.profileData().children.empty());
}

TEST(SectionData, MergeAndReset) {
    SectionData a, b;
    a.cycles = 10;
    a.counters[kDraws] = 1;
    a.children[kScene].cycles = 4;
    b.cycles = 5;
    b.counters[kDraws] = 2;
    b.counters[kTris] = 7;
    b.children[kScene].counters[kQuads] = 3;
    b.children[kUi].cycles = 1;
    // Children merge by key: scene keeps its 4 cycles, as b's scene has none, and gains the quads
    // counter, while ui exists only in b and is added.
    a += b;
    EXPECT_EQ(a.cycles, 15);
    EXPECT_EQ(a.counters.at(kDraws), 3);
    EXPECT_EQ(a.counters.at(kTris), 7);
    EXPECT_EQ(a.children.at(kScene).cycles, 4);
    EXPECT_EQ(a.children.at(kScene).counters.at(kQuads), 3);
    EXPECT_EQ(a.children.at(kUi).cycles, 1);
    a.reset();
    EXPECT_EQ(a.cycles, 0);
    EXPECT_TRUE(a.counters.empty());
    EXPECT_TRUE(a.children.empty());
}

template <class T>
std::string str(const T& v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

TEST(SectionReport, TimeReport) {
    SectionData root;
    root.cycles = 100;
    root.children[kScene].cycles = 30;
    root.children[kUi].cycles = 50;
    root.children[kUi].counters[kQuads] = 4;
    root.counters[kDraws] = 1500;
    // "other" is the root time not covered by children: 100 - 30 - 50 = 20. Times and counts go
    // through the qo printers here too, so the test fixes the layout and not the number format.
    std::string expected = str(qo::CyclesAsSeconds(100)) +
                           "\n    scene: " + str(qo::CyclesAsSeconds(30)) +
                           "\n    ui: " + str(qo::CyclesAsSeconds(50)) +
                           "\n        quads: " + str(qo::Count(4)) +
                           "\n    other: " + str(qo::CyclesAsSeconds(20)) +
                           "\n    draws: " + str(qo::Count(1500));
    EXPECT_EQ(str(SectionReport{root, 0, 1.0f}), expected);
    // The indentation shifts every line.
    std::string indented = str(SectionReport{root, 2, 1.0f});
    EXPECT_NE(indented.find("\n      scene: "), std::string::npos);
    EXPECT_NE(indented.find("\n          quads: "), std::string::npos);
}

TEST(SectionReport, MemoryReport) {
    SectionData root;
    root.counters[kDraws] = 3 << 20;
    root.counters[kQuads] = 1 << 20;
    root.counters[kTris] = 2 << 20;
    // Counters come out by rising value, not by key: draws has the lowest address but is printed
    // last. A count of 3 << 20 prints as 3MB.
    EXPECT_EQ(str(SectionReportMemory{root, 0}),
              "\n    quads: 1MB\n    tris: 2MB\n    draws: 3MB\nTotal memory: 6MB");

    SectionData withChildren;
    withChildren.cycles = 1000;
    withChildren.children[kScene].cycles = 600;
    // A child prints its own total, here the first 0MB line, and the uncovered 1000 - 600 = 400
    // prints as a plain number.
    EXPECT_EQ(str(SectionReportMemory{withChildren, 0}),
              "\n    scene: \nTotal memory: 0MB\n    other: 400\nTotal memory: 0MB");
}

} // namespace
