/*
 * Runs the container store through its public interface below a scratch root and checks both the
 * returned values and the directories left on disk. Most tests first make a live container in two
 * steps, temporaryContainer() and then replace(), and go on with the handle this gives. Removals
 * and protection changes finish on the manager's queue, so their effects are checked after
 * drain(). Three tests fork children that work on the same store, to check its lock and that data
 * kept in memory gives way to another process's changes.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/containers/ContainerManager.h"
#include "platform/files/FileIdentity.h"
#include "testing/scratch/ScratchRoot.h"

using namespace platform;
using namespace platform::containers;
namespace fs = std::filesystem;

namespace {

// Members are initialised in the order they are declared, so the scratch root exists before
// shared() is asked for the store below the current root.
class ContainersTest : public ::testing::Test {
  protected:
    zelko::testing::ScratchRoot root;
    ContainerManager& cm = ContainerManager::shared();

    // Makes a container live from nothing and returns its handle; a leftover temporary or an
    // already live container of the same class and identifier fails the test. The checks are
    // EXPECT because gtest's ASSERT macros return without a value and so need a void function.
    Container liveContainer(uint64_t cls, const std::string& id) {
        // Starts as true, so the check below passes only if the call itself wrote false.
        bool existed = true;
        Error e;
        auto t = cm.temporaryContainer(cls, id, &existed, &e);
        EXPECT_TRUE(t) << e.description();
        EXPECT_FALSE(existed);
        // replace() updates the handle it is given, so the copy returned afterwards is the live
        // one and no longer temporary.
        EXPECT_TRUE(cm.replace(nullptr, *t, kReasonNewContainer, nullptr, &e)) << e.description();
        return *t;
    }
};

TEST_F(ContainersTest, TemporaryContainerBecomesLiveAndIsFound) {
    Error e;
    EXPECT_FALSE(cm.lookup(kAppData, "com.example.app", &e));
    EXPECT_TRUE(e.is(kErrorDomain, kErrorNotFound));

    bool existed = true;
    auto t = cm.temporaryContainer(kAppData, "com.example.app", &existed, &e);
    ASSERT_TRUE(t);
    EXPECT_FALSE(existed);
    EXPECT_TRUE(t->isTemporary());
    // The standard directories are there while the container is still temporary, before replace()
    // makes it live.
    EXPECT_TRUE(fs::is_directory(t->path() + "/Library/Preferences"));
    // A temporary container is not the live one, and asking again hands back the leftover.
    EXPECT_FALSE(cm.lookup(kAppData, "com.example.app", nullptr));
    auto again = cm.temporaryContainer(kAppData, "com.example.app", &existed, &e);
    ASSERT_TRUE(again);
    EXPECT_TRUE(existed);
    // The same UUID means the same directory: the second call made nothing new.
    EXPECT_EQ(again->uuid(), t->uuid());

    ASSERT_TRUE(cm.replace(nullptr, *t, kReasonNewContainer, nullptr, &e)) << e.description();
    EXPECT_FALSE(t->isTemporary());
    auto live = cm.lookup(kAppData, "com.example.app", &e);
    ASSERT_TRUE(live);
    // Going live changes the container's state but not its directory, so paths taken from the
    // temporary handle stay valid.
    EXPECT_EQ(live->uuid(), t->uuid());
    EXPECT_EQ(live->path(), t->path());
    auto all = cm.containersOfClass(kAppData, &e);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 1u);
    // Containers are listed by class: the data container does not show among the bundles, and a
    // class without containers gives an empty list, not an error.
    EXPECT_TRUE(cm.containersOfClass(kAppBundle, &e)->empty());
}

TEST_F(ContainersTest, ReplaceRemovesTheOldContainerAndRunsTheCompletion) {
    Container old = liveContainer(kAppBundle, "com.example.app");
    std::ofstream(old.path() + "/file") << "old";
    Error e;
    // A temporary container may exist beside a live one of the same class and identifier; this is
    // how a successor is prepared. A caller that does not care about a leftover passes null for
    // the flag.
    auto fresh = cm.temporaryContainer(kAppBundle, "com.example.app", nullptr, &e);
    ASSERT_TRUE(fresh);
    // Without naming the live container, a second live one is refused.
    EXPECT_FALSE(cm.replace(nullptr, *fresh, kReasonNewContainer, nullptr, &e));
    EXPECT_TRUE(e.is(kErrorDomain, kErrorAlreadyExists));

    // The completion runs on the manager's queue, not on this thread, hence the atomic counter.
    std::atomic<int> calls{0};
    std::optional<Error> seen;
    ASSERT_TRUE(cm.replace(
        &old, *fresh, kReasonReplace,
        [&](std::optional<Error> err) {
            seen = err;
            ++calls;
        },
        &e))
        << e.description();
    // Must come before the checks below and before the locals go out of scope, since the
    // completion writes to them by reference.
    cm.drain();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(seen);
    // The old handle can still name its path after its container has left the store, which lets
    // the test see that the directory is gone.
    EXPECT_FALSE(fs::exists(old.path()));
    EXPECT_EQ(cm.lookup(kAppBundle, "com.example.app", nullptr)->uuid(), fresh->uuid());
    // Nothing may stay behind in the trash directory once the queue has run.
    EXPECT_TRUE(fs::is_empty(ContainerManager::storePath() + "/.trash"));
    // A live container cannot be made live again through replace.
    EXPECT_FALSE(cm.replace(nullptr, *fresh, kReasonNewContainer, nullptr, &e));
    EXPECT_TRUE(e.is(kErrorDomain, kErrorNotTemporary));
}

TEST_F(ContainersTest, InfoValues) {
    Container c = liveContainer(kExtensionData, "com.example.app.ext");
    Error e;
    EXPECT_FALSE(c.infoValueForKey("k", &e));
    EXPECT_TRUE(e.is(kErrorDomain, kErrorNoInfoValue));
    // Two keys are stored so that removing "k" can be seen to leave "n" alone.
    ASSERT_TRUE(c.setInfoValue("k", Value("v"), &e));
    ASSERT_TRUE(c.setInfoValue("n", Value(3), &e));
    EXPECT_EQ(*c.infoValueForKey("k", &e), Value("v"));
    ASSERT_TRUE(c.removeInfoValue("k", &e));
    EXPECT_FALSE(c.infoValueForKey("k", nullptr));
    EXPECT_EQ(*c.infoValueForKey("n", &e), Value(3));
    // A value that cannot be stored is refused and nothing changes.
    EXPECT_FALSE(c.setInfoValue("bad", Value(), &e));
    EXPECT_FALSE(c.infoValueForKey("bad", nullptr));
}

TEST_F(ContainersTest, RefusesIdentifiersWithPathSyntaxAndUnknownClasses) {
    // The length is passed explicitly: built from the literal alone, the string would end at the
    // NUL and become "a", a valid identifier.
    const std::string nul("a\0b", 3);
    for (std::string id :
         {std::string(""), std::string("."), std::string(".."), std::string("a/b"), std::string("../x"),
          std::string("a..b"), nul, std::string("tab\there"), std::string(300, 'a')}) {
        // A new Error for each identifier, so that a code left by the one before cannot satisfy
        // the check.
        Error e;
        EXPECT_FALSE(cm.temporaryContainer(kAppData, id, nullptr, &e)) << id;
        EXPECT_TRUE(e.is(kErrorDomain, kErrorInvalidIdentifier)) << id;
        EXPECT_FALSE(cm.lookup(kAppData, id, &e)) << id;
        EXPECT_FALSE(cm.setCodeSigningInfo(id, Value::dictionary({}), nullptr, &e));
    }
    // Known classes are 1 to 8 and 13, so 99 and 0 are both refused, and with the class code, not
    // with "not found".
    Error e;
    EXPECT_FALSE(cm.lookup(99, "com.example.app", &e));
    EXPECT_TRUE(e.is(kErrorDomain, kErrorInvalidClass));
    EXPECT_FALSE(cm.containersOfClass(0, &e));
    EXPECT_TRUE(e.is(kErrorDomain, kErrorInvalidClass));
}

TEST_F(ContainersTest, WipeKeepsTheStructureAndDoesNotFollowLinks) {
    Container c = liveContainer(kAppData, "com.example.app");
    fs::path outside = root("/outside");
    fs::create_directories(outside);
    std::ofstream(outside / "keep") << "x";
    std::ofstream(c.path() + "/Documents/doc") << "data";
    // If wipe() went through this link, it would delete "keep" in the outside directory; it has to
    // remove the link itself.
    fs::create_directory_symlink(outside, c.path() + "/Documents/link");
    // Removed beforehand, so that finding it after the wipe proves the default structure was made
    // again and not just spared.
    fs::remove_all(c.path() + "/tmp");
    Error e;
    ASSERT_TRUE(c.wipe(&e)) << e.description();
    EXPECT_TRUE(fs::is_empty(c.path() + "/Documents"));
    EXPECT_TRUE(fs::is_directory(c.path() + "/tmp"));
    EXPECT_TRUE(fs::exists(outside / "keep"));

    // The same identifier can be live in several classes at once. Only data containers can be
    // wiped, so the bundle is refused.
    Container bundle = liveContainer(kAppBundle, "com.example.app");
    EXPECT_FALSE(bundle.wipe(&e));
    EXPECT_TRUE(e.is(kErrorDomain, kErrorNotDataContainer));
}

TEST_F(ContainersTest, DiskUsageAndRegeneratedUUID) {
    Container c = liveContainer(kAppData, "com.example.app");
    Error e;
    // The standard directories may take up space themselves, so the new file is measured as growth
    // over this figure.
    uint64_t before = c.diskUsage(&e);
    {
        // The inner block closes the stream, which flushes all 262144 bytes to the file before the
        // usage is read.
        std::ofstream f(c.path() + "/Documents/big");
        f << std::string(256 * 1024, 'x');
    }
    EXPECT_GE(c.diskUsage(&e), before + 256 * 1024);

    std::string oldPath = c.path();
    // Set before the directory is renamed, to show further down that info values stay with the
    // container and not with its old UUID.
    ASSERT_TRUE(c.setInfoValue("k", Value(1), &e));
    ASSERT_TRUE(c.regenerateDirectoryUUID(&e)) << e.description();
    // The handle follows the rename, and a new lookup must arrive at the same path.
    EXPECT_NE(c.path(), oldPath);
    EXPECT_FALSE(fs::exists(oldPath));
    EXPECT_TRUE(fs::exists(c.path() + "/Documents/big"));
    auto live = cm.lookup(kAppData, "com.example.app", &e);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->path(), c.path());
    EXPECT_EQ(*live->infoValueForKey("k", &e), Value(1));

    // The handle outlives its container. Usage is then 0 with "not found" set, and that error
    // tells a missing container from one that uses no space.
    ASSERT_TRUE(c.destroySync(&e));
    Error gone;
    EXPECT_EQ(c.diskUsage(&gone), 0u);
    EXPECT_TRUE(gone.is(kErrorDomain, kErrorNotFound));
}

TEST_F(ContainersTest, CodeSigningInfoCacheAndGroups) {
    Error e;
    // No cached information means an empty list, not a failure, so the result can be dereferenced.
    EXPECT_TRUE(cm.groupContainerIdentifiers("com.example.app", &e)->empty());
    liveContainer(kAppBundle, "com.example.app");
    // Of the five entries two remain, in their order: the second "group.a" is a duplicate,
    // "../evil" is not a valid identifier and 5 is not a string.
    auto info = Value::dictionary(
        {{"com.zelko.Holdvane.Entitlements",
          Value::dictionary({{"com.zelko.security.application-groups",
                              Value::array({"group.a", "group.a", "../evil", 5, "group.b"})}})}});
    ASSERT_TRUE(cm.setCodeSigningInfo("com.example.app", info, nullptr, &e)) << e.description();
    EXPECT_EQ(*cm.codeSigningInfo("com.example.app", &e), info);
    EXPECT_EQ(*cm.groupContainerIdentifiers("com.example.app", &e),
              (std::vector<std::string>{"group.a", "group.b"}));
    // The same entitlements of a placeholder grant nothing.
    auto placeholder = Value::dictionary({{"com.zelko.Holdvane.PlaceholderEntitlements", true}});
    ASSERT_TRUE(cm.setCodeSigningInfo("com.example.app", info, &placeholder, &e));
    EXPECT_TRUE(cm.groupContainerIdentifiers("com.example.app", &e)->empty());
    ASSERT_TRUE(cm.invalidateAllCodeSigningInfo(&e));
    EXPECT_FALSE(cm.codeSigningInfo("com.example.app", &e));
    EXPECT_TRUE(e.is(kErrorDomain, kErrorNotFound));

    // Information without a container is kept; removing the identifier's container drops it.
    Container data = liveContainer(kAppData, "com.example.other");
    // invalidateAllCodeSigningInfo() emptied the cache above, so both identifiers are given their
    // information again.
    ASSERT_TRUE(cm.setCodeSigningInfo("com.example.other", info, nullptr, &e));
    ASSERT_TRUE(cm.setCodeSigningInfo("com.example.app", info, nullptr, &e));
    // Only the information of the identifier whose container goes is dropped; that of
    // "com.example.app" must stay.
    ASSERT_TRUE(data.destroySync(&e));
    EXPECT_FALSE(cm.codeSigningInfo("com.example.other", &e));
    EXPECT_TRUE(cm.codeSigningInfo("com.example.app", &e));
}

// Reads the protection class from the file's extended attribute. The result is -1 when the file
// cannot be opened, or when the attribute is missing or not exactly four bytes long. O_NOFOLLOW
// makes the open fail on a symbolic link instead of reading its target, and O_NONBLOCK keeps it
// from waiting on a FIFO.
int32_t protectionOf(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return -1;
    int32_t v = -1;
    if (::fgetxattr(fd, kProtectionClassAttribute, &v, sizeof v) != sizeof v) v = -1;
    ::close(fd);
    return v;
}

TEST_F(ContainersTest, DataProtectionReachesEveryFileButNoLinkTarget) {
    Container c = liveContainer(kAppData, "com.example.app");
    std::string outside = root.writeFile("/outside/secret", "x");
    std::ofstream(c.path() + "/Library/Preferences/p.plist") << "p";
    // The link leads out of the container; its target must come through without the attribute.
    fs::create_symlink(outside, c.path() + "/Documents/link");
    // Starts as 0, which is not the success status 1, so a completion that never ran would be
    // noticed at the first check.
    std::atomic<uint64_t> status{0};
    cm.setDataProtection(kAppData, "com.example.app", 2, true, true, [&](uint64_t s) { status = s; });
    cm.drain();
    EXPECT_EQ(status, kProtectionStatusSuccess);
    // The container's own directory is marked too, not just what lies inside it.
    EXPECT_EQ(protectionOf(c.path()), 2);
    EXPECT_EQ(protectionOf(c.path() + "/Library/Preferences/p.plist"), 2);
    EXPECT_EQ(protectionOf(outside), -1);
    Error e;
    EXPECT_EQ(c.dataProtectionClass(&e), 2);

    cm.setDataProtection(kAppData, "com.example.missing", 2, false, false, [&](uint64_t s) { status = s; });
    cm.drain();
    // A failure arrives as the error code itself, here 21.
    EXPECT_EQ(status, uint64_t(kErrorNotFound));
    // The identifier has a data container but no bundle, so the class has to match as well.
    cm.setDataProtection(kAppBundle, "com.example.app", 2, false, false, [&](uint64_t s) { status = s; });
    cm.drain();
    EXPECT_NE(status, kProtectionStatusSuccess);
}

TEST_F(ContainersTest, OneTemporaryContainerAcrossProcesses) {
    // Several processes ask for the same temporary container at once: the store lock lets
    // exactly one of them create it.
    constexpr int kChildren = 6;
    std::vector<pid_t> pids;
    for (int i = 0; i < kChildren; ++i) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child answers through its exit status: 0 when it made the container, 1 when it
            // found a sibling's, 2 when it got none. It leaves with _exit so that the fixture's
            // teardown does not run in the child as well.
            bool existed = false;
            auto c = ContainerManager::shared().temporaryContainer(kAppData, "com.example.race", &existed,
                                                                   nullptr);
            ::_exit(!c ? 2 : existed ? 1 : 0);
        }
        pids.push_back(pid);
    }
    int created = 0;
    // Every child is waited for before the directories are counted, so none can still be creating
    // one.
    for (pid_t pid : pids) {
        int st = 0;
        ASSERT_EQ(::waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFEXITED(st));
        ASSERT_NE(WEXITSTATUS(st), 2);
        // With six children the expected statuses are one 0 and five 1s, which makes the sum 1.
        created += WEXITSTATUS(st) == 0;
    }
    EXPECT_EQ(created, 1);
    // The disk must agree with the statuses: a child that came too late may not leave a second
    // directory behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(ContainerManager::storePath() + "/Data/Application"),
                            fs::directory_iterator()),
              1);
}

// What this process read of the store is kept only while the store is unchanged: a change made
// by another process is seen at the next call, however soon it comes.
TEST_F(ContainersTest, ChangesOfAnotherProcessAreSeenAtOnce) {
    liveContainer(kAppBundle, "com.example.app");
    Error e;
    ASSERT_TRUE(cm.setCodeSigningInfo("com.example.app", Value::dictionary({{"v", 1}}), nullptr, &e));
    const std::string metadata = ContainerManager::storePath() + "/.metadata";
    // Until the store has settled nothing read is kept; wait for it, so that the reads below are kept.
    while (!files::settled(files::fileIdentity(metadata))) ::usleep(5000);
    // Runs the change in a forked child and tells whether it succeeded. The child's memory is a
    // copy, so nothing it does updates what the parent has kept; the parent can learn of the
    // change only from the store. Testing pid > 0 first keeps a failed fork's -1 from reaching
    // waitpid, where it would mean any child.
    auto inChild = [](auto change) {
        pid_t pid = ::fork();
        if (pid == 0) ::_exit(change(ContainerManager::shared()) ? 0 : 1);
        int st = 0;
        return pid > 0 && ::waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    };
    // The first round may read from disk, the second can use what was kept. The lookup that finds
    // nothing is repeated too, so a kept absence is also put to the test.
    for (int read = 0; read < 2; ++read) {
        EXPECT_EQ(*cm.codeSigningInfo("com.example.app", &e), Value::dictionary({{"v", 1}}));
        EXPECT_FALSE(cm.lookup(kAppData, "com.example.app", &e));
    }

    ASSERT_TRUE(inChild([](ContainerManager& m) {
        auto t = m.temporaryContainer(kAppData, "com.example.app", nullptr, nullptr);
        return t && m.replace(nullptr, *t, kReasonNewContainer, nullptr, nullptr) &&
               m.setCodeSigningInfo("com.example.app", Value::dictionary({{"v", 2}}), nullptr, nullptr);
    }));
    // Read straight after the child's change, with no wait for the store to settle.
    EXPECT_EQ(*cm.codeSigningInfo("com.example.app", &e), Value::dictionary({{"v", 2}}));
    auto made = cm.lookup(kAppData, "com.example.app", &e);
    ASSERT_TRUE(made) << e.description();
    EXPECT_EQ(cm.containersOfClass(kAppData, &e)->size(), 1u);

    while (!files::settled(files::fileIdentity(metadata))) ::usleep(5000);
    // Makes the parent read the container once more from a settled store, so that there is
    // something out of date to give up after the next change.
    EXPECT_TRUE(cm.lookup(kAppData, "com.example.app", &e));
    // Removing the data container already drops the identifier's information, so the invalidation
    // after it has to succeed with nothing left to remove.
    ASSERT_TRUE(inChild([](ContainerManager& m) {
        auto c = m.lookup(kAppData, "com.example.app", nullptr);
        return c && c->destroySync(nullptr) && m.invalidateCodeSigningInfo("com.example.app", nullptr);
    }));
    EXPECT_FALSE(cm.lookup(kAppData, "com.example.app", &e));
    EXPECT_TRUE(cm.containersOfClass(kAppData, &e)->empty());
    EXPECT_FALSE(cm.codeSigningInfo("com.example.app", &e));
}

// A container's info is read from what the store keeps while it is unchanged; what another
// process writes or removes is seen at the next read.
TEST_F(ContainersTest, InfoChangedByAnotherProcessIsSeenAtOnce) {
    // This handle is used to the end of the test while the children change the container through
    // handles of their own.
    Container c = liveContainer(kAppBundle, "com.example.app");
    const std::string metadata = ContainerManager::storePath() + "/.metadata";
    auto settle = [&] {
        while (!files::settled(files::fileIdentity(metadata))) ::usleep(5000);
    };
    auto inChild = [](auto change) {
        pid_t pid = ::fork();
        if (pid == 0) {
            auto found = ContainerManager::shared().lookup(kAppBundle, "com.example.app", nullptr);
            ::_exit(found && change(*found) ? 0 : 1);
        }
        int st = 0;
        return pid > 0 && ::waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    };
    Error e;
    settle();
    // Read twice so that the absence of the key can be kept before a child adds it.
    for (int read = 0; read < 2; ++read) EXPECT_FALSE(c.infoValueForKey("k", nullptr));
    EXPECT_EQ(c.dataProtectionClass(&e), 0);

    ASSERT_TRUE(inChild([](const Container& found) { return found.setInfoValue("k", Value(1), nullptr); }));
    // Checked once right after the write and once more after settling, when the value 1 can be
    // kept; the next child then replaces it with 2.
    EXPECT_EQ(*c.infoValueForKey("k", &e), Value(1));
    settle();
    EXPECT_EQ(*c.infoValueForKey("k", &e), Value(1));
    ASSERT_TRUE(inChild([](const Container& found) { return found.setInfoValue("k", Value(2), nullptr); }));
    EXPECT_EQ(*c.infoValueForKey("k", &e), Value(2));

    settle();
    // The whole info is read while the container exists, so the failure below can only come from
    // noticing its removal.
    ASSERT_TRUE(c.info(&e));
    ASSERT_TRUE(inChild([](const Container& found) { return found.destroySync(nullptr); }));
    EXPECT_FALSE(c.info(&e));
    EXPECT_TRUE(e.is(kErrorDomain, kErrorNotFound)) << e.description();
}

TEST_F(ContainersTest, SystemGroupContainerIsMadeOnce) {
    Error e;
    // The first call creates the group's container, and the second must find it instead of making
    // another.
    auto a = cm.systemGroupContainer("systemgroup.com.example.logs", &e);
    ASSERT_TRUE(a) << e.description();
    auto b = cm.systemGroupContainer("systemgroup.com.example.logs", &e);
    ASSERT_TRUE(b);
    EXPECT_EQ(a->path(), b->path());
    EXPECT_TRUE(fs::is_directory(a->path() + "/Library"));
}

}  // namespace
