// ZIP packages made by Info-ZIP's zip against unzip, and hostile ones made by Python's
// zipfile and byte edits; the transaction log and termination assertions of the pipeline.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <filesystem>
#include <functional>
#include <map>

#include <zip.h>

#include "daemon/PVApplicationTerminationAssertion.h"
#include "daemon/PVQIVWrapper.h"
#include "daemon/PVTransactionLog.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVGlobalConfiguration.h"
#include "installation/lib/tests/TestLog.h"
#include "platform/prefs/Preferences.h"
#include "testing/packages/PackageBuilder.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using platform::Error;
using platform::URL;
namespace fs = std::filesystem;
using zelko::testing::runCommand;

// Fixture for the extraction, transaction log and termination assertion tests. The archive makers
// overwrite a fixed file name below the root unless told otherwise, so a test has to be done with
// one archive before it makes the next.
class Extraction : public ::testing::Test {
  protected:
    // Declared first because log and packages take it in their initialisers, and members are built
    // in the order of their declaration.
    zelko::testing::ScratchRoot root;
    TestLog log{root};
    zelko::testing::PackageBuilder packages{root};

    // The shared configuration outlives a test, so it is dropped on both sides: no settings leak
    // in from an earlier test, and none leak out when an assertion ends a test halfway.
    void SetUp() override { PVGlobalConfiguration::resetSharedInstance(); }
    void TearDown() override { PVGlobalConfiguration::resetSharedInstance(); }

    // archive is a full path, as the makers below return it, while destination is relative to the
    // scratch root and gets its prefix here.
    bool extract(const std::string& archive, const std::string& destination, Error* e) {
        return PVQIVWrapper::extractZipArchiveAtURL(URL::fileURL(archive), URL::fileURL(root(destination), true), e);
    }
    // Runs a Python snippet with `z` an open zipfile.ZipFile writing `path`.
    std::string python(const std::string& body, const std::string& name = "/pkg.zip") {
        std::string path = root(name);
        // create_system 3 marks an entry as made on Unix, where the upper 16 bits of external_attr
        // hold the file mode. A link is thus an entry of type S_IFLNK whose content is its target,
        // and special() writes an empty entry of another file type. The body lands inside the with
        // block, so the archive is closed when the script ends.
        std::string script = root.writeFile("/make.py",
                                            "import sys, zipfile, stat\n"
                                            "def link(z, name, target):\n"
                                            "    i = zipfile.ZipInfo(name); i.create_system = 3\n"
                                            "    i.external_attr = (stat.S_IFLNK | 0o777) << 16\n"
                                            "    z.writestr(i, target)\n"
                                            "def special(z, name, kind):\n"
                                            "    i = zipfile.ZipInfo(name); i.create_system = 3\n"
                                            "    i.external_attr = (kind | 0o644) << 16\n"
                                            "    z.writestr(i, '')\n"
                                            "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n" +
                                                indent(body));
        // ASSERT cannot be used in a function that returns a value, so a failing script is
        // recorded together with its snippet and the path is returned all the same. Python's
        // warnings, such as the one for a duplicate name, are discarded.
        EXPECT_TRUE(runCommand("python3 " + script + " " + path + " 2>/dev/null")) << body;
        return path;
    }
    // Empty stored entries, written by libzip: at tens of thousands of entries far quicker
    // than a script.
    std::string emptyEntries(const std::vector<std::string>& names, const std::string& name = "/many.zip") {
        // Names must be distinct: zip_file_add is called without an overwrite flag and fails for a
        // name that is already there.
        std::string path = root(name);
        int err = 0;
        zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
        EXPECT_TRUE(z) << err;
        if (!z) return path;
        for (const std::string& n : names) {
            // A null buffer of length zero is libzip's way to write an empty file.
            zip_source_t* source = zip_source_buffer(z, nullptr, 0, 0);
            zip_int64_t i = zip_file_add(z, n.c_str(), source, 0);
            EXPECT_GE(i, 0) << n;
            // libzip takes over the source only when the add succeeds; after a failure it still
            // belongs to the caller.
            if (i < 0) zip_source_free(source);
            if (i >= 0) zip_set_file_compression(z, zip_uint64_t(i), ZIP_CM_STORE, 0);
        }
        // libzip puts the work off until the close, so this is where the archive is written and
        // where a write error would show.
        EXPECT_EQ(zip_close(z), 0);
        return path;
    }
    // Shifts a snippet by one level so that it fits in the with block: "a\nb" becomes "    a\n
    // b\n". Indentation of the snippet's own, as in a for loop, is kept on top of that.
    static std::string indent(const std::string& body) {
        std::string out = "    ";
        for (char c : body) {
            out += c;
            if (c == '\n') out += "    ";
        }
        return out + "\n";
    }
    // Every entry below `dir`: relative path -> "mode" or "link:target".
    static std::map<std::string, std::string> tree(const std::string& dir) {
        std::map<std::string, std::string> out;
        // The iterator does not follow links to directories by default, so a link is listed once
        // and what it points to is not walked a second time.
        for (auto& e : fs::recursive_directory_iterator(dir)) {
            std::string r = fs::relative(e.path(), dir).string();
            struct stat st;
            // lstat looks at the link itself; stat would report the target's mode and hide that
            // the entry is a link.
            lstat(e.path().c_str(), &st);
            // The mode is printed in decimal with a letter for the kind: a directory of mode 0755
            // gives "493d", a file of mode 0644 gives "420f".
            out[r] = S_ISLNK(st.st_mode) ? "link:" + fs::read_symlink(e.path()).string()
                                         : std::to_string(st.st_mode & 07777) + (S_ISDIR(st.st_mode) ? "d" : "f");
        }
        return out;
    }
};

// Builds a tree of awkward cases, packs it with zip, and requires the same result from the
// extractor as from unzip. The tree has an empty file, an empty directory, a name with a space, a
// private file, a read-only directory with content, and links.
TEST_F(Extraction, InfoZipArchivesExtractToWhatUnzipMakes) {
    root.writeFile("/src/Payload/A.app/A", std::string(200000, 'x') + "exe", 0755);
    root.writeFile("/src/Payload/A.app/Info.plist", "<plist/>");
    root.writeFile("/src/Payload/A.app/private", "p", 0600);
    root.writeFile("/src/Payload/A.app/empty", "");
    root.writeFile("/src/Payload/A.app/Frameworks/F.framework/Versions/A/F", "lib", 0755);
    fs::create_directories(root("/src/Payload/A.app/Empty Dir"));
    fs::create_directories(root("/src/Payload/A.app/closed"));
    root.writeFile("/src/Payload/A.app/closed/inside", "i");
    // The directory is closed only after its file is written. An extractor that set mode 0555
    // before writing the content could not create the file inside unless it ran as root.
    chmod(root("/src/Payload/A.app/closed").c_str(), 0555);
    // The framework layout: a link through a link, both inside.
    fs::create_symlink("A", root("/src/Payload/A.app/Frameworks/F.framework/Versions/Current"));
    fs::create_symlink("Versions/Current/F", root("/src/Payload/A.app/Frameworks/F.framework/F"));
    fs::create_symlink("Info.plist", root("/src/Payload/A.app/link"));
    std::string archive = packages.zip("/src", "/in/pkg.zip");
    // Write permission comes back once the archive has recorded the mode, because an ordinary user
    // cannot delete files from a read-only directory. The two extracted copies get the same
    // treatment at the end.
    chmod(root("/src/Payload/A.app/closed").c_str(), 0755);

    ASSERT_TRUE(runCommand("unzip -q " + archive + " -d " + root("/ref")));
    Error e;
    ASSERT_TRUE(extract(archive, "/out", &e)) << e.description();
    // diff compares names, file contents and link targets but not permissions; the comparison of
    // the two trees adds the modes.
    EXPECT_TRUE(runCommand("diff -r --no-dereference " + root("/out") + " " + root("/ref")));
    EXPECT_EQ(tree(root("/out")), tree(root("/ref")));
    // Checked against a fixed value as well, "365d" for 0555, so that the test does not pass
    // merely because both tools lost the mode.
    EXPECT_EQ(tree(root("/out"))["Payload/A.app/closed"], std::to_string(0555) + "d");
    chmod(root("/out/Payload/A.app/closed").c_str(), 0755);
    chmod(root("/ref/Payload/A.app/closed").c_str(), 0755);
}

// In several cases a harmless entry comes first, so a check made only while writing would leave it
// behind. The link E shows why targets cannot be judged as text: d1/L/.. reads as d1, but L leads
// to the top of the extraction, and .. from there leaves it. The link l points inside the tree and
// is acceptable by itself; the entry l/g is refused because it would be written through it.
TEST_F(Extraction, HostileArchivesAreRefusedWholeAndWriteNothing) {
    struct Case {
        const char* name;
        // Run inside the loop rather than when the table is built, because most cases write the
        // same /pkg.zip and would overwrite one another.
        std::function<std::string()> make;
        int errnoValue;  // -1: any; 0: no errno, the archive is unreadable (and says so)
    } cases[] = {
        {"climbing name", [&] { return python("z.writestr('ok', 'x')\nz.writestr('../escape', 'x')"); },
         EPERM},
        {"climbing inside a name",
         [&] { return python("z.writestr('ok', 'x')\nz.writestr('a/../../escape', 'x')"); }, EPERM},
        {"absolute name", [&] { return python("z.writestr('ok', 'x')\nz.writestr('/tmp/escape', 'x')"); },
         EPERM},
        {"link out", [&] { return python("z.writestr('ok', 'x')\nlink(z, 'l', '../outside')"); }, EPERM},
        {"absolute link", [&] { return python("link(z, 'l', '/etc')"); }, EPERM},
        {"link out through another link",
         [&] { return python("z.writestr('d1/f', 'x')\nlink(z, 'd1/L', '..')\nlink(z, 'E', 'd1/L/..')"); },
         EPERM},
        {"written through an earlier link",
         [&] { return python("z.writestr('sub/f', 'x')\nlink(z, 'l', 'sub')\nz.writestr('l/g', 'x')"); },
         ELOOP},
        // libzip itself refuses to open such an archive.
        {"duplicate names", [&] { return python("z.writestr('a.txt', 'x')\nz.writestr('a.txt', 'y')"); }, -1},
        {"bomb", [&] { return python("z.writestr('ok', 'x')\nz.writestr('zeros', bytes(8 << 20))"); }, EFBIG},
        // Each entry stays below the size the per-entry ratio is checked from; the whole does not.
        {"many entries of exactly 1 MiB",
         [&] { return python("for i in range(40):\n    z.writestr('z%d' % i, bytes(1 << 20))"); }, EFBIG},
        {"fifo", [&] { return python("z.writestr('ok', 'x')\nspecial(z, 'fifo', stat.S_IFIFO)"); }, ENOTSUP},
        {"device", [&] { return python("special(z, 'dev', stat.S_IFCHR)"); }, ENOTSUP},
        {"encrypted",
         [&] {
             // zip runs inside the directory so that the entry is named plainly "secret"; being
             // encrypted is then the one odd thing about it.
             root.writeFile("/enc/secret", "s");
             EXPECT_TRUE(runCommand("cd " + root("/enc") + " && zip -q -P pw " + root("/enc.zip") + " secret"));
             return root("/enc.zip");
         },
         ENOTSUP},
        {"not an archive", [&] { return root.writeFile("/text.zip", "PK\x03\x04 but nothing more"); }, 0},
        {"corrupt data",
         [&] {
             // Stored without compression, the data appears in the file byte for byte and can be
             // found and changed below.
             std::string p = python("z.writestr(zipfile.ZipInfo('f'), 'A' * 1000, zipfile.ZIP_STORED)");
             std::string bytes = root.readFile("/pkg.zip");
             // One byte of the data changes while the headers and the recorded checksum stay as
             // they were, so the damage shows only when the entry is read.
             bytes[bytes.find("AAAA")] = 'B';
             return root.writeFile("/pkg.zip", bytes);
         },
         EIO},
        {"declared size past the data",
         [&] {
             python("z.writestr(zipfile.ZipInfo('f'), 'A' * 1000, zipfile.ZIP_STORED)");
             // Both headers claim 1001 bytes of the 1000 stored.
             std::string bytes = root.readFile("/pkg.zip");
             // 1000 is 0x3e8, in little-endian bytes e8 03 00 00. The compressed and uncompressed
             // sizes stand side by side, in the local header and again in the central directory.
             // Changing the fifth byte to e9 makes the uncompressed size 1001 and leaves the
             // compressed one at 1000. The length 8 is passed because the pattern contains zero
             // bytes, at which a plain C string would end.
             for (size_t at = 0; (at = bytes.find(std::string("\xe8\x03\x00\x00\xe8\x03\x00\x00", 8), at)) !=
                                 std::string::npos;
                  at += 8)
                 bytes[at + 4] = '\xe9';
             return root.writeFile("/pkg.zip", bytes);
         },
         -1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh stage for each case, so that nothing left by one can make the next one's checks
        // fail or pass.
        fs::remove_all(root("/stage"));
        fs::create_directories(root("/stage"));
        std::string archive = c.make();
        Error e;
        EXPECT_FALSE(extract(archive, "/stage/extracted", &e));
        // The outer error is the same for every refusal; only the underlying one tells the reasons
        // apart.
        EXPECT_EQ(e.code(), 5);
        EXPECT_EQ(e.domain(), PVInstallerErrorDomain);
        // Fatal, because the lines below dereference it.
        ASSERT_TRUE(e.underlyingError());
        // Cases marked -1 match neither branch: they must be refused with an underlying error, but
        // its domain and code are left open.
        if (c.errnoValue > 0) {
            EXPECT_EQ(e.underlyingError()->domain(), std::string(Error::kPOSIXDomain)) << e.description();
            EXPECT_EQ(e.underlyingError()->code(), c.errnoValue) << e.description();
        } else if (c.errnoValue == 0) {
            EXPECT_EQ(e.underlyingError()->domain(), std::string(Error::kGeneralDomain)) << e.description();
            EXPECT_EQ(e.underlyingError()->code(), Error::kFileReadCorruptFile) << e.description();
        }
        // symlink_status does not follow links, so a dangling link left behind counts as existing;
        // exists() on the path alone would miss it.
        EXPECT_FALSE(fs::exists(fs::symlink_status(root("/stage/extracted"))));
        EXPECT_FALSE(fs::exists(fs::symlink_status(root("/escape"))));
        // From /stage/extracted, both "../escape" and "a/../../escape" lead here. The check one
        // level higher would catch a name that climbed further.
        EXPECT_FALSE(fs::exists(fs::symlink_status(root("/stage/escape"))));
        // This path lies outside the scratch root, so a file of that name already on the machine
        // makes the cases fail too.
        EXPECT_FALSE(fs::exists("/tmp/escape"));
    }
    EXPECT_FALSE(log.grep("QIVCopier signaled file error on ../escape").empty());
}

// The archive's first entry makes a new directory and its second collides with a file that was
// there before. The undo has to remove new/f and its directory but neither the older file nor the
// destination.
TEST_F(Extraction, AFailureTakesBackOnlyWhatItMade) {
    root.writeFile("/dest/keep", "mine");
    std::string archive = python("z.writestr('new/f', 'x')\nz.writestr('keep', 'theirs')");
    Error e;
    EXPECT_FALSE(extract(archive, "/dest", &e));
    EXPECT_EQ(e.underlyingError()->code(), EEXIST);
    EXPECT_EQ(root.readFile("/dest/keep"), "mine");
    EXPECT_FALSE(fs::exists(root("/dest/new")));
}

// The archive holds two files of 600 bytes, 1200 in total. The file cap is inclusive: 600 passes
// and 599 does not. A total cap of 1199 is one byte short, and an entry cap of 1 is one entry
// short.
TEST_F(Extraction, SizeCapsComeFromTheSettings) {
    std::string archive = python("z.writestr('a', 'x' * 600)\nz.writestr('b', 'y' * 600)");
    struct Case {
        const char* key;
        int64_t value;
        bool ok;
    } cases[] = {{"MaxExtractedFileSize", 599, false},
                 {"MaxExtractedFileSize", 600, true},
                 {"MaxExtractedArchiveSize", 1199, false},
                 {"MaxArchiveEntries", 1, false}};
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + std::to_string(c.value));
        // The passing case leaves its files here, and extracting onto them again would fail with
        // EEXIST instead of the expected error.
        fs::remove_all(root("/x"));
        platform::prefs::setAppValue(c.key, platform::Value(c.value), PVGlobalConfiguration::kPreferencesDomain);
        // The reset has to follow the change of the setting, so that extract() works with a
        // configuration made after it.
        PVGlobalConfiguration::resetSharedInstance();
        Error e;
        EXPECT_EQ(extract(archive, "/x", &e), c.ok);
        if (!c.ok) {
            EXPECT_EQ(e.underlyingError()->code(), EFBIG);
        }
        // The setting is cleared before the next case, so that one cap at a time differs from its
        // default.
        platform::prefs::setAppValue(c.key, platform::Value(), PVGlobalConfiguration::kPreferencesDomain);
    }
}

// Kind and phase are looked up separately: an unknown value of either becomes "Unknown" or
// "Unknown Phase" and the other is still described. Success or failure is worded only for the end
// phase.
TEST_F(Extraction, TransactionStepsAreDescribedByPhaseAndKind) {
    struct Case {
        unsigned kind, phase;
        bool success;
        const char* description;
    } cases[] = {
        {11, 2, false, "Fail (End) : Uninstall (Application)"},
        {5, 1, true, "Start : Install (New)"},
        {0, 1, true, "Start : Unknown"},
        {7, 2, true, "Success (End) : Install (Promote From Placeholder)"},
        {1, 9, true, "Unknown Phase : Install (Patch Update)"},
    };
    for (auto& c : cases) PVLogTransactionStep(c.kind, c.phase, c.success, "com.example.a");
    // A format given by the caller replaces the generated description; the columns before it stay
    // as they are.
    PVLogTransactionStep(5, 1, true, "com.example.b", "custom %d", 3);
    std::string text = root.readFile("/var/log/installation-transactions.log");
    std::vector<std::string> lines;
    // Walks the text by newlines and drops each line's first tab-separated field, which the test
    // does not compare. A last line without its newline would not be collected, and the count of
    // six would catch that.
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(text.substr(text.find('\t', at) + 1, nl - text.find('\t', at) - 1));
    ASSERT_EQ(lines.size(), 6u) << text;
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(lines[i], std::to_string(cases[i].kind) + "\t7\t" + std::to_string(cases[i].phase) + "\t" +
                                (cases[i].success ? "1" : "0") + "\tcom.example.a\t" + cases[i].description);
    EXPECT_EQ(lines[5], "5\t7\t1\t1\tcom.example.b\tcustom 3");
}

// Covers the three answers to a request: an assertion that is held until it is invalidated, a null
// result, and the end of the process for an argument that is not accepted.
TEST_F(Extraction, TerminationAssertionsAreGrantedOrTimeOut) {
    auto granted = PVApplicationTerminationAssertion::initWithBundleIdentifier("com.example.a", 255);
    ASSERT_TRUE(granted);
    EXPECT_TRUE(platform::apps::terminationAssertionHeld("com.example.a"));
    // Released by hand while the object still exists, so the next check shows the effect of
    // invalidate() and not of the destructor.
    granted->invalidate();
    EXPECT_FALSE(platform::apps::terminationAssertionHeld("com.example.a"));
    EXPECT_FALSE(PVApplicationTerminationAssertion::initWithBundleIdentifier("../a", 0));
    // The statement runs in a child process, so this one survives it. The empty pattern accepts
    // whatever the child prints.
    EXPECT_DEATH(PVApplicationTerminationAssertion::initWithBundleIdentifier("com.example.a", 2), "");

    // A launch holding the app's lock keeps the answer from coming: the bounded wait refuses.
    platform::prefs::setAppValue("TerminationAssertionTimeout", platform::Value(int64_t(50)),
                                 PVGlobalConfiguration::kPreferencesDomain);
    PVGlobalConfiguration::resetSharedInstance();
    std::string lock = root("/var/run/apps/termination/com.example.a");
    // The shell puts the lock holder in the background, and the 0.2 seconds give it time to take
    // the lock. About 0.8 seconds of its hold remain, many times the 50 ms the request is willing
    // to wait.
    ASSERT_TRUE(runCommand("flock -x " + lock + " sleep 1 & sleep 0.2"));
    EXPECT_FALSE(PVApplicationTerminationAssertion::initWithBundleIdentifier("com.example.a", 0));
    EXPECT_FALSE(log.grep("Timed out after 50 ms waiting for the termination assertion").empty());
    platform::prefs::setAppValue("TerminationAssertionTimeout", platform::Value(),
                                 PVGlobalConfiguration::kPreferencesDomain);
}

// The ZIP library holds the whole central directory in memory: an archive that declares more
// entries, or a larger directory, than the caps allow is refused before it is read.
TEST_F(Extraction, ArchivesPastTheEntryOrDirectoryCapAreRefusedUnread) {
    std::vector<std::string> overCap, longNames;
    // One more than the default cap of 65536.
    for (int i = 0; i < 65537; ++i) overCap.push_back("e" + std::to_string(i));
    // Each name is 200 + 1 + 190 + 1 = 392 bytes long. With the 46 fixed bytes of a central
    // directory record that is 438 per entry and at least 1314 for three, over the 1024 allowed,
    // while three entries stay below the cap of four.
    for (int i = 0; i < 3; ++i)
        longNames.push_back(std::string(200, 'd') + "/" + std::string(190, 'f') + std::to_string(i));
    struct Case {
        const char* name;
        // A reference, which spares a copy of 65537 strings; the vectors are declared before the
        // table and outlive it.
        const std::vector<std::string>& names;
        int64_t maxEntries;  // 0: the default
    } cases[] = {
        {"one entry more than the default cap", overCap, 0},
        // 4 entries allow a directory of 1 KiB.
        {"few entries, long names", longNames, 4},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.maxEntries)
            platform::prefs::setAppValue("MaxArchiveEntries", platform::Value(c.maxEntries),
                                         PVGlobalConfiguration::kPreferencesDomain);
        PVGlobalConfiguration::resetSharedInstance();
        std::string archive = emptyEntries(c.names);
        fs::remove_all(root("/x"));
        Error e;
        EXPECT_FALSE(extract(archive, "/x", &e));
        ASSERT_TRUE(e.underlyingError());
        EXPECT_EQ(e.underlyingError()->code(), EFBIG);
        // The refusal comes before the destination is created, so there is nothing to take back.
        EXPECT_FALSE(fs::exists(root("/x")));
        platform::prefs::setAppValue("MaxArchiveEntries", platform::Value(),
                                     PVGlobalConfiguration::kPreferencesDomain);
    }
    // The log names "(archive)" in place of an entry because the refusal concerns the archive as a
    // whole.
    EXPECT_FALSE(log.grep("QIVCopier signaled fatal file error on (archive)").empty());
}

// Peak memory of the check of an archive at the default entry cap, in a child process whose peak
// is reset first: a bounded few hundred bytes an entry, the ZIP library's own included. Its last
// entry is refused, so every entry is inspected and nothing is written.
TEST_F(Extraction, AnArchiveAtTheEntryCapIsInspectedInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer keeps freed memory";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    // The feature test is nested because a compiler without __has_feature could not parse its call
    // in the same condition that asks whether it exists.
    GTEST_SKIP() << "the address sanitizer keeps freed memory";
#endif
#endif
    const int entries = 65536;
    std::vector<std::string> names;
    // Makes 65535 names, and the refused one added afterwards brings the total to exactly the cap.
    // Names run to at most 84 characters over 500 directories, and the running number at the end
    // keeps them distinct.
    for (int i = 0; i + 1 < entries; ++i)
        names.push_back("Payload/A.app/Resources/" + std::string(50, 'r') + "/" + std::to_string(i % 500) +
                        "/" + std::to_string(i));
    names.push_back("../refused");
    // Built before the fork, so that the memory libzip needs for writing is not counted as growth
    // of the extraction.
    std::string archive = emptyEntries(names);
    // VmHWM is the peak resident size in KiB. stol skips the blanks before the number and stops at
    // the unit after it; -1 means the line was not found.
    auto peakKiB = [] {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
        return -1L;
    };
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeFds[0]);
        // Gives the heap freed while building the archive back to the system. Otherwise the
        // extraction could reuse pages that are already resident, and the growth would look
        // smaller than it is.
        malloc_trim(0);
        // The child reports through this one number: zero or more is the growth in KiB, -1 that
        // the peak could not be reset, -2 that the archive was wrongly accepted.
        long growth = -1;
        // "5" resets the peak to what is resident now.
        if (std::ofstream("/proc/self/clear_refs") << "5") {
            // The stream in the condition is a temporary, destroyed when the condition has been
            // evaluated. Its buffered "5" has therefore been written out before the peak is read
            // here.
            long before = peakKiB();
            Error e;
            bool ok = extract(archive, "/x", &e);
            growth = ok ? -2 : peakKiB() - before;
        }
        ssize_t n = write(pipeFds[1], &growth, sizeof growth);
        // _exit skips destructors and exit handlers, so the fixture's and the test framework's
        // cleanup runs in the parent alone.
        _exit(n == sizeof growth ? 0 : 1);
    }
    // With this copy of the write end still open, the read below would block forever if the child
    // died without writing.
    close(pipeFds[1]);
    long growth = -3;
    ASSERT_EQ(read(pipeFds[0], &growth, sizeof growth), ssize_t(sizeof growth));
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Tested before the assertion below, which would otherwise turn a system that cannot reset the
    // peak into a failure.
    if (growth == -1) GTEST_SKIP() << "the peak of a process cannot be reset here";
    ASSERT_GE(growth, 0) << "the archive was not refused";
    std::printf("peak growth %ld KiB for %d entries\n", growth, entries);
    // 40 << 10 KiB is 40 MiB, which over 65536 entries comes to 640 bytes each.
    EXPECT_LT(growth, 40L << 10);
    EXPECT_FALSE(fs::exists(root("/x")));
}

}  // namespace
