// Stands in for the audio system beside a running daemon: shows or publishes one attribute of
// the audio controller's state (routes, output devices, volume limit, ...) below the root, and
// announces it as the audio system would, so that the daemons that watch it react.
#include <cstdio>
#include <string>

#include "platform/audio/SystemController.h"
#include "platform/cli/CommandLine.h"
#include "platform/tavel/ValueBridge.h"
#include "tools/tavelctl/MessageText.h"

namespace {

// Reads or publishes one attribute of the shared audio controller from the command line. main()
// turns the optional JSON operand into a Value, has the name and value checked, and only then
// touches the controller. Wrong operands and values the check refuses end as usage errors, while a
// publish that does not succeed ends as a failure.
const platform::cli::Program kProgram(
    "audioctl",
    "usage: audioctl ATTRIBUTE            prints the attribute as JSON\n"
    "       audioctl ATTRIBUTE JSON       publishes it (null removes it)\n"
    "       audioctl --reset              posts the media-services reset\n"
    "e.g.   audioctl PickableRoutes '[{\"RouteUID\": \"DEV-1-virelo\", \"RouteName\": \"Kitchen\"}]'\n"
    "  ATTRIBUTE is one the audio system knows, and JSON the kind of value it holds.\n"
    "Exit status: 0 done, 1 failed, 2 bad usage, attribute or value.\n");

}  // namespace

int main(int argc, char** argv) {
    platform::cli::Arguments args;
    if (auto end = kProgram.parse(argc, argv, 1, {{"--reset"}}, args, platform::cli::OptionPlace::Anywhere))
        return *end;
    if (args.has("--reset")) {
        if (!args.operands.empty()) return kProgram.usageError("--reset takes no arguments");
        platform::audio::SystemController::postMediaServicesWereReset();
        return 0;
    }
    if (args.operands.empty()) return kProgram.usageError("no ATTRIBUTE given");
    if (args.operands.size() > 2) return kProgram.usageError("unexpected argument " + args.operands[2]);
    const std::string& name = args.operands[0];
    // Stays null both when no value was given and when "null" was typed; the latter is how an
    // attribute is removed.
    platform::Value value;
    if (args.operands.size() == 2 && args.operands[1] != "null") {
        std::string error;
        auto parsed = tavelctl::parseJson(args.operands[1], error);
        if (!parsed) return kProgram.usageError("not JSON: " + error);
        value = platform::tavel::toValue(*parsed);
    }
    platform::Error error;
    // Runs when only reading too, with a null value, so a name it refuses never reaches the
    // controller.
    if (!platform::audio::checkAttribute(name, value, &error)) return kProgram.usageError(error.localizedDescription());
    auto& controller = platform::audio::SystemController::shared();
    // The number of operands decides, not the value: "NAME null" has two and goes on to publish.
    if (args.operands.size() == 1) {
        platform::Value shown = controller.attribute(name);
        std::printf("%s\n", shown.isNull() ? "null" : tavelctl::toJson(platform::tavel::toObject(shown), 2).c_str());
        return 0;
    }
    if (!controller.publishAttribute(name, value, &error)) return kProgram.failure(error.localizedDescription());
    return 0;
}
