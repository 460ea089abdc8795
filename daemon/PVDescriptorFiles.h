#pragma once

#include <string>

#include "installation/lib/PVFileDescriptor.h"

// File work below staging and container roots, which package contents control: every step
// goes through a directory descriptor and never follows a symbolic link.
namespace pvfd {

using Fd = PVFd;

// Opens one of our own directories (a container or staging root) by path; the last component
// may not be a link.
Fd openDirectory(const std::string& path, int* err);
// Opens the directory entry `name` of `dir`; a link or a non-directory fails (ELOOP, ENOTDIR).
Fd openSubdirectory(int dir, const std::string& name, int* err);

// The kind of the entry `name` in `dir`, without following a link: 'f' regular file, 'd'
// directory, 'l' link, 'o' anything else, 0 when absent.
char entryKind(int dir, const std::string& name, int* err);

// Writes `bytes` to `name` in `dir` atomically (temporary file renamed into place), with the
// data-protection class set when `protectionClass` is not negative.
bool writeFileAtomically(int dir, const std::string& name, const std::string& bytes, int protectionClass,
                         int* err);

// Copies the regular file or the directory tree `name` of `srcDir` to `name` in `dstDir`.
// Links and special files anywhere in the item are refused (ELOOP, EINVAL) and nothing of a
// refused item is left behind.
bool copyItem(int srcDir, const std::string& name, int dstDir, int* err);

// Removes the entry `name` of `dir`, a directory with everything below it; an absent entry
// counts as removed.
bool removeItem(int dir, const std::string& name, int* err);

}  // namespace pvfd
