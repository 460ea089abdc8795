// Sets sonivod's boolean user settings below the root, as the settings app does on a device.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "media/client/SVUserSettings.h"
#include "platform/cli/CommandLine.h"

namespace {

const platform::cli::Program kProgram(
    "sonivosettings",
    "usage: sonivosettings KEY on|off [KEY on|off ...]\n"
    "  Sets boolean user settings of sonivod below $ZELKO_ROOT (read when sonivod starts), for\n"
    "  example deviceSupportsExternalRemoteControl or shouldInitializeGenericLumoskService (an\n"
    "  unknown KEY is refused, naming the settings there are).\n"
    "Exit status: 0 set, 2 bad usage.\n");

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return kProgram.usageError("no setting given");
    std::string first = argv[1];
    if (first == "--help" || first == "-h") return kProgram.help();
    if (first.size() > 1 && first[0] == '-') return kProgram.usageError("unknown option " + first);
    if ((argc - 1) % 2 != 0) return kProgram.usageError("a setting without on or off");
    const auto& keys = SVUserSettings::booleanKeys();
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::find(keys.begin(), keys.end(), argv[i]) == keys.end()) {
            std::string known;
            for (const auto& k : keys) known += (known.empty() ? "" : ", ") + k;
            return kProgram.usageError(std::string("no setting \"") + argv[i] + "\" (the settings: " + known +
                                       ")");
        }
        if (std::strcmp(argv[i + 1], "on") != 0 && std::strcmp(argv[i + 1], "off") != 0)
            return kProgram.usageError(std::string("not on or off: \"") + argv[i + 1] + "\"");
    }
    for (int i = 1; i + 1 < argc; i += 2)
        SVUserSettings::currentSettings().setBoolValue(argv[i], std::strcmp(argv[i + 1], "on") == 0);
    return 0;
}
