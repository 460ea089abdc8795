// The worker thread's identity as the kernel reports it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "installation/helper/PVHUserDatabase.h"
#include "installation/helper/ProvisiaHelperService.h"
#include "installation/lib/PVErrors.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

// "Uid:", "Gid:" and "Groups:" of a thread's status.
struct Credentials {
    std::string uid, gid, groups;
};

Credentials credentialsOf(const std::string& statusPath) {
    std::ifstream in(statusPath);
    Credentials c;
    for (std::string line; std::getline(in, line);) {
        auto value = [&](const char* key) {
            std::string v = line.substr(strlen(key));
            size_t a = v.find_first_not_of(" \t");
            size_t b = v.find_last_not_of(" \t");
            return a == std::string::npos ? std::string() : v.substr(a, b - a + 1);
        };
        if (line.rfind("Uid:", 0) == 0) c.uid = value("Uid:");
        if (line.rfind("Gid:", 0) == 0) c.gid = value("Gid:");
        if (line.rfind("Groups:", 0) == 0) c.groups = value("Groups:");
    }
    return c;
}

std::string thisThreadStatus() {
    return "/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/status";
}

class RunAsUser : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "switching a thread to another user needs root";
        root_.writeFile("/etc/passwd", "tester:x:4242:4343::/nonexistent:/bin/false\n");
        root_.writeFile("/etc/group", "tester:x:4343:\nextra:x:5555:someone,tester\nother:x:6666:someone\n");
    }
    zelko::testing::ScratchRoot root_;
};

TEST_F(RunAsUser, OnlyTheWorkerThreadTakesTheUsersCredentials) {
    const Credentials callerBefore = credentialsOf(thisThreadStatus());
    Credentials worker;
    std::optional<platform::Error> error =
        ProvisiaHelperService::_asUser(4242, [&] { worker = credentialsOf(thisThreadStatus()); });
    EXPECT_FALSE(error);
    EXPECT_EQ(worker.uid, "4242\t4242\t4242\t4242");
    EXPECT_EQ(worker.gid, "4343\t4343\t4343\t4343") << "the user's own group";
    EXPECT_EQ(worker.groups, "4343 5555") << "the user's groups, none of root's";
    const Credentials callerAfter = credentialsOf(thisThreadStatus());
    EXPECT_EQ(callerAfter.uid, callerBefore.uid);
    EXPECT_EQ(callerAfter.groups, callerBefore.groups);
    EXPECT_EQ(geteuid(), 0u);
}

TEST_F(RunAsUser, AUserUnknownToBothDatabasesGetsItsNumberAsItsOnlyGroup) {
    Credentials worker;
    EXPECT_FALSE(ProvisiaHelperService::_asUser(77777, [&] { worker = credentialsOf(thisThreadStatus()); }));
    EXPECT_EQ(worker.uid, "77777\t77777\t77777\t77777");
    EXPECT_EQ(worker.gid, "77777\t77777\t77777\t77777");
    EXPECT_EQ(worker.groups, "77777");
}

TEST_F(RunAsUser, WorkThatFailsIsNoMechanismFailureAndExceptionsComeBack) {
    bool ran = false;
    EXPECT_FALSE(ProvisiaHelperService::_asUser(4242, [&] {
        ran = true;
        errno = EACCES;  // the work's own failure stays its own
    }));
    EXPECT_TRUE(ran);
    EXPECT_THROW(ProvisiaHelperService::_asUser(4242, [] { throw std::runtime_error("boom"); }),
                 std::runtime_error);
}

TEST_F(RunAsUser, ARefusedSwitchGives108AndTheWorkDoesNotRun) {
    // A process that gave up root cannot switch a thread to another user.
    pid_t child = fork();
    if (child == 0) {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(10);
        bool ran = false;
        std::optional<platform::Error> error = ProvisiaHelperService::_asUser(4242, [&] { ran = true; });
        if (ran) _exit(11);
        if (!error || error->domain() != PVInstallerErrorDomain || error->code() != 108) _exit(12);
        if (error->localizedDescription() != "Running block as user: 4242 failed") _exit(13);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(RunAsUser, UsersAreFoundBelowTheRootFirst) {
    auto tester = PVHLookupUserByName("tester");
    ASSERT_TRUE(tester);
    EXPECT_EQ(tester->uid, 4242u);
    EXPECT_EQ(PVHLookupUserByID(4242)->name, "tester");
    auto system = PVHLookupUserByName("root");
    ASSERT_TRUE(system) << "the system's database after the root's";
    EXPECT_EQ(system->uid, 0u);
    EXPECT_FALSE(PVHLookupUserByName("no-such-user-here"));
}

}  // namespace
