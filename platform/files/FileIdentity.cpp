#include "platform/files/FileIdentity.h"

#include <sys/stat.h>

namespace platform::files {

namespace {
constexpr long long kSettleNanoseconds = 50'000'000;
}

bool FileIdentity::operator==(const FileIdentity& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
}

FileIdentity fileIdentity(const std::string& path) {
    FileIdentity id;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return id;
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtime = st.st_mtim;
    id.ctime = st.st_ctim;
    return id;
}

bool settled(const FileIdentity& id) {
    if (!id.exists) return true;
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    long long age = (now.tv_sec - id.ctime.tv_sec) * 1'000'000'000LL + (now.tv_nsec - id.ctime.tv_nsec);
    return age > kSettleNanoseconds;
}

}  // namespace platform::files
