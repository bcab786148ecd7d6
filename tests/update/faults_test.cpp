// Updates of a real game folder whose file operations fail, through the file fault seam: each
// failure the steps state is made to happen and named in the log, and, in the manner of a
// torture run, one update is rerun with each of its calls of each operation failing in turn.
// Whatever fails, the update is reported as failed or ends in exactly the new build, no
// installed file is left half written or missing, and a rerun without the fault ends in
// exactly the new build.
#include <gtest/gtest.h>

#include <cstring>

#include "tesk/file_faults.h"
#include "tests/update/pipeline_fixture.h"

using namespace updatetest;
using tesk::faults::FileOp;

namespace {

std::vector<publish::SourceFile> smallV1() {
    return {
        {"bin/game", "#!/bin/sh\necho v1\n" + std::string(200, 'g'), true},
        // Two executables of one content: the first is copied, the last renamed in.
        {"bin/tool-a", "#!/bin/sh\necho tool v1\n", true},
        {"bin/tool-b", "#!/bin/sh\necho tool v1\n", true},
        {"data/changed.txt", std::string(3000, 'a'), false, publish::Storage::Raw},
        {"data/removed.txt", "old", false},
        {"data/same.txt", std::string(2000, 's'), false, publish::Storage::Gzip},
        {"dup/one", std::string(500, 'd'), false},
        {"dup/two", std::string(500, 'd'), false},
    };
}

std::vector<publish::SourceFile> smallV2() {
    return {
        {"bin/game", "#!/bin/sh\necho v2\n" + std::string(200, 'g'), true},
        {"bin/tool-a", "#!/bin/sh\necho tool v2\n", true},
        {"bin/tool-b", "#!/bin/sh\necho tool v2\n", true},
        {"data/changed.txt", std::string(3000, 'b'), false, publish::Storage::Raw},
        {"data/same.txt", std::string(2000, 's'), false, publish::Storage::Gzip},
        {"data/added.txt", "new in two", false, publish::Storage::Zlib},
        {"dup/one", std::string(500, 'd'), false},
        {"dup/two", std::string(500, 'd'), false},
    };
}

publish::Publication publishSmall(const std::vector<publish::SourceFile>& files, const std::string& version) {
    publish::Options o;
    o.version = version;
    o.bundleBytes = 2000;
    o.maxEntriesPerBundle = 2;
    return publish::publishFiles(files, o);
}

std::string entryChecksum(const publish::Publication& pub, const std::string& filename) {
    for (const auto& b : pub.bundles)
        for (const auto& e : b.entries)
            if (e.filename == filename) return e.checksum;
    ADD_FAILURE() << "no entry " << filename;
    return "?";
}

struct Build {
    std::vector<publish::SourceFile> files;
    publish::Publication publication;
};

// One stream whose game folder goes from one build to another and back.
class FaultedUpdate {
public:
    FaultedUpdate() {
        host().publish(v1.publication);
        RunResult r = pipeline.run();
        EXPECT_TRUE(r.succeeded()) << r.error;
        installed = &v1;
    }

    DownloadHost& host() { return pipeline.host; }
    const Build& other() const { return installed == &v1 ? v2 : v1; }

    // Updates to the other build with `arm` called before the first step; the invariants of a
    // run whose files may fail. `trace` names the fault in failure messages.
    RunResult update(const std::function<void()>& arm, const std::string& trace) {
        const Build& from = *installed;
        const Build& to = other();
        host().publish(to.publication);
        RunResult r = pipeline.run(StepCount, false, arm);
        auto files = snapshot(pipeline.game);
        const auto manifest = files.find(host().manifestName());
        const bool manifestOk = manifest == files.end() || manifest->second == to.publication.manifestBytes ||
                                (!r.succeeded() && manifest->second == from.publication.manifestBytes);
        EXPECT_TRUE(manifestOk) << trace << ": the stored manifest is another build's";
        if (manifest != files.end()) files.erase(manifest);
        if (r.succeeded()) {
            // Reported as success: then it is the new build, exactly.
            EXPECT_EQ(files, expected(to.files)) << trace;
        } else {
            auto a = expected(from.files), b = expected(to.files);
            for (const auto& [name, content] : files) {
                if (name.size() > 10 && name.compare(name.size() - 10, 10, ".vorn-part") == 0) continue;
                EXPECT_TRUE(a[name] == content || b[name] == content) << trace << ": " << name << " is half written";
            }
            for (const auto& [name, content] : a) {
                if (b.count(name)) {
                    EXPECT_TRUE(files.count(name)) << trace << ": " << name << " is missing";
                }
            }
        }
        installed = &to;
        return r;
    }

    // The run after the fault: exactly the new build, and nothing of ours left in the folder.
    void rerun(const std::string& trace) {
        RunResult r = pipeline.run();
        EXPECT_TRUE(r.succeeded()) << trace << ": " << r.error;
        auto want = expected(installed->files);
        want[host().manifestName()] = installed->publication.manifestBytes;
        EXPECT_EQ(snapshot(pipeline.game), want) << trace;
    }

    Pipeline pipeline;
    Build v1{smallV1(), publishSmall(smallV1(), "1")};
    Build v2{smallV2(), publishSmall(smallV2(), "2")};
    const Build* installed = nullptr;
};

// Each failure that the steps name, made to happen: the update fails at that step with the
// line in the log, and the next run without the fault installs the build.
struct MessageCase {
    const char* message;
    FileOp op;
    // The path part that the fault matches, from the paths of the run.
    std::function<std::string(FaultedUpdate&)> path;
    Step failsAt;
};

void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.message; }

class StepFaultTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(StepFaultTest, IsLoggedReportedAndMendedByTheNextRun) {
    const MessageCase& c = GetParam();
    FaultedUpdate u;
    tesk::faults::Injector faults;
    const std::string part = c.path(u);
    RunResult r = u.update([&] { faults.failEvery(c.op, part); }, c.message);
    EXPECT_FALSE(faults.fired().empty());
    EXPECT_FALSE(r.succeeded());
    EXPECT_EQ(r.stoppedAt, c.failsAt) << r.error;
    if (c.failsAt != StepCount) {
        EXPECT_GT(r.errors, 0u);
    }
    EXPECT_GT(u.pipeline.logged(qo::LOG_Error, c.message), 0u);
    faults.clear();
    u.rerun(c.message);
}

std::string bundles(FaultedUpdate&) { return ".bundle"; }
std::string changedContent(FaultedUpdate& u) {
    return u.pipeline.cache + "/" + entryChecksum(u.v2.publication, "data/changed.txt");
}
// The content extracted to the cache: only the last target of a content is renamed in from there.
std::string extracted(FaultedUpdate& u) { return u.pipeline.cache + "/"; }

INSTANTIATE_TEST_SUITE_P(
    Messages, StepFaultTest,
    ::testing::Values(
        MessageCase{"Unable to write to output file", FileOp::Write, bundles, StepDownload},
        MessageCase{"Failed to open output target file", FileOp::Open, changedContent, StepUnpack},
        MessageCase{"Error reading bundle", FileOp::Read, bundles, StepUnpack},
        MessageCase{"Error decompressing", FileOp::Read, bundles, StepUnpack},
        MessageCase{"Error writing", FileOp::Write, changedContent, StepUnpack},
        MessageCase{"Unable to set permissions for file: ", FileOp::Chmod, extracted, StepApply},
        MessageCase{"Error deleting file: data/changed.txt", FileOp::Rename,
                    [](FaultedUpdate& u) { return u.pipeline.game + "/data/changed.txt"; }, StepApply},
        // The final check cannot see the execute bit: the update is not confirmed.
        MessageCase{"Unable to check executable bit for bin/game", FileOp::Stat,
                    [](FaultedUpdate& u) { return u.pipeline.game + "/bin/game"; }, StepCount}),
    [](const auto& info) {
        std::string n;
        for (char ch : std::string(info.param.message)) {
            if (std::isalnum(static_cast<unsigned char>(ch))) n += ch;
            if (n.size() == 40) break;
        }
        return n;
    });

// An executable copied beside its target (a content with more than one target) whose execute
// bits cannot be set: the copy is dropped, the target keeps its old content and the update fails.
TEST(CopyFault, AnExecutableCopyWithoutItsModeFailsTheApply) {
    FaultedUpdate u;
    tesk::faults::Injector faults;
    RunResult r = u.update([&] { faults.failEvery(FileOp::Chmod, ".vorn-part"); }, "chmod of a copy");
    ASSERT_EQ(faults.fired().size(), 1u) << "one copy: bin/tool-a or bin/tool-b";
    const std::string fired = faults.fired()[0];
    EXPECT_EQ(fired.rfind("chmod " + u.pipeline.game + "/bin/tool-", 0), 0u) << fired;
    EXPECT_EQ(r.stoppedAt, StepApply) << r.error;
    EXPECT_EQ(r.errors, 1u);
    EXPECT_EQ(r.error, "Failed to update one or more files. Check log for details.");
    // The target is named, not the copy.
    const size_t op = std::string("chmod ").size();
    const std::string target = fired.substr(op, fired.size() - op - std::strlen(update::kPartSuffix));
    EXPECT_EQ(u.pipeline.logged(qo::LOG_Error, "Unable to set permissions for file: " + target + " to "), 1u);
    EXPECT_EQ(u.pipeline.loggedAtAnyLevel(".vorn-part"), 0u);
    EXPECT_FALSE(exists(target + ".vorn-part"));
    EXPECT_EQ(readFile(target), "#!/bin/sh\necho tool v1\n") << "the old content stays";
    EXPECT_EQ(modeOf(target), 0755u);
    EXPECT_TRUE(exists(u.pipeline.game + "/data/removed.txt")) << "no sweep after an error";
    faults.clear();
    u.rerun("chmod of a copy");
}

// The torture run: one update counts its calls of the operation, then each of them fails in turn
// (in both directions, from the first build to the second and back).
class TortureTest : public ::testing::TestWithParam<FileOp> {};

TEST_P(TortureTest, EachCallFailingInTurn) {
    const FileOp op = GetParam();
    FaultedUpdate u;
    tesk::faults::Injector faults;
    unsigned counted[2] = {};
    for (unsigned& n : counted) {
        u.update([&] { faults.resetCounts(); }, "counting");
        n = faults.calls(op);
    }
    ASSERT_GT(counted[0] + counted[1], 0u) << tesk::faults::name(op);
    unsigned fired = 0;
    for (unsigned k = 1; k <= std::max(counted[0], counted[1]); ++k) {
        for (unsigned direction = 0; direction < 2; ++direction) {
            const std::string trace = std::string(tesk::faults::name(op)) + " call " + std::to_string(k) +
                                      (direction ? " (back)" : "");
            const bool armed = k <= counted[direction];
            const size_t before = faults.fired().size();
            u.update([&] { if (armed) faults.failNth(op, k); }, trace);
            fired += faults.fired().size() - before;
            faults.clear();
            u.rerun(trace);
            if (::testing::Test::HasFailure()) return;
        }
    }
    // The calls of a run vary a little with the order of its threads, not by much.
    EXPECT_GE(fired, (counted[0] + counted[1]) * 3 / 4) << tesk::faults::name(op);
}

INSTANTIATE_TEST_SUITE_P(Operations, TortureTest,
                         ::testing::Values(FileOp::Open, FileOp::Read, FileOp::Write, FileOp::Rename, FileOp::Chmod,
                                           FileOp::Unlink, FileOp::Mkdir, FileOp::Stat),
                         [](const auto& info) { return std::string(tesk::faults::name(info.param)); });

} // namespace
