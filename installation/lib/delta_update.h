#pragma once

#include <cstdint>
#include <string>

#include "platform/objects/Value.h"

// Re-creates the tree at `source` at `destination`: directories made (owner-writable while
// they fill, then given the source's mode), regular and other files hard-linked (copied with
// their metadata where a link fails), symbolic links copied as links. The walk is physical,
// in name order, stays on one device and goes by descriptors. With `diskUsage` it adds the
// bytes allocated to the copied files (each file once). Failures are logged and give false;
// what was made stays. With a delta manifest (checked against the expected version, short
// version, Info.plist digest and supported devices), listed entries are left out ("+", "-")
// or rebuilt from the binary patch the destination holds ("^"); the rest is carried over.
bool hardlink_copy_hierarchy(const char* source, const char* destination, const char* manifestPath,
                             const char* expectedVersion, const char* expectedShortVersion,
                             const char* expectedInfoPlistHash,
                             const platform::Value* expectedSupportedDevices, uint64_t* diskUsage);

// The same copy from the entry `sourceName` of an open directory to `destinationName` of
// another, without a manifest.
bool hardlink_copy_hierarchy_at(int sourceDirFd, const std::string& sourceName, int destinationDirFd,
                                const std::string& destinationName, uint64_t* diskUsage);
