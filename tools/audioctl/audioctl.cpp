// Stands in for the audio system beside a running daemon: shows or publishes one attribute of
// the audio controller's state (routes, output devices, volume limit, ...) below the root, and
// announces it as the audio system would, so that the daemons that watch it react.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/audio/SystemController.h"
#include "platform/tavel/ValueBridge.h"
#include "tools/tavelctl/MessageText.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 || std::strcmp(argv[1], "--help") == 0) {
        std::fprintf(stderr,
                     "usage: audioctl ATTRIBUTE            prints the attribute as JSON\n"
                     "       audioctl ATTRIBUTE JSON       publishes it (null removes it)\n"
                     "       audioctl --reset              posts the media-services reset\n"
                     "e.g.   audioctl PickableRoutes '[{\"RouteUID\": \"DEV-1-virelo\", \"RouteName\": \"Kitchen\"}]'\n");
        return 2;
    }
    auto& controller = platform::audio::SystemController::shared();
    if (std::strcmp(argv[1], "--reset") == 0) {
        platform::audio::SystemController::postMediaServicesWereReset();
        return 0;
    }
    if (argc == 2) {
        platform::Value value = controller.attribute(argv[1]);
        std::printf("%s\n", value.isNull() ? "null" : tavelctl::toJson(platform::tavel::toObject(value), 2).c_str());
        return 0;
    }
    platform::Value value;
    if (std::strcmp(argv[2], "null") != 0) {
        std::string error;
        auto parsed = tavelctl::parseJson(argv[2], error);
        if (!parsed) {
            std::fprintf(stderr, "audioctl: %s\n", error.c_str());
            return 2;
        }
        value = platform::tavel::toValue(*parsed);
    }
    platform::Error error;
    if (!controller.publishAttribute(argv[1], value, &error)) {
        std::fprintf(stderr, "audioctl: %s\n", error.description().c_str());
        return 1;
    }
    return 0;
}
