/*
 * Points ZELKO_ROOT at a fresh temporary directory and puts the earlier value back on destruction.
 * The file helpers map a system path through operator() before they touch the disk. The
 * environment belongs to the whole process, so objects that overlap must be destroyed in reverse
 * order of creation.
 */
#include "testing/scratch/ScratchRoot.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/paths/paths.h"

namespace zelko::testing {

namespace {
int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }
}  // namespace

ScratchRoot::ScratchRoot() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zelko-scratch-XXXXXX";
    std::string buf = templ;
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed: " + std::string(strerror(errno)));
    path_ = buf;
    // Copied before the setenv below, which may invalidate the pointer getenv returned.
    if (const char* prev = std::getenv("ZELKO_ROOT")) {
        hadPreviousRoot_ = true;
        previousRoot_ = prev;
    }
    ::setenv("ZELKO_ROOT", path_.c_str(), 1);
}

ScratchRoot::~ScratchRoot() {
    if (hadPreviousRoot_)
        ::setenv("ZELKO_ROOT", previousRoot_.c_str(), 1);
    else
        ::unsetenv("ZELKO_ROOT");
    // FTW_DEPTH visits contents before their directory, which must be empty for remove(); FTW_PHYS
    // removes symlinks without following them.
    if (!std::getenv("ZELKO_KEEP_SCRATCH")) ::nftw(path_.c_str(), removeEntry, 64, FTW_DEPTH | FTW_PHYS);
}

std::string ScratchRoot::operator()(const std::string& systemPath) const {
    std::string r = path_;
    // Both "etc/x" and "/etc/x" become path_ + "/etc/x".
    if (systemPath.empty() || systemPath.front() != '/') r.push_back('/');
    return r + systemPath;
}

std::string ScratchRoot::writeFile(const std::string& systemPath, const std::string& contents, unsigned mode) const {
    std::string real = (*this)(systemPath);
    std::string dir = real.substr(0, real.rfind('/'));
    if (!platform::paths::makeDirectories(dir)) throw std::runtime_error("cannot create " + dir);
    // The umask narrows mode here and an existing file keeps its old one, hence the fchmod after
    // writing.
    int fd = ::open(real.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw std::runtime_error("cannot write " + real);
    size_t off = 0;
    while (off < contents.size()) {
        ssize_t n = ::write(fd, contents.data() + off, contents.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    ::fchmod(fd, mode);
    ::close(fd);
    return real;
}

// A file that cannot be opened reads as "".
std::string ScratchRoot::readFile(const std::string& systemPath) const {
    std::ifstream in((*this)(systemPath), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void ScratchRoot::openToOtherUsers() const {
    ::chmod(path_.c_str(), 0755);
    std::string dir = path_;
    // From "/tmp/a" this visits "/tmp", then gets an empty string and stops, leaving "/" alone.
    while (dir.size() > 1) {
        dir = dir.substr(0, dir.rfind('/'));
        if (dir.empty()) break;
        struct stat st;
        if (::stat(dir.c_str(), &st) == 0 && st.st_uid == ::geteuid() && !(st.st_mode & S_IXOTH))
            ::chmod(dir.c_str(), (st.st_mode & 07777) | S_IXOTH);
    }
}

}  // namespace zelko::testing
