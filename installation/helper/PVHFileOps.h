#pragma once

#include <string>
#include <vector>

#include "installation/lib/PVFileDescriptor.h"
#include "platform/objects/Error.h"

// File work of the mobile user's operations below directories that other users' data and links
// may sit in: everything goes by descriptors, and a symbolic link is neither moved, copied nor
// followed.

// Opens `name` of an open directory (or a path) as a directory, following no link at the last
// step; an invalid descriptor with errno set on failure.
PVFd PVHOpenDirectoryAt(int dirFd, const std::string& name);
PVFd PVHOpenDirectory(const std::string& path);

// The names of the entries of an open directory, sorted; with skipLinks symbolic links are left
// out. False with errno set when the directory cannot be read.
bool PVHListDirectory(int dirFd, bool skipLinks, std::vector<std::string>* names);

enum class PVHMoveResult { Moved, SourceMissing, SourceIsLink, Failed };

// Moves the entry `name` of srcDir to `dstName` of dstDir. With replaceDestination whatever is at
// the destination is removed first, but only once the source is known to exist, so that a
// re-run after a partial failure never loses what an earlier run moved. A cross-device move
// copies (links as links) and removes the source. Failed sets *error (a POSIX error).
PVHMoveResult PVHMoveEntryAt(int srcDir, const std::string& name, const std::string& srcDisplay, int dstDir,
                             const std::string& dstName, const std::string& dstDisplay,
                             bool replaceDestination, platform::Error* error);

// Copies a regular file without following a link at the source or the destination; the
// destination must not exist. A missing source is success unless failIfMissing.
bool PVHCopyFileNoFollow(const std::string& src, const std::string& dst, bool failIfMissing,
                         platform::Error* error);
