#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/objects/Error.h"

namespace platform::plist {

// Reads a whole file (at most maxSize bytes; a larger file fails with EFBIG). Errors as
// described for readFile() in PropertyList.h.
std::optional<std::string> readWholeFile(const std::string& path, Error* error = nullptr,
                                         size_t maxSize = size_t(256) << 20);

// Replaces `path` atomically: the bytes go to a temporary file in the same directory, which
// is flushed to disk, given `mode`, and renamed over the target; the directory is flushed
// too. Readers see the old contents or the new ones, never a mix; on failure the old file is
// untouched and the temporary file is removed. Errors are in the general domain with code
// kFileWriteUnknown and the POSIX error as underlying error.
bool writeFileAtomically(const std::string& path, std::string_view bytes, Error* error = nullptr,
                         unsigned mode = 0644);

}  // namespace platform::plist
