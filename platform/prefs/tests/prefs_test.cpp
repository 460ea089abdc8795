#include "platform/prefs/Preferences.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "platform/files/FileIdentity.h"
#include "platform/log/Log.h"
#include "platform/objects/Error.h"
#include "platform/paths/paths.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using platform::Value;
using platform::prefs::Domain;
using platform::prefs::Host;
using platform::prefs::User;
namespace prefs = platform::prefs;

std::string hostName() {
    char buf[256] = {};
    ::gethostname(buf, sizeof buf - 1);
    return buf;
}

// Runs a python3 snippet with the file path as argv[1]; returns its standard output.
std::string python(const std::string& script, const std::string& path) {
    std::string cmd = "python3 -c '" + script + "' '" + path + "' 2>&1";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return "popen failed";
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}

class Prefs : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::log::Settings s;
        s.file = "/var/log/system.log";
        platform::log::configure(s);
    }
    void TearDown() override { platform::log::configure({}); }
    std::string logText() const {
        std::ifstream in(root_("/var/log/system.log"));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    zelko::testing::ScratchRoot root_;
};

TEST_F(Prefs, DomainFilesFollowTheStandardLayout) {
    struct Case {
        Domain domain;
        std::string path;
    };
    const Case cases[] = {
        {Domain("com.zelko.Kavrix"), "/var/mobile/Library/Preferences/com.zelko.Kavrix.plist"},
        {Domain("com.zelko.Kavrix", User::Current, Host::Current),
         "/var/mobile/Library/Preferences/ByHost/com.zelko.Kavrix." + hostName() + ".plist"},
        {Domain("com.zelko.provisia.core", User::Any), "/Library/Preferences/com.zelko.provisia.core.plist"},
        {Domain("a.b", User::Any, Host::Current), "/Library/Preferences/ByHost/a.b." + hostName() + ".plist"},
    };
    for (const auto& c : cases) EXPECT_EQ(prefs::filePath(c.domain), root_(c.path));
    EXPECT_EQ(prefs::filePath(Domain::inContainer("com.zelko.Harbolt.devices", "/data/c/")),
              "/data/c/Library/Preferences/com.zelko.Harbolt.devices.plist");
}

// Each domain's file is no more open than the domain's mode: made so, and narrowed at the next
// write when it was made more open before; a file made narrower is never opened up.
TEST_F(Prefs, FilesTakeTheirDomainsMode) {
    struct Case {
        const char* what;
        unsigned domainMode;
        int before;  // the file's mode before the write; -1: no file
        unsigned after;
    };
    const Case cases[] = {
        {"new file", 0644, -1, 0644},
        {"new file of a private domain", 0600, -1, 0600},
        {"private domain, file made open before", 0600, 0644, 0600},
        {"private domain, file open to its group", 0600, 0660, 0600},
        {"file made narrower by hand", 0644, 0600, 0600},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Domain domain = Domain("com.zelko.test.mode" + std::to_string(n++)).withMode(c.domainMode);
        const std::string path = prefs::filePath(domain);
        if (c.before >= 0) {
            ASSERT_TRUE(prefs::setValue("k", Value(int64_t(1)), domain.withMode(0666)));
            ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(c.before)), 0);
        }
        // The same value again: an unchanged domain whose file is too open is still written.
        ASSERT_TRUE(prefs::setValue("k", Value(int64_t(1)), domain));
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.after);
        EXPECT_EQ(prefs::copyValue("k", domain).value_or(Value()), Value(int64_t(1)));
    }
}

// A file left more open than its domain by an earlier version is narrowed as soon as the
// domain is opened, by any of its readers, whether this process read it before or not; a
// file reached through a link planted as the domain's file is not touched.
TEST_F(Prefs, AFileTooOpenIsNarrowedWhenItsDomainIsOpened) {
    struct Case {
        const char* what;
        unsigned before;
        bool cached;  // this process read the file through a looser form of the domain before
        std::function<void(const Domain&)> open;
    };
    const Case cases[] = {
        {"read of a key", 0644, false, [](const Domain& d) { EXPECT_TRUE(prefs::copyValue("k", d)); }},
        {"read of a key, cached by a looser opener", 0644, true,
         [](const Domain& d) { EXPECT_TRUE(prefs::copyValue("k", d)); }},
        {"list of keys", 0666, false, [](const Domain& d) { EXPECT_EQ(prefs::copyKeyList(d).size(), 1u); }},
        {"whole domain", 0640, true, [](const Domain& d) { EXPECT_EQ(prefs::copyDomain(d).size(), 1u); }},
        {"shared domain", 0644, false, [](const Domain& d) { EXPECT_EQ(prefs::sharedDomain(d).size(), 1u); }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Domain loose("com.zelko.test.opened" + std::to_string(n++));
        const Domain domain = loose.withMode(0600);
        const std::string path = prefs::filePath(domain);
        ASSERT_TRUE(prefs::setValue("k", Value(int64_t(1)), loose.withMode(0666)));
        ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(c.before)), 0);
        prefs::synchronize(loose);
        if (c.cached) {
            // Until the file has settled (a just-changed file is read again in on every read), so
            // that the looser read's copy is the one the narrower opener finds.
            while (!platform::files::settled(platform::files::fileIdentity(path)))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_TRUE(prefs::copyValue("k", loose));
        }
        c.open(domain);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }

    // A link where the file should be: its target keeps its mode.
    const std::string target = root_("/elsewhere.plist");
    const Domain planted = Domain("com.zelko.test.planted").withMode(0600);
    ASSERT_TRUE(prefs::setValue("k", Value(int64_t(1)), Domain("com.zelko.test.source")));
    ASSERT_EQ(::rename(prefs::filePath(Domain("com.zelko.test.source")).c_str(), target.c_str()), 0);
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    ASSERT_EQ(::symlink(target.c_str(), prefs::filePath(planted).c_str()), 0);
    prefs::copyValue("k", planted);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(Prefs, SetCopyRemoveAndKeysOfEveryValueKind) {
    const Domain d("com.zelko.test");
    const Value values[] = {
        Value("text"),
        Value(int64_t{-42}),
        Value(uint64_t{1} << 63),
        Value(true),
        Value(2.5),
        Value::data("\x00\x01\xff", 3),
        Value(platform::Date{1000.5}),
        Value::array({Value(1), Value("two")}),
        Value::dictionary({{"inner", Value(false)}}),
    };
    for (size_t i = 0; i < std::size(values); ++i)
        ASSERT_TRUE(prefs::setValue("k" + std::to_string(i), values[i], d)) << i;
    for (size_t i = 0; i < std::size(values); ++i) {
        prefs::synchronize(d);  // read back from the file, not the cache
        auto got = prefs::copyValue("k" + std::to_string(i), d);
        ASSERT_TRUE(got) << i;
        EXPECT_EQ(*got, values[i]) << i << ": " << got->description();
    }
    EXPECT_EQ(prefs::copyKeyList(d).size(), std::size(values));
    EXPECT_FALSE(prefs::copyValue("absent", d));

    EXPECT_TRUE(prefs::removeValue("k0", d));
    EXPECT_TRUE(prefs::setValue("k1", Value(), d));  // null removes too
    EXPECT_TRUE(prefs::removeValue("never there", d));
    EXPECT_FALSE(prefs::copyValue("k0", d));
    EXPECT_FALSE(prefs::copyValue("k1", d));
    EXPECT_EQ(prefs::copyDomain(d).size(), std::size(values) - 2);

    ASSERT_TRUE(prefs::setMultiple({{"m1", Value(1)}, {"m2", Value(2)}}, {"k2", "k3"}, d));
    auto all = prefs::copyDomain(d);
    EXPECT_TRUE(all.count("m1") && all.count("m2"));
    EXPECT_FALSE(all.count("k2") || all.count("k3"));

    // The application forms are the current user on any host.
    ASSERT_TRUE(prefs::setAppValue("MajorOSVersion", Value(9), "com.zelko.Kavrix"));
    EXPECT_TRUE(prefs::appSynchronize("com.zelko.Kavrix"));
    EXPECT_EQ(prefs::copyValue("MajorOSVersion", Domain("com.zelko.Kavrix")), Value(9));
    EXPECT_EQ(prefs::copyAppValue("MajorOSVersion", "com.zelko.Kavrix"), Value(9));
    // Domains are separate by user and host.
    EXPECT_FALSE(prefs::copyValue("MajorOSVersion", Domain("com.zelko.Kavrix", User::Any)));
    EXPECT_FALSE(
        prefs::copyValue("MajorOSVersion", Domain("com.zelko.Kavrix", User::Current, Host::Current)));
}

TEST_F(Prefs, FilesAreBinaryPropertyListsThatPlistlibReadsAndWrites) {
    const Domain d("com.zelko.peer");
    ASSERT_TRUE(prefs::setValue("Name", Value("watch"), d));
    ASSERT_TRUE(prefs::setValue("Count", Value(7), d));
    std::string path = prefs::filePath(d);
    EXPECT_EQ(python("import plistlib,sys; b=open(sys.argv[1],\"rb\").read(); d=plistlib.loads(b); "
                     "print(b[:8].decode(), d[\"Name\"], d[\"Count\"])",
                     path),
              "bplist00 watch 7\n");

    // A domain written by another program, here in XML form, is read as it is.
    ASSERT_EQ(
        python("import plistlib,sys; plistlib.dump({\"Powered\": True, \"Blob\": b\"ab\", \"List\": [1, "
               "\"x\"]}, open(sys.argv[1], \"wb\"), fmt=plistlib.FMT_XML)",
               path),
        "");
    EXPECT_EQ(prefs::copyValue("Powered", d), Value(true));
    EXPECT_EQ(prefs::copyValue("Blob", d), Value::data("ab"));
    EXPECT_EQ(prefs::copyValue("List", d), Value::array({Value(1), Value("x")}));
    EXPECT_FALSE(prefs::copyValue("Name", d));
}

TEST_F(Prefs, InvalidNamesAndValuesAreRefused) {
    for (const char* name : {"", ".", "..", "a/b", "../../etc/passwd"}) {
        Domain d(name);
        EXPECT_EQ(prefs::filePath(d), "") << name;
        EXPECT_FALSE(prefs::setValue("k", Value(1), d)) << name;
        EXPECT_FALSE(prefs::copyValue("k", d)) << name;
        EXPECT_TRUE(prefs::copyKeyList(d).empty()) << name;
        EXPECT_FALSE(prefs::synchronize(d)) << name;
    }
    const Domain d("com.zelko.values");
    ASSERT_TRUE(prefs::setValue("keep", Value(1), d));
    EXPECT_FALSE(prefs::setValue("bad", Value::array({Value(1), Value()}), d));
    EXPECT_FALSE(prefs::setMultiple({{"fine", Value(2)}, {"bad", Value(platform::Error("D", 1))}}, {}, d));
    prefs::synchronize(d);
    EXPECT_EQ(prefs::copyKeyList(d), std::vector<std::string>{"keep"});
    EXPECT_NE(logText().find("Cannot write preferences file"), std::string::npos);
}

// A change takes this process's cached contents to build the new ones: a change that fails
// must leave the old contents readable, and a shared copy taken before a change keeps what it
// held while the domain moves on.
TEST_F(Prefs, SharedContentsAndFailedChangesKeepWhatWasRead) {
    const Domain d("com.zelko.shared");
    ASSERT_TRUE(prefs::setMultiple({{"a", Value(1)}, {"b", Value("two")}}, {}, d));
    Value before = prefs::sharedDomain(d);
    ASSERT_TRUE(before.isDictionary());
    EXPECT_EQ(before, Value::dictionary({{"a", Value(1)}, {"b", Value("two")}}));
    ASSERT_TRUE(prefs::setValue("a", Value(3), d));
    ASSERT_TRUE(prefs::removeValue("b", d));
    EXPECT_EQ(before, Value::dictionary({{"a", Value(1)}, {"b", Value("two")}})) << "a copy is not changed";
    EXPECT_EQ(prefs::sharedDomain(d), Value::dictionary({{"a", Value(3)}}));
    // Refused without the cache dropped: the stored contents are still read.
    EXPECT_FALSE(prefs::setValue("bad", Value::array({Value(1), Value()}), d));
    EXPECT_EQ(prefs::copyValue("a", d), std::optional<Value>(Value(3)));
    EXPECT_EQ(prefs::copyKeyList(d), std::vector<std::string>{"a"});
    EXPECT_EQ(prefs::copyDomain(d), (Value::Dictionary{{"a", Value(3)}}));
    // A domain that does not exist, or cannot, is an empty dictionary.
    EXPECT_EQ(prefs::sharedDomain(Domain("com.zelko.none")), Value(Value::Dictionary{}));
    EXPECT_EQ(prefs::sharedDomain(Domain("a/b")), Value(Value::Dictionary{}));
}

TEST_F(Prefs, DamagedFilesReadAsEmptyAndAreKeptAsideOnWrite) {
    struct Case {
        const char* name;
        std::string contents;
    };
    const Case cases[] = {
        {"garbage", "not a property list at all"},
        {"truncated", std::string("bplist00\xd1\x01\x02", 11)},
        {"array root",
         "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><integer>1</integer></array></plist>"},
        {"empty", ""},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const Domain d("com.zelko.bad" + std::to_string(i));
        std::string path = prefs::filePath(d);
        root_.writeFile(path.substr(root_.path().size()), c.contents);
        EXPECT_FALSE(prefs::copyValue("k", d)) << c.name;
        EXPECT_TRUE(prefs::copyKeyList(d).empty()) << c.name;
        ASSERT_TRUE(prefs::setValue("k", Value("new"), d)) << c.name;
        prefs::synchronize(d);
        EXPECT_EQ(prefs::copyValue("k", d), Value("new")) << c.name;
        std::ifstream aside(path + ".corrupt");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), c.contents) << c.name;
    }
    EXPECT_NE(logText().find("is damaged"), std::string::npos);
}

TEST_F(Prefs, UnreadableFileIsReportedAndNeverReplaced) {
    const Domain d("com.zelko.unreadable");
    std::string path = prefs::filePath(d);
    ASSERT_TRUE(platform::paths::makeDirectories(path));  // a directory where the file should be
    EXPECT_FALSE(prefs::copyValue("k", d));
    EXPECT_FALSE(prefs::setValue("k", Value(1), d));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_NE(logText().find("Cannot read preferences file"), std::string::npos);
}

// A file too large to be preferences, or one that is not a regular file, reads as empty
// without being read, and the next change keeps it aside as a damaged one.
TEST_F(Prefs, OversizedAndSpecialFilesAreKeptAsideAndTheDomainStaysWritable) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* limit;  // ZELKO_PREFS_MAX_FILE_SIZE, or the default
        const char* reason;
    };
    auto bigString = [](const std::string& path) {
        python(
            "import plistlib,sys; plistlib.dump({\"k\": \"x\" * 2000}, open(sys.argv[1], \"wb\"), "
            "fmt=plistlib.FMT_BINARY)",
            path);
    };
    const Case cases[] = {
        {"over the set limit", bigString, "1024", "larger than 1024 bytes"},
        {"sparse 300 MiB",
         [](const std::string& path) {
             std::ofstream(path).close();
             ASSERT_EQ(::truncate(path.c_str(), off_t(300) << 20), 0);
         },
         nullptr, "larger than 4194304 bytes"},
        {"link to /dev/zero",
         [](const std::string& path) { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); }, nullptr,
         "not a regular file"},
        {"fifo", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }, nullptr,
         "not a regular file"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.limit)
            ::setenv("ZELKO_PREFS_MAX_FILE_SIZE", c.limit, 1);
        else
            ::unsetenv("ZELKO_PREFS_MAX_FILE_SIZE");
        const Domain d("com.zelko.large" + std::to_string(n++));
        const std::string path = prefs::filePath(d);
        ASSERT_TRUE(platform::paths::makeDirectories(path.substr(0, path.rfind('/'))));
        c.make(path);
        struct stat before {};
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);
        EXPECT_TRUE(prefs::copyKeyList(d).empty());
        ASSERT_TRUE(prefs::setValue("new", Value(1), d));
        prefs::synchronize(d);
        EXPECT_EQ(prefs::copyKeyList(d), std::vector<std::string>{"new"});
        struct stat aside {};
        ASSERT_EQ(::lstat((path + ".corrupt").c_str(), &aside), 0);
        EXPECT_EQ(aside.st_ino, before.st_ino);
        EXPECT_NE(logText().find(path + " is damaged (" + c.reason + ")"), std::string::npos) << logText();
    }
    ::unsetenv("ZELKO_PREFS_MAX_FILE_SIZE");
}

// The lock file and its directory are never followed through a link, and the lock must be a
// regular file: a planted link cannot make a writer create a file elsewhere.
TEST_F(Prefs, LockFileAndDirectoryAreNotFollowedThroughLinks) {
    const std::string elsewhere = root_("/elsewhere");
    ASSERT_TRUE(platform::paths::makeDirectories(elsewhere));
    const std::string dir = root_("/var/mobile/Library/Preferences");
    ASSERT_TRUE(platform::paths::makeDirectories(dir));

    const Domain linked("com.zelko.linkedlock");
    const std::string lockPath = prefs::filePath(linked) + ".lock";
    ASSERT_EQ(::symlink((elsewhere + "/created").c_str(), lockPath.c_str()), 0);
    EXPECT_FALSE(prefs::setValue("k", Value(1), linked));
    EXPECT_NE(::access((elsewhere + "/created").c_str(), F_OK), 0);
    EXPECT_NE(logText().find("Cannot lock " + prefs::filePath(linked)), std::string::npos);

    const Domain fifo("com.zelko.fifolock");
    ASSERT_EQ(::mkfifo((prefs::filePath(fifo) + ".lock").c_str(), 0644), 0);
    EXPECT_FALSE(prefs::setValue("k", Value(1), fifo));
    EXPECT_NE(logText().find("com.zelko.fifolock.plist.lock: not a regular file"), std::string::npos);

    // The ByHost directory replaced by a link to another directory.
    ASSERT_EQ(::symlink(elsewhere.c_str(), (dir + "/ByHost").c_str()), 0);
    const Domain byHost("com.zelko.byhost", User::Current, Host::Current);
    EXPECT_FALSE(prefs::setValue("k", Value(1), byHost));
    EXPECT_NE(::access((elsewhere + "/com.zelko.byhost." + hostName() + ".plist.lock").c_str(), F_OK), 0);
    EXPECT_NE(::access((elsewhere + "/com.zelko.byhost." + hostName() + ".plist").c_str(), F_OK), 0);

    // An ordinary domain beside them still works, and its lock is a plain file.
    const Domain plain("com.zelko.plainlock");
    ASSERT_TRUE(prefs::setValue("k", Value(1), plain));
    struct stat st {};
    ASSERT_EQ(::lstat((prefs::filePath(plain) + ".lock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(Prefs, ReadsFollowChangesMadeByOthers) {
    const Domain d("com.zelko.shared");
    ASSERT_TRUE(prefs::setValue("v", Value(1), d));
    EXPECT_EQ(prefs::copyValue("v", d), Value(1));
    // Another program replaces the file; the next read sees it without a synchronize.
    python(
        "import plistlib,sys; plistlib.dump({\"v\": 2}, open(sys.argv[1] + \".tmp\", \"wb\"), "
        "fmt=plistlib.FMT_BINARY); import os; os.replace(sys.argv[1] + \".tmp\", sys.argv[1])",
        prefs::filePath(d));
    EXPECT_EQ(prefs::copyValue("v", d), Value(2));
    ::unlink(prefs::filePath(d).c_str());
    EXPECT_FALSE(prefs::copyValue("v", d));

    // A rewrite in place within the same clock tick keeps inode, size and times: still seen.
    const std::string path = prefs::filePath(d);
    ASSERT_TRUE(prefs::setValue("v", Value(1), d));
    std::ifstream in(path, std::ios::binary);
    const std::string first(std::istreambuf_iterator<char>(in), {});
    ASSERT_TRUE(prefs::setValue("v", Value(2), d));
    EXPECT_EQ(prefs::copyValue("v", d), Value(2));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << first;
    EXPECT_EQ(prefs::copyValue("v", d), Value(1));
}

// Several processes and threads changing different keys of one domain at once lose nothing.
TEST_F(Prefs, ConcurrentProcessesKeepEachOthersKeys) {
    constexpr int kProcesses = 4, kThreads = 3, kKeys = 25;
    const Domain d("com.zelko.race");
    ASSERT_TRUE(prefs::setValue("parent", Value("before"), d));
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            bool ok = true;
            for (int k = 0; k < kKeys; ++k)
                ok &= prefs::setValue("p" + std::to_string(p) + "k" + std::to_string(k), Value(k), d);
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    // Threads of this process write at the same time, through the same cache.
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&d, t] {
            for (int k = 0; k < kKeys; ++k) {
                EXPECT_TRUE(prefs::setValue("t" + std::to_string(t) + "k" + std::to_string(k), Value(k), d));
                EXPECT_TRUE(prefs::copyValue("parent", d));
            }
        });
    for (auto& t : threads) t.join();
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto all = prefs::copyDomain(d);
    EXPECT_EQ(all.size(), static_cast<size_t>((kProcesses + kThreads) * kKeys + 1));
    for (int t = 0; t < kThreads; ++t)
        for (int k = 0; k < kKeys; ++k)
            EXPECT_EQ(all["t" + std::to_string(t) + "k" + std::to_string(k)], Value(k));
    for (int p = 0; p < kProcesses; ++p)
        for (int k = 0; k < kKeys; ++k)
            EXPECT_EQ(all["p" + std::to_string(p) + "k" + std::to_string(k)], Value(k)) << p << "/" << k;
    EXPECT_EQ(all["parent"], Value("before"));
}

}  // namespace
