#pragma once

// What a file looks like on disk, for caches of what was read from it: an atomic replace
// gives the file a new inode and change time, and replacing a file in a directory changes
// the directory's times. File times are only as fine as the kernel's clock tick and a freed
// inode number comes back for the next replace, so a file changed within the last moments
// may look unchanged though it is not: such an identity is not settled, and what was read
// under it must be read again until it is.

#include <sys/types.h>
#include <time.h>

#include <string>

namespace platform::files {

struct FileIdentity {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};
    struct timespec ctime {};
    bool operator==(const FileIdentity& o) const;
};

// The identity of `path` (a file or a directory) as stat sees it; exists is false when stat fails.
FileIdentity fileIdentity(const std::string& path);
// True when nothing changed the file within the last 50 ms (or it does not exist).
bool settled(const FileIdentity& id);

}  // namespace platform::files
