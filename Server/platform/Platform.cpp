#include "Server/platform/Platform.h"

#include "Server/platform/Replaceable.h"

Platform* makeDefaultPlatform() {
    return new Platform();
}

Platform* Platform::instance() {
    return Replaceable<Platform, makeDefaultPlatform>::get();
}

void Platform::install(Platform* platform) {
    Replaceable<Platform, makeDefaultPlatform>::install(platform);
}
