/*
 * Checks the life of assertions against the records on disk. Each test gets its own scratch root,
 * and forked children play the target that ends or the holder that is gone.
 */
#include "platform/procassert/ProcessAssertion.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "testing/scratch/ScratchRoot.h"

namespace {

using platform::procassert::Assertion;
using platform::procassert::assertionNamesForProcess;

bool acquire(const std::shared_ptr<Assertion>& a) {
    std::promise<bool> p;
    // The handler runs on a global queue, so blocking here does not hold it up, and `p` outlives
    // the call because get() waits for its value.
    a->acquire([&](bool ok) { p.set_value(ok); });
    return p.get_future().get();
}

TEST(ProcessAssertion, RecordLivesWhileValid) {
    zelko::testing::ScratchRoot root;
    auto a = Assertion::createForProcess(::getpid(), "com.example.Task", 3, 1);
    ASSERT_TRUE(acquire(a));
    EXPECT_TRUE(a->isValid());
    EXPECT_EQ(assertionNamesForProcess(::getpid()), std::vector<std::string>{"com.example.Task"});
    a->invalidate();
    EXPECT_FALSE(a->isValid());
    EXPECT_TRUE(assertionNamesForProcess(::getpid()).empty());
}

TEST(ProcessAssertion, RecordsOfHoldersThatEndedDoNotCount) {
    zelko::testing::ScratchRoot root;
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    // The directory names this live process as the target and the file name starts with the reaped
    // child's pid as the holder, so the holder's end alone must rule the record out.
    root.writeFile("/var/run/procassert/" + std::to_string(::getpid()) + "/" + std::to_string(gone) + "-1",
                   "com.example.Stale\n3 1\n");
    EXPECT_TRUE(assertionNamesForProcess(::getpid()).empty());
}

TEST(ProcessAssertion, EndsWithTheTargetProcess) {
    zelko::testing::ScratchRoot root;
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(gate[1]);
        char c;
        // Blocks until the parent closes its write end; end of file then gives n == 0 and exit
        // status 0.
        ssize_t n = ::read(gate[0], &c, 1);
        ::_exit(n < 0 ? 1 : 0);
    }
    auto a = Assertion::createForProcess(child, "com.example.Task", 3, 1);
    std::promise<void> ended;
    // Set before acquire(), so the end of the child cannot come before the handler is in place.
    a->setInvalidationHandler([&] { ended.set_value(); });
    ASSERT_TRUE(acquire(a));
    ::close(gate[1]);
    ::waitpid(child, nullptr, 0);
    ended.get_future().wait();
    EXPECT_FALSE(a->isValid());
    EXPECT_TRUE(assertionNamesForProcess(child).empty());
    ::close(gate[0]);
}

TEST(ProcessAssertion, RefusedForAMissingProcessOrApp) {
    zelko::testing::ScratchRoot root;
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(acquire(Assertion::createForProcess(child, "x", 3, 1)));
    EXPECT_FALSE(acquire(Assertion::createForBundleIdentifier("com.example.none", "x", 3, 1)));
}

}  // namespace
