#pragma once

#include "platform/log/Log.h"

// The daemon logs through the client library's categories: 0 general, 4 virtual voice input.
inline platform::log::Log* SVDLogGeneral() {
    static platform::log::Log* log = platform::log::create("com.zelko.sonivo", "General");
    return log;
}
inline platform::log::Log* SVDLogVirtualVoiceInput() {
    static platform::log::Log* log = platform::log::create("com.zelko.sonivo", "VirtualVoiceInput");
    return log;
}
