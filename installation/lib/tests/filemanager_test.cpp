#include <acl/libacl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <thread>

#include "installation/lib/PVErrors.h"
#include "installation/lib/PVFileDescriptor.h"
#include "installation/lib/PVFileManager.h"
#include "installation/lib/PVUtilities.h"
#include "installation/lib/tests/TestLog.h"

namespace {

using platform::Error;
using platform::URL;

class FileManager : public ::testing::Test {
  protected:
    PVFileManager& fm = PVFileManager::defaultManager();
    zelko::testing::ScratchRoot root;
    TestLog log{root};

    std::string path(const std::string& p) { return root(p); }
    URL url(const std::string& p, bool dir = false) { return PVFileURL(root(p), dir); }
    std::string write(const std::string& p, const std::string& data = "data", unsigned mode = 0644) {
        return root.writeFile(p, data, mode);
    }
    void mkdirs(const std::string& p) {
        ASSERT_TRUE(fm.createDirectoryAtURL(url(p, true), true, 0755, nullptr));
    }
    bool exists(const std::string& p) {
        struct stat st;
        return lstat(root(p).c_str(), &st) == 0;
    }
    struct stat statOf(const std::string& p) {
        struct stat st {};
        EXPECT_EQ(lstat(root(p).c_str(), &st), 0) << p;
        return st;
    }
    void link(const std::string& target, const std::string& at) {
        ASSERT_EQ(symlink(target.c_str(), root(at).c_str()), 0);
    }
};

// A POSIX-domain error of the failing call, naming the path it failed on.
void expectPosix(const Error& e, int err, const std::string& text, const std::string& pathArg) {
    EXPECT_EQ(e.domain(), platform::Error::kPOSIXDomain);
    EXPECT_EQ(e.code(), err);
    EXPECT_NE(e.localizedDescription().find(text), std::string::npos) << e.localizedDescription();
    if (!pathArg.empty()) {
        ASSERT_TRUE(e.userInfo().count("PathArgument")) << e.description();
        EXPECT_EQ(*e.userInfo().at("PathArgument").asString(), pathArg);
    }
}

TEST_F(FileManager, RemoveNeverFollowsLinksAndTreatsMissingAsRemoved) {
    write("/outside/keep.txt");
    write("/tree/a/b/file");
    link(path("/outside"), "/tree/a/dirlink");
    link(path("/outside/keep.txt"), "/tree/filelink");
    link("/nowhere", "/tree/dangling");
    Error e;
    ASSERT_TRUE(fm.removeItemAtURL(url("/tree", true), &e)) << e.description();
    EXPECT_FALSE(exists("/tree"));
    EXPECT_TRUE(exists("/outside/keep.txt"));
    EXPECT_TRUE(fm.removeItemAtURL(url("/tree"), &e));

    // A link given as the item itself is removed, not its target.
    link(path("/outside"), "/toplink");
    EXPECT_TRUE(fm.removeItemAtURL(url("/toplink"), &e));
    EXPECT_FALSE(exists("/toplink"));
    EXPECT_TRUE(exists("/outside/keep.txt"));

    EXPECT_FALSE(fm.removeItemAtURL(URL(), &e));
    expectPosix(e, 14, "nil url passed to -removeItemAtURL:error:", "");

    EXPECT_FALSE(fm.removeItemAtURL(url("/outside/keep.txt/x"), &e));
    expectPosix(e, ENOTDIR, "removefile of " + path("/outside/keep.txt/x") + " failed: Not a directory",
                path("/outside/keep.txt/x"));
}

TEST_F(FileManager, CreateDirectoryWithModeAndClass) {
    Error e;
    ASSERT_TRUE(fm.createDirectoryAtURL(url("/a/b/c", true), true, 0750, 2, &e)) << e.description();
    EXPECT_EQ(statOf("/a/b/c").st_mode & 0777, 0750u & ~0u);
    int cls = 0;
    ASSERT_TRUE(fm.dataProtectionClassOfItemAtURL(url("/a/b/c"), &cls, &e));
    EXPECT_EQ(cls, 2);
    // Only the last directory gets the class.
    ASSERT_TRUE(fm.dataProtectionClassOfItemAtURL(url("/a/b"), &cls, &e));
    EXPECT_EQ(cls, 4);
    // An existing directory is not an error, and gets the class all the same.
    EXPECT_TRUE(fm.createDirectoryAtURL(url("/a/b", true), false, 0755, 3, &e));
    ASSERT_TRUE(fm.dataProtectionClassOfItemAtURL(url("/a/b"), &cls, &e));
    EXPECT_EQ(cls, 3);

    EXPECT_FALSE(fm.createDirectoryAtURL(url("/x/y", true), false, 0755, &e));
    expectPosix(e, ENOENT, "mkdir of " + path("/x/y"), path("/x/y"));
    write("/file");
    EXPECT_FALSE(fm.createDirectoryAtURL(url("/file/y", true), true, 0755, &e));
    expectPosix(e, ENOTDIR, "mkpath_np of", path("/file/y"));
    EXPECT_FALSE(fm.createDirectoryAtURL(url("/file", true), false, 0755, 4, &e));
    expectPosix(e, ENOTDIR, "opendir of " + path("/file"), path("/file"));
}

TEST_F(FileManager, CopyKeepsDataModeOwnerTimesXattrsAclsAndLinks) {
    std::string f = write("/src/dir/file.bin", std::string(100000, 'z'), 0640);
    write("/src/top.txt", "top", 0600);
    link("dir/file.bin", "/src/rel");
    link("/nowhere/at/all", "/src/dangling");
    const bool isRoot = geteuid() == 0;  // only root can give files away
    if (isRoot) {
        ASSERT_EQ(chown(f.c_str(), 1234, 5678), 0);
    }
    ASSERT_EQ(setxattr(f.c_str(), "user.test.attr", "value", 5, 0), 0);
    acl_t acl = acl_from_text("u::rw-,u:4321:r--,g::r--,m::r--,o::---");
    ASSERT_NE(acl, nullptr);
    ASSERT_EQ(acl_set_file(f.c_str(), ACL_TYPE_ACCESS, acl), 0);
    acl_free(acl);
    // Directories keep their default ACL and attributes too.
    std::string d = path("/src/dir");
    acl_t def = acl_from_text("u::rwx,u:4321:r-x,g::r-x,m::r-x,o::---");
    ASSERT_EQ(acl_set_file(d.c_str(), ACL_TYPE_DEFAULT, def), 0);
    acl_free(def);
    ASSERT_EQ(setxattr(d.c_str(), "user.dir.attr", "dv", 2, 0), 0);
    struct timespec times[2] = {{1000000, 0}, {2000000, 500}};
    ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), times, 0), 0);

    Error e;
    ASSERT_TRUE(fm.copyItemAtURL(url("/src", true), url("/dst", true), &e)) << e.description();
    EXPECT_EQ(root.readFile("/dst/dir/file.bin"), std::string(100000, 'z'));
    EXPECT_EQ(root.readFile("/dst/top.txt"), "top");
    struct stat st = statOf("/dst/dir/file.bin");
    EXPECT_EQ(st.st_uid, isRoot ? 1234u : geteuid());
    EXPECT_EQ(st.st_gid, isRoot ? 5678u : getegid());
    EXPECT_EQ(st.st_mtim.tv_sec, 2000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 500);
    EXPECT_EQ(statOf("/dst/top.txt").st_mode & 0777, 0600u);
    char value[16] = {0};
    EXPECT_EQ(getxattr(path("/dst/dir/file.bin").c_str(), "user.test.attr", value, sizeof value), 5);
    EXPECT_STREQ(value, "value");
    acl_t copied = acl_get_file(path("/dst/dir/file.bin").c_str(), ACL_TYPE_ACCESS);
    ASSERT_NE(copied, nullptr);
    char* text = acl_to_any_text(copied, nullptr, ',', 0);
    EXPECT_NE(std::string(text).find("user:4321:r--"), std::string::npos) << text;
    acl_free(text);
    acl_free(copied);
    acl_t copiedDefault = acl_get_file(path("/dst/dir").c_str(), ACL_TYPE_DEFAULT);
    ASSERT_NE(copiedDefault, nullptr);
    EXPECT_EQ(acl_entries(copiedDefault), 5);
    acl_free(copiedDefault);
    EXPECT_EQ(getxattr(path("/dst/dir").c_str(), "user.dir.attr", value, sizeof value), 2);
    EXPECT_TRUE(S_ISLNK(statOf("/dst/rel").st_mode));
    EXPECT_TRUE(S_ISLNK(statOf("/dst/dangling").st_mode));
    auto dest = fm.destinationOfSymbolicLinkAtURL(url("/dst/dangling"), &e);
    ASSERT_TRUE(dest);
    EXPECT_EQ(dest->path(), "/nowhere/at/all");
}

TEST_F(FileManager, CopyOntoADirectoryFailsBeforeCopying) {
    write("/src/file");
    mkdirs("/existing");
    link(path("/existing"), "/linked");
    for (const char* dst : {"/existing", "/linked"}) {
        Error e;
        EXPECT_FALSE(fm.copyItemAtURL(url("/src", true), url(dst), &e)) << dst;
        expectPosix(e, EEXIST, "exists and is a directory", path(dst));
        EXPECT_FALSE(exists("/existing/file"));
    }
    Error e;
    EXPECT_TRUE(fm.copyItemIfExistsAtURL(url("/missing"), url("/new"), &e));
    EXPECT_FALSE(exists("/new"));
    EXPECT_FALSE(fm.copyItemAtURL(url("/missing"), url("/new"), &e));
    expectPosix(e, ENOENT, "copyfile of " + path("/missing") + " to " + path("/new") + " failed",
                path("/missing"));
    // A file destination is replaced.
    write("/target", "old");
    EXPECT_TRUE(fm.copyItemAtURL(url("/src/file"), url("/target"), &e));
    EXPECT_EQ(root.readFile("/target"), "data");
}

TEST_F(FileManager, MoveWithinAVolume) {
    write("/a/file", "moved");
    Error e;
    ASSERT_TRUE(fm.moveItemAtURL(url("/a", true), url("/b", true), &e));
    EXPECT_EQ(root.readFile("/b/file"), "moved");
    EXPECT_FALSE(exists("/a"));
    EXPECT_TRUE(fm.moveItemIfExistsAtURL(url("/a"), url("/c"), &e));
    EXPECT_FALSE(exists("/c"));
    EXPECT_FALSE(fm.moveItemAtURL(url("/a"), url("/c"), &e));
    expectPosix(e, ENOENT, "rename of " + path("/a") + " to " + path("/c") + " failed", path("/a"));
}

// A directory on another file system than the scratch root (tmpfs), removed afterwards.
class OtherVolume {
  public:
    OtherVolume() {
        char templ[] = "/dev/shm/zelko-volume-XXXXXX";
        if (mkdtemp(templ)) path_ = templ;
    }
    ~OtherVolume() {
        if (!path_.empty()) PVFileManager::defaultManager().removeItemAtURL(PVFileURL(path_, true), nullptr);
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

TEST_F(FileManager, MoveAcrossVolumesCopiesAndKeepsProtectedSources) {
    OtherVolume other;
    struct stat a, b;
    if (other.path().empty() || stat(other.path().c_str(), &a) != 0 || stat(root.path().c_str(), &b) != 0 ||
        a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system";
    write("/var/app/file", "x");
    write("/System/Library/AppPlaceholders/P.app/Info", "p");
    Error e;
    ASSERT_TRUE(fm.moveItemAtURL(url("/var/app", true), PVFileURL(other.path() + "/app", true), &e))
        << e.description();
    EXPECT_FALSE(exists("/var/app"));
    ASSERT_TRUE(fm.moveItemAtURL(url("/System/Library/AppPlaceholders/P.app", true),
                                 PVFileURL(other.path() + "/P.app", true), &e));
    EXPECT_TRUE(exists("/System/Library/AppPlaceholders/P.app/Info"));
    struct stat st;
    EXPECT_EQ(stat((other.path() + "/P.app/Info").c_str(), &st), 0);
    EXPECT_EQ(stat((other.path() + "/app/file").c_str(), &st), 0);
}

TEST_F(FileManager, TemporaryDirectory) {
    mkdirs("/tmpbase");
    Error e;
    auto dir = fm.createTemporaryDirectoryInDirectoryURL(url("/tmpbase", true), &e);
    ASSERT_TRUE(dir);
    EXPECT_TRUE(dir->hasDirectoryPath());
    EXPECT_EQ(dir->lastPathComponent().rfind("temp.", 0), 0u);
    EXPECT_EQ(dir->lastPathComponent().size(), 11u);
    struct stat st;
    ASSERT_EQ(stat(dir->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    EXPECT_FALSE(fm.createTemporaryDirectoryInDirectoryURL(url("/nope", true), &e));
    EXPECT_EQ(e.domain(), PVInstallerErrorDomain);
    EXPECT_EQ(e.code(), 4);
    EXPECT_EQ(*e.userInfo().at("PathArgument").asString(), path("/nope/temp.XXXXXX"));
    ASSERT_NE(e.underlyingError(), nullptr);
    EXPECT_EQ(e.underlyingError()->code(), ENOENT);
}

TEST_F(FileManager, StandardizeOwnershipModesAclsAndClasses) {
    if (geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
    std::string f = write("/pkg/A.app/bin", "x", 0700);
    write("/pkg/A.app/res/r.txt", "r", 0666);
    ASSERT_EQ(chmod(path("/pkg/A.app/res").c_str(), 0777), 0);
    link("res/r.txt", "/pkg/A.app/inside");
    acl_t acl = acl_from_text("u::rw-,u:4321:rw-,g::r--,m::rw-,o::---");
    ASSERT_EQ(acl_set_file(f.c_str(), ACL_TYPE_ACCESS, acl), 0);
    acl_free(acl);
    Error e;
    ASSERT_TRUE(fm.setDataProtectionClassOfItemAtURL(url("/pkg/A.app/bin"), 1, nullptr, &e));

    ASSERT_TRUE(fm.standardizeOwnershipAtURL(url("/pkg", true), 33, 44, true, true, true, &e))
        << e.description();
    for (const char* p : {"/pkg", "/pkg/A.app", "/pkg/A.app/res", "/pkg/A.app/bin", "/pkg/A.app/res/r.txt",
                          "/pkg/A.app/inside"}) {
        struct stat st = statOf(p);
        EXPECT_EQ(st.st_uid, 33u) << p;
        EXPECT_EQ(st.st_gid, 44u) << p;
        if (!S_ISLNK(st.st_mode)) {
            EXPECT_EQ(st.st_mode & 07777, S_ISDIR(st.st_mode) ? 0755u : 0644u) << p;
        }
    }
    acl_t after = acl_get_file(f.c_str(), ACL_TYPE_ACCESS);
    EXPECT_EQ(acl_equiv_mode(after, nullptr), 0) << "extended ACL entries remain";
    acl_free(after);
    int cls = 0;
    ASSERT_TRUE(fm.dataProtectionClassOfItemAtURL(url("/pkg/A.app/bin"), &cls, &e));
    EXPECT_EQ(cls, 4);

    link("../../../etc", "/pkg/A.app/escape");
    EXPECT_FALSE(fm.standardizeOwnershipAtURL(url("/pkg", true), 33, 44, true, false, false, &e));
    EXPECT_EQ(e.domain(), PVInstallerErrorDomain);
    EXPECT_EQ(e.code(), 70);
    EXPECT_EQ(*e.userInfo().at("LegacyErrorString").asString(), "InvalidSymlink");
    // Without validation the same tree passes.
    EXPECT_TRUE(fm.standardizeOwnershipAtURL(url("/pkg", true), 33, 44, false, false, false, &e));

    EXPECT_FALSE(fm.standardizeOwnershipAtURL(url("/nothing", true), 33, 44, false, false, false, &e));
    expectPosix(e, ENOENT, "Error for path " + path("/nothing"), path("/nothing"));
}

TEST_F(FileManager, StandardizeOwnershipStopsAtAnEntryItMayNotTake) {
    write("/pkg/a", "a", 0600);
    write("/pkg/sub/b", "b", 0600);
    const struct stat refused = statOf("/pkg/sub/b");
    PVFileManager::OwnerCheck mayTake = [&](const struct stat& st) { return st.st_ino != refused.st_ino; };
    PVFd dir(open(path("/").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Error e;
    EXPECT_FALSE(fm.standardizeOwnershipAt(dir.fd, "pkg", path("/pkg"), geteuid(), getegid(), false, false,
                                           false, &e, &mayTake));
    expectPosix(e, EPERM, "Could not chown " + path("/pkg/sub/b"), path("/pkg/sub/b"));
    EXPECT_EQ(statOf("/pkg/sub/b").st_mode & 07777, 0600u) << "the refused entry is left as it was";
}

TEST_F(FileManager, StandardizeOwnershipFailsOnTheFirstChangeItCannotMake) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the walk as a user without privileges";
    // A user may not give its files away: the first refused change is the result.
    std::string dir = path("/nobody");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    root.openToOtherUsers();
    pid_t child = fork();
    if (child == 0) {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(10);
        if (mkdir((dir + "/pkg").c_str(), 0700) != 0) _exit(11);
        int fd = open((dir + "/pkg/f").c_str(), O_CREAT | O_WRONLY, 0600);
        if (fd < 0) _exit(12);
        close(fd);
        Error e;
        if (PVFileManager::defaultManager().standardizeOwnershipAtURL(PVFileURL(dir + "/pkg", true), 33, 33,
                                                                      false, false, false, &e))
            _exit(13);
        if (e.domain() != platform::Error::kPOSIXDomain || e.code() != EPERM) _exit(14);
        if (e.localizedDescription().find("Could not chown " + dir + "/pkg") == std::string::npos) _exit(15);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
}

TEST_F(FileManager, StandardizeOwnershipNeverChangesWhatLiesOutsideTheTree) {
    if (geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
    std::string secret = write("/outside/secret", "s", 0600);
    std::string shared = write("/outside/shared", "shared", 0640);
    ASSERT_EQ(chown(shared.c_str(), 0, 33), 0);
    write("/pkg/own", "o");
    ASSERT_EQ(::link(shared.c_str(), path("/pkg/shared").c_str()), 0);
    Error e;
    ASSERT_TRUE(fm.standardizeOwnershipAtURL(url("/pkg", true), 33, 33, true, true, true, &e))
        << e.description();
    EXPECT_EQ(statOf("/outside/shared").st_uid, 0u);
    EXPECT_EQ(statOf("/outside/shared").st_mode & 07777, 0640u);
    EXPECT_EQ(statOf("/pkg/shared").st_uid, 33u) << "the tree's name got a file of its own";
    EXPECT_EQ(statOf("/pkg/shared").st_nlink, 1u);
    EXPECT_EQ(root.readFile("/pkg/shared"), "shared");

    // One already as the walk would leave it keeps its other links.
    std::string ready = write("/outside/ready", "ready", 0644);
    ASSERT_EQ(chown(ready.c_str(), 33, 33), 0);
    ASSERT_TRUE(fm.setDataProtectionClassOfItemAtURL(PVFileURL(ready, false), 4, nullptr, &e));
    ASSERT_EQ(::link(ready.c_str(), path("/pkg/ready").c_str()), 0);
    ASSERT_TRUE(fm.standardizeOwnershipAtURL(url("/pkg", true), 33, 33, true, true, true, &e))
        << e.description();
    EXPECT_EQ(statOf("/pkg/ready").st_ino, statOf("/outside/ready").st_ino);

    // The new owner could not have read it: refused, and nothing changes.
    ASSERT_EQ(::link(secret.c_str(), path("/pkg/secret").c_str()), 0);
    EXPECT_FALSE(fm.standardizeOwnershipAtURL(url("/pkg", true), 33, 33, true, true, true, &e));
    EXPECT_EQ(e.code(), EPERM);
    EXPECT_EQ(statOf("/outside/secret").st_uid, 0u);
    EXPECT_EQ(statOf("/outside/secret").st_mode & 07777, 0600u);
    ASSERT_EQ(unlink(path("/pkg/secret").c_str()), 0);

    // Links are judged by where they lead: a chain through "." that climbs out is refused.
    link(".", "/pkg/here");
    link("here/..", "/pkg/up");
    EXPECT_FALSE(fm.standardizeOwnershipAtURL(url("/pkg", true), 33, 33, true, false, false, &e));
    EXPECT_EQ(e.code(), 70);
    ASSERT_EQ(unlink(path("/pkg/up").c_str()), 0);
    link("here/own", "/pkg/fine");
    link("missing/but/inside", "/pkg/dangling");
    EXPECT_TRUE(fm.standardizeOwnershipAtURL(url("/pkg", true), 33, 33, true, false, false, &e))
        << e.description();
}

TEST_F(FileManager, StandardizeOwnershipFollowsNoDirectorySwappedWhileItWalks) {
    if (geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
    write("/outside/victim", "v", 0600);
    ASSERT_EQ(chmod(path("/outside").c_str(), 0700), 0);
    for (int i = 0; i < 20; ++i) write("/pkg/sub/f" + std::to_string(i), "x");
    // Somebody swaps the directory for a link to the outside and back, as fast as it can.
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        const std::string sub = path("/pkg/sub"), aside = path("/pkg/aside"), outside = path("/outside");
        while (!stop) {
            if (rename(sub.c_str(), aside.c_str()) == 0) {
                symlink(outside.c_str(), sub.c_str());
                std::this_thread::yield();
                unlink(sub.c_str());
                rename(aside.c_str(), sub.c_str());
            }
        }
    });
    for (int i = 0; i < 300; ++i)
        fm.standardizeOwnershipAtURL(url("/pkg", true), 33, 33, false, true, true, nullptr);
    stop = true;
    swapper.join();
    EXPECT_EQ(statOf("/outside").st_uid, 0u);
    EXPECT_EQ(statOf("/outside").st_mode & 07777, 0700u);
    EXPECT_EQ(statOf("/outside/victim").st_uid, 0u);
    EXPECT_EQ(statOf("/outside/victim").st_mode & 07777, 0600u);
    char cls[4];
    EXPECT_LT(
        getxattr(path("/outside/victim").c_str(), PVFileManager::kProtectionClassAttribute, cls, sizeof cls),
        0);
}

TEST_F(FileManager, DirectoryListing) {
    write("/d/file");
    mkdirs("/d/sub");
    link("file", "/d/filelink");
    link("sub", "/d/dirlink");
    Error e;
    auto all = fm.urlsForItemsInDirectoryAtURL(url("/d", true), false, &e);
    ASSERT_TRUE(all);
    std::set<std::string> names;
    for (const URL& u : *all) names.insert(u.lastPathComponent() + (u.hasDirectoryPath() ? "/" : ""));
    EXPECT_EQ(names, (std::set<std::string>{"file", "sub/", "filelink", "dirlink"}));
    auto noLinks = fm.urlsForItemsInDirectoryAtURL(url("/d", true), true, &e);
    ASSERT_TRUE(noLinks);
    EXPECT_EQ(noLinks->size(), 2u);

    struct Case {
        const char* path;
        int err;
    } cases[] = {{"/missing", ENOENT}, {"/d/file", ENOTDIR}, {"/d/dirlink", ELOOP}};
    for (auto c : cases) {
        EXPECT_FALSE(fm.urlsForItemsInDirectoryAtURL(url(c.path, true), false, &e)) << c.path;
        expectPosix(e, c.err, "_IterateDirectory for " + path(c.path) + " returned", path(c.path));
    }
    EXPECT_TRUE(log.grep("_IterateDirectory").empty()) << "listing errors are not logged";
}

TEST_F(FileManager, ExistenceTests) {
    write("/f");
    link("/nowhere", "/dangling");
    Error e;
    EXPECT_TRUE(fm.itemExistsAtURL(url("/f")));
    EXPECT_TRUE(fm.itemExistsAtURL(url("/dangling")));
    EXPECT_FALSE(fm.itemDoesNotExistAtURL(url("/dangling")));
    EXPECT_TRUE(fm.itemDoesNotExistAtURL(url("/missing")));
    EXPECT_FALSE(fm.itemExistsAtURL(url("/missing"), &e));
    expectPosix(e, ENOENT, "lstat of " + path("/missing") + " failed", path("/missing"));
    EXPECT_FALSE(fm.itemExistsAtURL(url("/f/sub"), &e));
    EXPECT_EQ(e.code(), ENOTDIR);
    EXPECT_EQ(log.grep("Failed to determine if").size(), 1u) << "only the non-ENOENT failure is logged";
}

TEST_F(FileManager, ProtectionClassPredicate) {
    write("/f");
    Error e;
    std::vector<int> seen;
    ASSERT_TRUE(fm.setDataProtectionClassOfItemAtURL(url("/f"), 2, nullptr, &e));
    ASSERT_TRUE(fm.setDataProtectionClassOfItemAtURL(
        url("/f"), 3,
        [&](int c) {
            seen.push_back(c);
            return false;
        },
        &e));
    int cls = 0;
    ASSERT_TRUE(fm.dataProtectionClassOfItemAtURL(url("/f"), &cls, &e));
    EXPECT_EQ(cls, 2);
    EXPECT_EQ(seen, std::vector<int>{2});
    link("f", "/link");
    EXPECT_FALSE(fm.setDataProtectionClassOfItemAtURL(url("/link"), 3, nullptr, &e));
    expectPosix(e, ELOOP, "Failed to open " + path("/link"), path("/link"));
}

TEST_F(FileManager, StoreDataCapture) {
    write("/src/Manifest.plist", "m");
    write("/src/GeoJSON", "g");
    mkdirs("/dst");
    Error e;
    ASSERT_TRUE(fm.captureStoreDataFromDirectory(url("/src", true), url("/dst", true), true, true, &e));
    EXPECT_EQ(root.readFile("/dst/Manifest.plist"), "m");
    EXPECT_EQ(root.readFile("/dst/GeoJSON"), "g");
    EXPECT_FALSE(exists("/dst/JubrelArtwork"));
    EXPECT_TRUE(exists("/src/GeoJSON"));

    // A destination that cannot take the items: fatal stops at the first, non-fatal goes on.
    EXPECT_FALSE(fm.captureStoreDataFromDirectory(url("/src", true), url("/gone", true), false, true, &e));
    EXPECT_EQ(e.code(), 24);
    EXPECT_EQ(*e.userInfo().at("LegacyErrorString").asString(), "ManifestCaptureFailed");
    EXPECT_TRUE(exists("/src/Manifest.plist"));
    EXPECT_TRUE(fm.captureStoreDataFromDirectory(url("/src", true), url("/gone", true), false, false, &e));
    EXPECT_EQ(log.grep("Failed to move").size(), 3u);
}

TEST_F(FileManager, RealPathInsideABase) {
    mkdirs("/base/sub");
    write("/base/sub/file");
    write("/outside");
    link("../outside", "/base/up");            // directly in the base, climbs out
    link("../sub/file", "/base/sub/sibling");  // climbs one level but stays inside
    link(path("/base/sub/file"), "/base/abs");
    link("sub", "/base/rel");
    mkdirs("/basement");
    struct Case {
        const char* suspicious;
        bool accepted;
    } cases[] = {
        {"/base/up", false},  {"/base/sub/sibling", true},
        {"/base/abs", false}, {"/base", true},
        {"/base/rel", true},  {"/base/sub/../../outside", false},
        {"/basement", false}, {"/base/sub/not-yet-there/deeper", true},
    };
    for (auto c : cases) {
        auto r = fm.realPathForURL(url(c.suspicious), url("/base", true));
        EXPECT_EQ(bool(r), c.accepted) << c.suspicious;
    }
    auto r = fm.realPathForURL(url("/base/sub/sibling"), url("/base", true));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->path(), path("/base/sub/file"));
    EXPECT_FALSE(fm.realPathForURL(URL(), url("/base", true)));

    int depth = -1;
    EXPECT_TRUE(fm._validateSymlink(std::string("/a/./b/../c"), 0, &depth));
    EXPECT_EQ(depth, 2);
    EXPECT_FALSE(fm._validateSymlink(std::string("../a"), 3, nullptr));
    EXPECT_FALSE(fm._validateSymlink(std::nullopt, 0, nullptr));
}

TEST_F(FileManager, BundleAttributes) {
    mkdirs("/B.app");
    URL b = url("/B.app", true);
    Error e;
    EXPECT_FALSE(fm.bundleAtURLIsPlaceholder(b));
    ASSERT_TRUE(fm.markBundleAsPlaceholder(b, &e));
    EXPECT_TRUE(fm.bundleAtURLIsPlaceholder(b));
    char raw[8];
    EXPECT_EQ(lgetxattr(b.path().c_str(), "user.com.zelko.provisd.placeholder", raw, sizeof raw), 4);

    auto type = fm.installTypeForBundle(b, &e);
    ASSERT_TRUE(type);
    EXPECT_EQ(*type, 0u);
    ASSERT_TRUE(fm.setInstallType(0x1122334455667788ull, b, &e));
    EXPECT_EQ(*fm.installTypeForBundle(b, &e), 0x1122334455667788ull);
    ASSERT_EQ(lsetxattr(b.path().c_str(), "user.com.zelko.provisd.installType", "abc", 3, 0), 0);
    EXPECT_FALSE(fm.installTypeForBundle(b, &e));
    EXPECT_EQ(e.code(), 4);
    EXPECT_NE(e.localizedDescription().find("returned 3 (expected 8)"), std::string::npos);

    size_t before = log.lines().size();
    EXPECT_FALSE(fm.uniqueInstallIDForBundle(b, &e));
    EXPECT_EQ(e.domain(), platform::Error::kPOSIXDomain);
    EXPECT_EQ(e.code(), ENODATA);
    EXPECT_EQ(log.lines().size(), before) << "an absent install ID is not logged";
    EXPECT_FALSE(fm.setUniqueInstallID(std::string(), b, &e));
    EXPECT_EQ(e.code(), 4);
    EXPECT_FALSE(fm.setUniqueInstallID(std::nullopt, b, &e));
    ASSERT_TRUE(fm.setUniqueInstallID(std::string("0123456789abcdef0123456789abcdef"), b, &e));
    EXPECT_EQ(*fm.uniqueInstallIDForBundle(b, &e), "0123456789abcdef0123456789abcdef");
    ASSERT_EQ(lsetxattr(b.path().c_str(), "user.com.zelko.provisd.uniqueInstallID", "", 0, 0), 0);
    EXPECT_FALSE(fm.uniqueInstallIDForBundle(b, &e));
    EXPECT_EQ(e.code(), 4);
    EXPECT_NE(e.localizedDescription().find("Got zero length"), std::string::npos);

    EXPECT_FALSE(fm.setInstallType(1, url("/missing.app"), &e));
    EXPECT_EQ(e.code(), 4);
    ASSERT_NE(e.underlyingError(), nullptr);
    EXPECT_EQ(e.underlyingError()->code(), ENOENT);
}

TEST_F(FileManager, DiskUsageCountsHardLinkedFilesOnce) {
    mkdirs("/empty/a/b");
    EXPECT_EQ(fm.diskUsageForURL(url("/empty", true)), 0u);
    std::string f = write("/tree/a/file", std::string(40000, 'q'));
    ASSERT_EQ(::link(f.c_str(), path("/tree/b").c_str()), 0);
    write("/outside/big", std::string(400000, 'b'));
    link(path("/outside"), "/tree/linked");
    struct stat st = statOf("/tree/a/file");
    uint64_t usage = fm.diskUsageForURL(url("/tree", true));
    EXPECT_EQ(usage, uint64_t(st.st_blocks) * 512 + uint64_t(statOf("/tree/linked").st_blocks) * 512);
    EXPECT_EQ(fm.diskUsageForURL(url("/missing", true)), 0u);
}

}  // namespace
