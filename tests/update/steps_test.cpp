// The update steps one by one on real folders: the check's rules, the sanity test's failures,
// unpacking faults, applying with the sweep's rules, and names from the network that would
// leave the game and cache folders.
#include <gtest/gtest.h>

#include "tests/update/pipeline_fixture.h"
#include "update/sanity_test.h"
#include "update/support.h"

using namespace updatetest;

namespace {

// Each step under test gets its own progress object, so the errors, index, total and done that a
// test reads belong to that one call.
std::shared_ptr<update::UpdateProgress> fresh() { return std::make_shared<update::UpdateProgress>(); }

// A context over real folders with the manifest of `files` in force; no loader.
struct Local {
    // The manifest takes the same way in as a real one: the published JSON text is parsed again,
    // so the steps see what the parser makes of it and not the publisher's own structures. Neither
    // files nor bundles are on disk yet; a test adds those with install() and putBundles().
    explicit Local(const std::vector<publish::SourceFile>& files, publish::Options o = {}) {
        std::filesystem::create_directories(game);
        std::filesystem::create_directories(cache);
        pub = publish::publishFiles(files, o);
        context = update::createUpdateContext(nullptr, game, cache, "http://unused/");
        // Spelled in mixed case on purpose of use: the sweep test puts "manifest.gz" in the game
        // folder and expects it to be kept as this same file.
        context->setManifestOnDisk(game + "/Manifest.GZ");
        context->setManifest(update::Manifest::fromJsonText(pub.manifestJson));
    }
    // The modes matter as much as the bytes, because the check compares the executable bit: 0755
    // passes for an executable, 0744 does not.
    void install(const std::vector<publish::SourceFile>& files) {
        for (const auto& f : files) writeFile(game + "/" + f.filename, f.content, f.executable ? 0755 : 0644);
    }
    // Each file is named by the checksum in the publication and filled with whatever b.data holds
    // now. A test that wants a damaged bundle must change pub before this call, and the damaged
    // bytes then lie under the original name.
    void putBundles() {
        for (const auto& b : pub.bundles) writeFile(cache + "/" + b.checksum + ".bundle", b.data);
    }
    // Returns a copy taken from the parsed manifest, so a test can go on using it while the
    // context holds its own.
    std::vector<update::ManifestBundle> bundles() { return context->manifest()->bundles; }

    // Must stay the first member: game and cache are initialised from it in declaration order, and
    // it is destroyed last, after the context that works inside the folder.
    TempDir root;
    std::string game = root / "game";
    std::string cache = root / "cache";
    publish::Publication pub;
    std::shared_ptr<update::UpdateContext> context;
};

// The four files share one bundle, so one difference in one of them must list that bundle once,
// whichever file it is.
TEST(Check, ListsBundlesWithAnyDifference) {
    const std::vector<publish::SourceFile> files = {
        {"small", "s"}, {"medium", std::string(100, 'm')}, {"large", std::string(1000, 'l')}, {"exe", "#!", true}};
    struct Case {
        const char* name;
        std::function<void(Local&)> change;
        bool listed;
        const char* line;  // logged at Info
    };
    // Only the case at hand changes the installed folder. The two modes mark the border of the
    // executable rule: 0744 gives the bit to the owner alone and is listed, 0755 gives it to
    // everyone and passes.
    const Case cases[] = {
        {"all match", [](Local&) {}, false, nullptr},
        // Not there yet (as on a first install): missing, not a failed checksum.
        {"missing", [](Local& l) { std::remove((l.game + "/medium").c_str()); }, true,
         "Missing medium, replacing all items in bundle."},
        {"changed", [](Local& l) { writeFile(l.game + "/large", "other"); }, true,
         "Checksum failed for large, replacing all items in bundle."},
        {"a folder in its place",
         [](Local& l) {
             std::remove((l.game + "/medium").c_str());
             std::filesystem::create_directory(l.game + "/medium");
         },
         true, "Checksum failed for medium, replacing all items in bundle."},
        {"exec 0744", [](Local& l) { chmod((l.game + "/exe").c_str(), 0744); }, true, "Executable bit missing for exe"},
        {"exec 0755", [](Local& l) { chmod((l.game + "/exe").c_str(), 0755); }, false, nullptr},
    };
    for (const Case& c : cases) {
        qo::LogSinkMemory log(0);
        // Installed anew for every case, so that a file removed or a mode changed by one case
        // cannot make the next one differ.
        Local l(files);
        l.install(files);
        c.change(l);
        auto p = fresh();
        // The list starts with one default bundle to show that check() appends. A listed case
        // therefore ends at 2 and a matching one at 1.
        std::vector<update::ManifestBundle> out(1);  // not cleared
        update::check(l.context, p, out);
        EXPECT_EQ(out.size(), c.listed ? 2u : 1u) << c.name;
        EXPECT_TRUE(p->done);
        EXPECT_EQ(p->errors, 0u);
        EXPECT_EQ(p->total, 4u);
        if (!c.listed) {
            // The full count is asked for only when all files match, since a missing file ends the
            // reading of its bundle before the fourth entry.
            EXPECT_EQ(p->index, 4u) << c.name;
        }
        // A difference is no fault: nothing above Info, and one line that says which it is.
        EXPECT_EQ(loggedLines(log, qo::LOG_Error, "") + loggedLines(log, qo::LOG_Warn, ""), 0u) << c.name;
        // Adding up all three kinds of message shows that a difference is reported exactly once
        // and under one kind only; the count of c.line below then shows that it was the right
        // kind.
        const size_t said = loggedLines(log, qo::LOG_Info, "Missing ") + loggedLines(log, qo::LOG_Info, "Checksum failed") +
                            loggedLines(log, qo::LOG_Info, "Executable bit missing");
        EXPECT_EQ(said, c.line ? 1u : 0u) << c.name;
        if (c.line) {
            EXPECT_EQ(loggedLines(log, qo::LOG_Info, c.line), 1u) << c.name;
        }
    }
}

// All three files are in one bundle and have sizes 1, 2 and 3. With "a" gone the first entry
// already decides the bundle, so index stops at 1 and the bundle is still listed once.
TEST(Check, MissingFileStopsItsBundleAndCancelStopsAll) {
    const std::vector<publish::SourceFile> files = {{"a", "1"}, {"bb", "22"}, {"ccc", "333"}};
    Local l(files);
    l.install(files);
    std::remove((l.game + "/a").c_str());  // smallest: examined first
    auto p = fresh();
    std::vector<update::ManifestBundle> out;
    update::check(l.context, p, out);
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(p->index, 1u) << "the entries after the missing one are not read";

    auto cancelled = fresh();
    // Set before the call, so not one entry is read: "a" is still missing, yet nothing is listed.
    // The step must report done all the same, or whoever waits for it would not see it end.
    cancelled->cancelled = true;
    // Needed because check() adds to the list it is given; the bundle from the first call would
    // still be there.
    out.clear();
    update::check(l.context, cancelled, out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(cancelled->index, 0u);
    EXPECT_TRUE(cancelled->done);
}

// Both halves are about a manifest that cannot be used, which counts as an error and not as a
// difference. In the first, the file on disk is right and only the spelling of its checksum is
// not, and the bundle is not listed for download.
TEST(Check, UpperCaseOrBadNamesNeverPass) {
    publish::Options o;
    o.upperCaseChecksums = true;
    const std::vector<publish::SourceFile> files = {{"a", "1"}};
    Local upper(files, o);
    upper.install(files);
    auto p = fresh();
    std::vector<update::ManifestBundle> out;
    update::check(upper.context, p, out);
    EXPECT_EQ(p->errors, 1u) << "an upper-case checksum can name no file";
    EXPECT_TRUE(out.empty());

    Local partial(files);
    // Replaces the valid manifest by one that parses as JSON but has no bundles. That is one
    // error, and the step still ends with done set.
    partial.context->setManifest(update::Manifest::fromJsonText(R"({"version":"x"})"));
    p = fresh();
    update::check(partial.context, p, out);
    EXPECT_EQ(p->errors, 1u);
    EXPECT_TRUE(p->done);
}

// The three tables are read by column. From 1 upwards both sizes are the concurrency less one, but
// at least 1, and the check's is capped at 4: for 64 they are 4 and 63. Zero, which the standard
// library returns when the number is unknown, gives 4 for the check and 1 for the other steps.
TEST(PoolSizes, FollowTheHardwareConcurrency) {
    const unsigned h[] = {0, 1, 2, 3, 4, 5, 64};
    const unsigned check[] = {4, 1, 1, 2, 3, 4, 4};
    const unsigned step[] = {1, 1, 1, 2, 3, 4, 63};
    for (size_t i = 0; i < std::size(h); ++i) {
        EXPECT_EQ(update::detail::checkPoolSize(h[i]), check[i]) << h[i];
        EXPECT_EQ(update::detail::stepPoolSize(h[i]), step[i]) << h[i];
    }
}

TEST(SanityTest, PassesAndStopsAtTheFirstFailure) {
    struct Case {
        const char* name;
        std::function<void(const std::string& game, const std::string& temp)> setup;
        uint32_t errors;
        const char* failLine;
        // The number of ": pass" lines expected, which tells how far the test got before it
        // stopped.
        size_t passLines;
    };
    // A full run logs 8 passes. The temp folder comes first, so a missing game folder fails at its
    // first step after 4 passes, and a temp folder that is really a file fails with none. A test
    // folder left in the game folder is no error; it costs one pass line, hence 7.
    const Case cases[] = {
        {"writable", [](auto&, auto&) {}, 0, nullptr, 8},
        {"leftover game testdir", [](auto& g, auto&) { std::filesystem::create_directory(g + "/testdir"); }, 0, nullptr, 7},
        {"temp is a file", [](auto&, auto& t) { std::filesystem::remove(t); writeFile(t, "x"); }, 1, "  Create temp dir: fail", 0},
        {"temp testfile is a full folder",
         [](auto&, auto& t) { writeFile(t + "/testfile/inside", "x"); }, 1, "  Delete temp file: fail", 2},
        {"game missing", [](auto& g, auto&) { std::filesystem::remove(g); }, 1, "  Create game dir: fail", 4},
    };
    for (const Case& c : cases) {
        TempDir root;
        const std::string game = root / "game", temp = root / "temp";
        std::filesystem::create_directories(game);
        std::filesystem::create_directories(temp);
        c.setup(game, temp);
        qo::LogSinkMemory log(0);
        auto p = fresh();
        // An arbitrary value set beforehand: the sanity test must leave index as it finds it,
        // which is checked below.
        p->index = 5;
        // The third argument is the cache folder, so the temp folder that the messages speak of is
        // the context's cache.
        update::sanityTest(update::createUpdateContext(nullptr, game, temp, ""), p);
        EXPECT_EQ(p->errors, c.errors) << c.name;
        EXPECT_TRUE(p->done) << c.name;
        EXPECT_EQ(p->index, 5u) << c.name;
        size_t passes = 0;
        bool failed = false;
        for (const auto& line : log.messages()) {
            // Adds 1 for a matching line and 0 otherwise, as the comparison yields a bool.
            passes += line.find(": pass") != std::string::npos;
            if (c.failLine && line.find(c.failLine) != std::string::npos) failed = true;
        }
        EXPECT_EQ(passes, c.passLines) << c.name;
        if (c.failLine) {
            EXPECT_TRUE(failed) << c.name;
            // The step's text names the failing step, the path and the reason.
            const std::string line = c.failLine;
            // Cuts the two leading spaces and the ending ": fail" off the expected log line. "
            // Create temp dir: fail" has 23 characters, so 23 - 2 - 6 = 15 are kept: "Create temp
            // dir".
            const std::string label = line.substr(2, line.size() - 2 - std::string(": fail").size());
            // rfind with position 0 can match only at the start, so the error text must begin with
            // the label and a path under this case's root; the reason that follows is left open.
            EXPECT_EQ(p->error.rfind(label + " failed for " + root.path(), 0), 0u) << c.name << ": " << p->error;
        }
        // Holds for every case, also where the test folder was there beforehand: the sanity test
        // clears it away and leaves nothing behind in the game folder.
        EXPECT_FALSE(exists(game + "/testdir")) << c.name;
    }
}

// "raw" and "copy" have the same content, so five entries stand for four contents. Progress counts
// entries (5 of 5) while extraction runs once per content (4), and the empty file counts as a
// content of its own.
TEST(Unpack, EntriesDuplicatesAndFaults) {
    const std::vector<publish::SourceFile> files = {
        {"gz", std::string(20000, 'g'), false, publish::Storage::Gzip},
        {"empty", "", false, publish::Storage::Raw},
        {"raw", std::string(1000, 'r'), false, publish::Storage::Raw},
        {"z", std::string(20000, 'z'), false, publish::Storage::Zlib},
        {"copy", std::string(1000, 'r'), false, publish::Storage::Raw},
    };
    Local l(files);
    l.putBundles();
    qo::LogSinkMemory log(0);
    auto p = fresh();
    update::unpackManifestBundles(l.context, p, l.bundles());
    EXPECT_EQ(p->errors, 0u);
    EXPECT_EQ(p->total, 5u);
    EXPECT_EQ(p->index, 5u);
    // An extracted content is stored in the cache under its SHA-1, not its file name, so "raw" and
    // "copy" are read from the same file here.
    for (const auto& f : files) EXPECT_EQ(readFile(l.cache + "/" + publish::sha1Hex(f.content)), f.content);
    size_t extractions = 0;
    // The || binds tighter than +=, so a line adds 1 at most, even if it held both words.
    for (const auto& line : log.messages())
        extractions += line.find("Unbundling") != std::string::npos || line.find("Decompressing") != std::string::npos;
    EXPECT_EQ(extractions, 4u) << "one extraction per content";

    struct Fault {
        const char* name;
        std::function<std::string(const std::string&)> damage;
        const char* line;
    };
    // Each damage leaves the manifest alone, so the fault shows only when the bundle is read: a
    // cut end fails on the content of "raw", flipped bits in bytes 20 and 21 break the stream of
    // "gz", and an absent file cannot be opened.
    const Fault faults[] = {
        {"truncated", [](const std::string& d) { return d.substr(0, d.size() - 1500); }, "Data mismatch raw"},
        {"corrupt stream", [](const std::string& d) { std::string x = d; x[20] ^= 0x55; x[21] ^= 0x55; return x; }, "Error decompressing gz"},
        {"missing", [](const std::string&) { return std::string(); }, "Failed to open input bundle for "},
    };
    for (const Fault& f : faults) {
        Local bad(files);
        std::string data = f.damage(bad.pub.bundles[0].data);
        const std::string path = bad.cache + "/" + bad.pub.bundles[0].checksum + ".bundle";
        // For the missing case nothing may be written at all. An empty file would open without
        // trouble and so test another fault.
        if (std::string(f.name) != "missing") writeFile(path, data);
        qo::LogSinkMemory flog(0);
        auto fp = fresh();
        update::unpackManifestBundles(bad.context, fp, bad.bundles());
        // Only "more than none" is asked, because one damaged bundle may spoil several entries.
        // The text in fp->error stays the same general one whatever the fault; the particular
        // entry is named in the log.
        EXPECT_GT(fp->errors, 0u) << f.name;
        EXPECT_EQ(fp->error, "Failed to unpack one or more files. Check log for details.");
        EXPECT_GT(loggedLines(flog, qo::LOG_Error, f.line), 0u) << f.name;
    }
}

// A bundle file goes once every entry it lists is out and verified, also an entry whose content
// another bundle's task extracts; a bundle with an entry that failed, or that a cancel left
// behind, stays for the next run.
TEST(Unpack, ABundleGoesOnceItsEntriesAreOut) {
    // With two entries to a bundle the six files make three bundles in this order. The content of
    // "a/shared" and "b/shared" is the same, which ties the first two bundles together.
    const std::vector<publish::SourceFile> files = {
        {"a/one", std::string(3000, 'a'), false, publish::Storage::Raw},
        {"a/shared", std::string(2000, 's'), false, publish::Storage::Raw},
        {"b/two", std::string(3000, 'b'), false, publish::Storage::Gzip},
        {"b/shared", std::string(2000, 's'), false, publish::Storage::Raw},
        {"c/three", std::string(1000, 'c'), false, publish::Storage::Raw},
        {"c/four", std::string(1000, 'C'), false, publish::Storage::Zlib},
    };
    publish::Options o;
    o.maxEntriesPerBundle = 2;
    // Damages the stored byte of `filename` in the first bundle that lists it.
    auto damage = [](publish::Publication& pub, const std::string& filename) {
        for (auto& b : pub.bundles)
            for (const auto& e : b.entries)
                if (e.filename == filename) {
                    // The entry's offset counts from the start of the bundle's data. The entries
                    // damaged below are stored raw, so the flipped byte goes straight into the
                    // content, which then no longer has the SHA-1 in the manifest. The bundle's
                    // checksum, and so its file name, does not change.
                    b.data[e.offset + 10] ^= 0x55;
                    return;
                }
        // Ends only the lambda, not the test; it marks the test as failed if a case names a file
        // that no bundle lists.
        FAIL() << filename;
    };
    struct Case {
        const char* name;
        const char* damaged;                  // "" for none
        bool cancelled;
        std::set<std::string> kept;           // filenames whose bundles stay
    };
    // One name is enough to mark a bundle as kept. The cancelled case names one file from each
    // bundle, so all three stay. When "c/three" fails, its bundle stays although "c/four" in it
    // came out well.
    const Case cases[] = {
        {"all out", "", false, {}},
        {"an entry of its own fails", "c/three", false, {"c/three"}},
        // Extracted from the first bundle that lists it; the other bundle waits for it too.
        {"a shared content fails", "a/shared", false, {"a/shared", "b/shared"}},
        {"cancelled", "", true, {"a/one", "b/two", "c/three"}},
    };
    for (const Case& c : cases) {
        Local l(files, o);
        ASSERT_EQ(l.pub.bundles.size(), 3u);
        // Has to come before putBundles(), which writes the data as it is at that moment.
        if (*c.damaged) damage(l.pub, c.damaged);
        l.putBundles();
        qo::LogSinkMemory quiet(0);
        auto p = fresh();
        p->cancelled = c.cancelled;
        update::unpackManifestBundles(l.context, p, l.bundles());
        // Errors count by content here: "a/shared" stands in two bundles and keeps both, but it is
        // extracted once and so fails once.
        EXPECT_EQ(p->errors, *c.damaged ? 1u : 0u) << c.name;
        // Whether a bundle file is still there may be judged only after this wait; the step's
        // return alone does not say that the removals are over.
        l.context->waitForRemovals();
        for (const auto& b : l.pub.bundles) {
            bool keep = false;
            for (const auto& e : b.entries) keep |= c.kept.count(e.filename) > 0;
            EXPECT_EQ(exists(l.cache + "/" + b.checksum + ".bundle"), keep) << c.name << ": " << b.entries[0].filename;
        }
        // Every other content is out, whole.
        std::string damagedContent;
        // The content is compared, not the name, so that with "a/shared" damaged the loop below
        // also passes over "b/shared", which waits for the same extraction.
        for (const auto& f : files)
            if (f.filename == c.damaged) damagedContent = f.content;
        for (const auto& f : files) {
            if (c.cancelled || f.content == damagedContent) continue;
            EXPECT_EQ(readFile(l.cache + "/" + publish::sha1Hex(f.content)), f.content) << c.name << ": " << f.filename;
        }
    }
}

// A bundle whose file an earlier unpacking removed is done from the contents that unpacking left
// in the cache, each verified by size and SHA-1, without extracting. A content that is no longer
// whole fails its entry as a missing bundle file does; the others still count as out.
TEST(Unpack, ABundleWithoutItsFileIsDoneFromTheContentsInTheCache) {
    const std::vector<publish::SourceFile> files = {
        {"a/raw", std::string(3000, 'r'), false, publish::Storage::Raw},
        {"a/gz", std::string(4000, 'g'), false, publish::Storage::Gzip},
        {"b/empty", "", false, publish::Storage::Raw},
        {"b/z", std::string(2000, 'z'), false, publish::Storage::Zlib},
    };
    publish::Options o;
    o.maxEntriesPerBundle = 2;
    enum Damage { None, OneByteChanged, Truncated, Removed, Folder };
    // Every damage is done to the cached content of "a/gz", between two unpackings of the same
    // bundles.
    const struct {
        const char* name;
        Damage damage;
    } cases[] = {{"all whole", None},
                 {"one byte changed", OneByteChanged},
                 {"truncated", Truncated},
                 {"removed", Removed},
                 {"a folder in its place", Folder}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Local l(files, o);
        ASSERT_EQ(l.pub.bundles.size(), 2u);
        l.putBundles();
        {
            // This sink lives only inside the block. The first run really extracts, and its lines
            // must not reach the log in which the second run's extractions are counted as 0.
            qo::LogSinkMemory quiet(0);
            auto first = fresh();
            update::unpackManifestBundles(l.context, first, l.bundles());
            ASSERT_EQ(first->errors, 0u);
        }
        l.context->waitForRemovals();
        // The precondition of the whole test: were a bundle file still there, the second run could
        // extract from it and would not need the cached contents.
        for (const auto& b : l.pub.bundles) ASSERT_FALSE(exists(l.cache + "/" + b.checksum + ".bundle"));
        const publish::Bundle& hit = l.pub.bundles[0];
        // files[1] is "a/gz", the second entry of the first bundle; the assertion below it guards
        // against the publisher ordering entries differently.
        const std::string content = l.cache + "/" + publish::sha1Hex(files[1].content);  // a/gz
        ASSERT_EQ(hit.entries[1].filename, "a/gz");
        std::string bytes = readFile(content);
        switch (c.damage) {
        case None: break;
        // The size stays at 4000 bytes, so only the SHA-1 can tell this content from a whole one;
        // the truncated case differs in size already.
        case OneByteChanged: bytes[100] ^= 0x01; writeFile(content, bytes); break;
        case Truncated: writeFile(content, bytes.substr(0, bytes.size() - 1)); break;
        case Removed: std::filesystem::remove(content); break;
        case Folder:
            std::filesystem::remove(content);
            std::filesystem::create_directory(content);
            break;
        }

        qo::LogSinkMemory log(0);
        auto p = fresh();
        update::unpackManifestBundles(l.context, p, l.bundles());
        // Serves as a flag and as a number: it is the expected count of errors and of error lines,
        // and is taken off the four files that are reported as verified.
        const uint32_t failed = c.damage == None ? 0 : 1;
        EXPECT_EQ(p->errors, failed);
        EXPECT_EQ(p->total, files.size());
        // The failed entry is counted as dealt with too, so the progress reaches its total also in
        // a run with an error.
        EXPECT_EQ(p->index, files.size());
        EXPECT_EQ(p->error, failed ? "Failed to unpack one or more files. Check log for details." : "");
        EXPECT_EQ(loggedLines(log, qo::LOG_Error, "Failed to open input bundle for " + hit.checksum), failed);
        // Together with the line above this shows that the one error is the only one; the healthy
        // entry in the same bundle, "a/raw", must not be reported.
        EXPECT_EQ(loggedLines(log, qo::LOG_Error, ""), failed);
        EXPECT_EQ(loggedLines(log, qo::LOG_Info, "bundle file absent, the content is in the cache, verified"),
                  files.size() - failed);
        EXPECT_EQ(loggedLines(log, qo::LOG_Info, "Unbundling") + loggedLines(log, qo::LOG_Info, "Decompressing"), 0u);
        for (const auto& f : files) {
            if (f.filename == "a/gz" && c.damage != None) continue;
            EXPECT_EQ(readFile(l.cache + "/" + publish::sha1Hex(f.content)), f.content) << f.filename;
        }
    }
}

// Two rules decide what goes: a file must have been listed by the previous build and not be listed
// now, both without regard to case, and a leftover part file goes in any event. Whatever no
// manifest ever listed, such as the saved game, stays. It relies on a file system that tells upper
// and lower case apart.
TEST(Apply, SweepKeepsListedFilesInAnyCaseAndRemovesTheRest) {
    const std::vector<publish::SourceFile> files = {{"Data/Keep.txt", "k"}, {"run", "#!", true}, {"a/same", "s"},
                                                    {"b/same", "s"}};
    Local l(files);
    l.putBundles();
    writeFile(l.game + "/data/keep.TXT", "old content, other case");
    writeFile(l.game + "/stale/file", "x");
    writeFile(l.game + "/Stale/Other", "an earlier build's, in another case");
    writeFile(l.game + "/saves/slot1", "the player's: no manifest listed it");
    writeFile(l.game + "/deep/new.bin.vorn-part", "left by a killed run");
    writeFile(l.game + "/manifest.gz", "the stored manifest");
    std::filesystem::create_directories(l.game + "/empty-folder");
    auto u = fresh();
    // Applying takes the contents from the cache, so the unpacking must have run, and without
    // errors, before the game files are updated.
    update::unpackManifestBundles(l.context, u, l.bundles());
    ASSERT_EQ(u->errors, 0u);
    qo::LogSinkMemory log(0);
    auto p = fresh();
    // The earlier build listed these; "Data/Keep.txt" is listed again, "manifest.gz" is ours.
    const std::vector<std::string> previous = {"stale/file", "stale/other", "/Data/Keep.txt", "manifest.gz",
                                               "never/existed"};
    // The previous list is what permits deletion. "stale/other" removes "Stale/Other", the leading
    // slash in "/Data/Keep.txt" does not hide that it is listed again, and a name that is not on
    // disk is passed over without an error.
    update::updateGameFiles(l.context, p, l.bundles(), previous);
    EXPECT_EQ(p->errors, 0u);
    // Four files but three contents, as "a/same" and "b/same" share one; that single task must
    // fill both places.
    EXPECT_EQ(p->total, 3u) << "one task per content";
    EXPECT_EQ(readFile(l.game + "/Data/Keep.txt"), "k");
    // Checks the bits for owner, group and others together, which is what the check step demands
    // of an executable.
    EXPECT_EQ(modeOf(l.game + "/run") & 0111, 0111u);
    EXPECT_EQ(readFile(l.game + "/a/same"), "s");
    EXPECT_EQ(readFile(l.game + "/b/same"), "s");
    EXPECT_TRUE(exists(l.game + "/data/keep.TXT")) << "same name in another case is listed";
    EXPECT_TRUE(exists(l.game + "/manifest.gz")) << "the stored manifest stays";
    EXPECT_FALSE(exists(l.game + "/stale/file"));
    EXPECT_FALSE(exists(l.game + "/Stale/Other"));
    EXPECT_FALSE(exists(l.game + "/deep/new.bin.vorn-part"));
    EXPECT_EQ(readFile(l.game + "/saves/slot1"), "the player's: no manifest listed it");
    EXPECT_TRUE(exists(l.game + "/empty-folder"));
    l.context->waitForRemovals();
    for (const auto& b : l.pub.bundles) EXPECT_FALSE(exists(l.cache + "/" + b.checksum + ".bundle"));
}

TEST(Apply, AFirstInstallIntoAFullFolderDeletesNothing) {
    const std::vector<publish::SourceFile> files = {{"bin/game", "#!", true}, {"data/a", "a"}};
    Local l(files);
    l.putBundles();
    writeFile(l.game + "/Documents/letter.txt", "a player's document");
    writeFile(l.game + "/data/b", "not listed by this build");
    writeFile(l.game + "/data/a", "an older copy: replaced, not deleted");
    auto u = fresh();
    update::unpackManifestBundles(l.context, u, l.bundles());
    auto p = fresh();
    // No previous list is given, as on a first install. "data/b" is not in the manifest and still
    // stays, because an unlisted file alone is no reason to delete.
    update::updateGameFiles(l.context, p, l.bundles());
    EXPECT_EQ(p->errors, 0u);
    EXPECT_EQ(readFile(l.game + "/Documents/letter.txt"), "a player's document");
    EXPECT_EQ(readFile(l.game + "/data/b"), "not listed by this build");
    EXPECT_EQ(readFile(l.game + "/data/a"), "a");
    // The contents were renamed in (same file system): nothing extracted is left to copy.
    for (const auto& b : l.bundles())
        for (const auto& e : b.entries) EXPECT_FALSE(exists(l.cache + "/" + e.checksum)) << e.filename;
    // An empty previous list is a success that removes nothing, also when the sweep is called
    // directly.
    EXPECT_TRUE(update::sweepStaleFiles(*l.context, {}));
    EXPECT_TRUE(exists(l.game + "/data/b"));

    // The cache keeps nothing of an update, and nothing else is touched.
    writeFile(l.cache + "/" + std::string(40, 'a') + ".bundle", "a bundle");
    writeFile(l.cache + "/" + std::string(40, 'b'), "an extracted content");
    writeFile(l.cache + "/" + std::string(40, 'c') + ".vorn-part", "a part");
    writeFile(l.cache + "/notes.txt", "someone else's");
    // Goes by the form of the name: 40 characters of a checksum, alone or followed by ".bundle" or
    // ".vorn-part". The snapshot compares the whole folder, so it proves both that these are gone
    // and that the other file is untouched.
    update::clearCache(*l.context);
    EXPECT_EQ(snapshot(l.cache), (std::map<std::string, std::string>{{"notes.txt", "someone else's"}}));
}

TEST(Apply, NamesThatLeaveTheFoldersAreRefused) {
    TempDir root;
    const std::string game = root / "game", cache = root / "cache", sentinel = root / "sentinel";
    for (auto& d : {game, cache, sentinel}) std::filesystem::create_directories(d);
    writeFile(game + "/keep", "player data");
    auto context = update::createUpdateContext(nullptr, game, cache, "");
    context->setManifestOnDisk(game + "/m.gz");
    const std::string sum(40, 'a');
    // A content lies ready under the well-formed checksum, so that a bad file name is refused for
    // what it is and not because there is nothing to apply.
    writeFile(cache + "/" + sum, "content");
    writeFile(sentinel + "/victim", "must survive");
    // Each pair has one bad half. The first three names climb to the sentinel folder plainly,
    // after a leading slash, and by way of a subfolder. "../../" with 34 letters is exactly 40
    // characters long, so a length test alone would let it through. An empty name and one with a
    // backslash are refused too.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"../sentinel/victim", sum}, {"/../sentinel/victim", sum}, {"a/../../sentinel/victim", sum},
        {"ok", "../sentinel/victim"}, {"ok", "../../" + std::string(34, 'a')}, {"", sum}, {"a\\b", sum},
    };
    for (const auto& [filename, checksum] : bad) {
        update::ManifestBundle b;
        b.checksum = "../sentinel/victim";
        b.entries.push_back({filename, checksum, "", 7, 0, 0, false});
        auto manifest = std::make_shared<update::Manifest>();
        manifest->bundles = {b};
        // Set for every pair, because check() reads the manifest from the context while the other
        // two steps are handed the bundle directly.
        context->setManifest(manifest);

        auto down = fresh();
        auto loader = std::shared_ptr<net::HttpLoader>();
        auto u = fresh();
        update::unpackManifestBundles(context, u, {b});
        EXPECT_GT(u->errors, 0u) << filename << " " << checksum;
        auto p = fresh();
        update::updateGameFiles(context, p, {b});
        EXPECT_GT(p->errors, 0u) << filename << " " << checksum;
        auto c = fresh();
        std::vector<update::ManifestBundle> out;
        update::check(context, c, out);
        EXPECT_GT(c->errors, 0u) << filename;
        EXPECT_NE(c->error.find("unusable file name or checksum"), std::string::npos) << filename << ": " << c->error;
        EXPECT_EQ(readFile(sentinel + "/victim"), "must survive") << filename << " " << checksum;
        // The sentinel folder must still hold one file. This catches a write beside the victim,
        // for example "victim.bundle", which reading the victim back would not show.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sentinel), {}), 1) << filename;
        EXPECT_EQ(readFile(game + "/keep"), "player data") << "no sweep after a refusal";
    }
}

TEST(Apply, CancelledBeforeTheTasksTouchesNothing) {
    const std::vector<publish::SourceFile> files = {{"a", "new"}};
    Local l(files);
    l.putBundles();
    writeFile(l.game + "/a", "old");
    writeFile(l.game + "/unlisted", "stays: no sweep after a cancel");
    auto u = fresh();
    // Unpacked in full first, so the new content is ready in the cache and the cancel alone keeps
    // it from being applied.
    update::unpackManifestBundles(l.context, u, l.bundles());
    auto p = fresh();
    // A cancel is not a failure: the step ends with done set and no errors, and the old file stays
    // in place.
    p->cancelled = true;
    update::updateGameFiles(l.context, p, l.bundles());
    EXPECT_TRUE(p->done);
    EXPECT_EQ(p->errors, 0u);
    EXPECT_EQ(readFile(l.game + "/a"), "old");
    EXPECT_TRUE(exists(l.game + "/unlisted"));
}

TEST(DownloadSteps, ManifestFailuresAreCountedAndStoreNothing) {
    struct Case {
        const char* name;
        std::function<void(DownloadHost&)> serve;
    };
    // The cases go through the stages one after another: no answer, bytes that are not gzip, gzip
    // that is not JSON, JSON that is not an object, an object without bundles, and a real manifest
    // cut to 30 bytes. All must end in the same way.
    const Case cases[] = {
        {"404", [](DownloadHost& h) { h.setFault(h.manifestName(), {.missing = true}); }},
        {"not compressed", [](DownloadHost& h) { h.put(h.manifestName(), "{\"bundles\":[]}"); }},
        {"gzip of text", [](DownloadHost& h) { h.put(h.manifestName(), publish::compress("no json", publish::Storage::Gzip)); }},
        {"gzip of an array", [](DownloadHost& h) { h.put(h.manifestName(), publish::compress("[1]", publish::Storage::Gzip)); }},
        {"no bundles", [](DownloadHost& h) { h.put(h.manifestName(), publish::compress("{\"version\":\"1\"}", publish::Storage::Gzip)); }},
        {"truncated", [](DownloadHost& h) {
             h.put(h.manifestName(), publish::publishFiles({{"a", std::string(5000, 'a')}}, {}).manifestBytes.substr(0, 30));
         }},
    };
    for (const Case& c : cases) {
        Pipeline p;
        // Gives the host something under the manifest's name first; each case then marks it
        // missing or replaces it.
        p.host.put(p.host.manifestName(), "x");
        c.serve(p.host);
        auto progress = fresh();
        auto m = update::downloadManifest(p.context, progress, p.host.titleFolder() + "/" + p.host.manifestName());
        EXPECT_EQ(m, nullptr) << c.name;
        EXPECT_EQ(progress->errors, 1u) << c.name;
        EXPECT_EQ(progress->error, "Failed to download manifest: " + p.host.titleFolder() + "/" + p.host.manifestName());
        EXPECT_TRUE(progress->done) << c.name;
        // A manifest that fails must leave no trace in either place, neither the stored file nor
        // the one in force, or a later step could work from it.
        EXPECT_FALSE(exists(p.context->manifestOnDisk())) << c.name;
        EXPECT_EQ(p.context->manifest(), nullptr) << c.name;
    }
}

TEST(DownloadSteps, EmptyListAndRefusedChecksums) {
    Pipeline p;
    auto progress = fresh();
    // Nothing to download is a normal end, not an error: done is set although no task ever ran.
    update::downloadManifestEntries(p.context, progress, p.aggregator, {});
    EXPECT_EQ(progress->total, 0u);
    EXPECT_EQ(progress->errors, 0u);
    EXPECT_TRUE(progress->done);
    EXPECT_EQ(progress->error, "");

    update::ManifestBundle bad;
    bad.checksum = "../../evil";
    progress = fresh();
    update::downloadManifestEntries(p.context, progress, p.aggregator, {bad});
    EXPECT_EQ(progress->errors, 1u);
    // The checksum is refused before it becomes part of a request, so the host must not have seen
    // a single one.
    EXPECT_EQ(p.host.server().requests().size(), 0u);
    EXPECT_FALSE(exists(p.root / "evil.bundle"));
}

} // namespace

namespace {

// A cache on another file system than the game folder: the contents are copied, not renamed,
// and the cache is left without them all the same.
TEST(Apply, ACacheOnAnotherFileSystemIsCopiedFrom) {
    struct stat shm, tmp;
    TempDir root;
    // A rename cannot cross file systems, so the copying is reached only if the two folders have
    // different device numbers. Without /dev/shm, or with both on one device, there is nothing to
    // test.
    if (stat("/dev/shm", &shm) != 0 || stat(root.path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev)
        GTEST_SKIP() << "no second file system at hand";
    char pattern[] = "/dev/shm/vorn-cache-XXXXXX";
    // mkdtemp writes the folder's real name over the X's, so pattern must be a writable array and
    // may be copied into cache only after this.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string cache = pattern;
    const std::string game = root / "game";
    std::filesystem::create_directories(game);
    const std::vector<publish::SourceFile> files = {{"bin/run", "#!/bin/sh\n", true}, {"data/a", std::string(5000, 'a')}};
    auto pub = publish::publishFiles(files, {});
    auto context = update::createUpdateContext(nullptr, game, cache, "");
    context->setManifestOnDisk(game + "/m.gz");
    context->setManifest(update::Manifest::fromJsonText(pub.manifestJson));
    for (const auto& b : pub.bundles) writeFile(cache + "/" + b.checksum + ".bundle", b.data);
    auto u = fresh();
    update::unpackManifestBundles(context, u, context->manifest()->bundles);
    auto p = fresh();
    update::updateGameFiles(context, p, context->manifest()->bundles);
    EXPECT_EQ(p->errors, 0u);
    // Compares the whole game folder, so a part file left over from copying would fail it as well
    // as a wrong content.
    EXPECT_EQ(snapshot(game), expected(files));
    // A copy makes a new file, so the modes must be exactly what the rename would have given, for
    // the plain file and for the executable.
    EXPECT_EQ(modeOf(game + "/data/a"), 0644u);
    EXPECT_EQ(modeOf(game + "/bin/run"), 0755u);
    context->waitForRemovals();
    EXPECT_TRUE(snapshot(cache).empty());
    // The folder lies outside root, so the test has to remove it itself. The checks since its
    // creation do not end the test when they fail, so a failed one still leads here.
    std::filesystem::remove_all(cache);
}

} // namespace
