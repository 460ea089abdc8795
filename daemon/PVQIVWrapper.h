#pragma once

#include "platform/objects/Error.h"
#include "platform/objects/URL.h"

// Unpacks a ZIP package below a staging directory. The archive is checked whole before
// anything is written, and refused whole when one entry is unsafe: a name that is absolute,
// climbs with "..", repeats an earlier one or passes through a link entry; a link whose
// target is absolute or leads outside the directory; an encrypted entry; a device, FIFO or
// socket; sizes past the configured caps, the free space or the compression-ratio cap (of an
// entry and of the whole archive); more entries, or a larger central directory, than the
// entry cap allows, judged from the archive's end records before the directory is read.
// Every write goes through descriptors (O_NOFOLLOW, O_EXCL). Modes keep the permission bits
// (never set-id); extended attributes are never taken from an archive.
class PVQIVWrapper {
  public:
    // Code 5 ("Could not extract archive") over a POSIX error with the recorded error number
    // (0 when the archive itself could not be read). What was written is removed again.
    static bool extractZipArchiveAtURL(const platform::URL& archive, const platform::URL& destination,
                                       platform::Error* error);
};
