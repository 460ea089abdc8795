#include "platform/files/RegularFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include "testing/scratch/FifoTrap.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using platform::files::FileError;
using platform::files::openRegularFile;
using platform::files::openRegularFileAt;
using platform::files::readRegularFile;
using zelko::testing::FifoTrap;
using zelko::testing::ScratchRoot;

TEST(RegularFile, ReadsARegularFileWholeAndTheDescriptorBlocks) {
    ScratchRoot root;
    std::string path = root.writeFile("/data/a", std::string(100000, 'x'));
    FileError error;
    std::optional<std::string> bytes = readRegularFile(path, 1 << 20, 0, &error);
    ASSERT_TRUE(bytes) << error.reason;
    EXPECT_EQ(*bytes, std::string(100000, 'x'));
    int fd = openRegularFile(path, O_NOFOLLOW);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    close(fd);
}

// Everything that is not a regular file is refused at once with an error naming the path;
// nothing waits on a FIFO nor reads a device.
TEST(RegularFile, SpecialFilesAndDirectoriesAreRefusedWithoutWaiting) {
    ScratchRoot root;
    std::string fifo = root("/fifo"), dir = root("/dir"), zero = root("/zero"), sock = root("/sock");
    FifoTrap trap(fifo);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    struct Case {
        std::string path;
        int code;
        std::string reason;
    };
    const Case cases[] = {
        {fifo, EINVAL, "not a regular file"},
        {zero, EINVAL, "not a regular file"},
        {dir, EISDIR, "Is a directory"},
        {sock, ENXIO, "No such device or address"},
        {root("/missing"), ENOENT, "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        FileError error;
        EXPECT_FALSE(readRegularFile(c.path, 1 << 20, 0, &error));
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(error.reason, c.reason);
        errno = 0;
        EXPECT_EQ(openRegularFile(c.path), -1);
        EXPECT_EQ(errno, c.code);
    }
    int dirFd = open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    FileError error;
    EXPECT_EQ(openRegularFileAt(dirFd, "fifo", O_NOFOLLOW, &error), -1);
    EXPECT_EQ(error.code, EINVAL);
    close(dirFd);
    close(s);
    EXPECT_FALSE(trap.sprung());
}

TEST(RegularFile, SizeLimitHoldsBeforeReadingAndLinksCanBeRefused) {
    ScratchRoot root;
    // A sparse file of 1 GiB: refused by its size, not after reading it.
    std::string big = root.writeFile("/big", "");
    ASSERT_EQ(truncate(big.c_str(), off_t(1) << 30), 0);
    FileError error;
    EXPECT_FALSE(readRegularFile(big, 4 << 20, 0, &error));
    EXPECT_EQ(error.code, EFBIG);
    EXPECT_EQ(error.reason, "larger than 4194304 bytes");
    std::string exact = root.writeFile("/exact", "12345");
    EXPECT_EQ(readRegularFile(exact, 5).value_or(""), "12345");
    EXPECT_FALSE(readRegularFile(exact, 4));
    std::string link = root("/link");
    ASSERT_EQ(symlink(exact.c_str(), link.c_str()), 0);
    EXPECT_EQ(readRegularFile(link, 5).value_or(""), "12345");
    EXPECT_FALSE(readRegularFile(link, 5, O_NOFOLLOW, &error));
    EXPECT_EQ(error.code, ELOOP);
}

}  // namespace
