// avrcpctl: what the device's user does with the player of the AVRCP service (avrcpservice).

#include "platform/audio/AVRCPService.h"
#include "platform/cli/ServiceCommand.h"

using platform::tavel::Object;
namespace avrcp = platform::audio::avrcp;

// No verb is checked in this function: an unknown command travels to the service like any other,
// and the answer decides the exit status.
int main(int argc, char** argv) {
    const platform::cli::Program program(
        "avrcpctl",
        "usage: avrcpctl COMMAND [OPERAND...]\n"
        "  Drives the AVRCP service's player below $ZELKO_ROOT. Commands:\n"
        "    play, pause, stop, next, previous\n"
        "    repeat off|one|all, shuffle off|albums|all\n"
        "    add TITLE [ARTIST [ALBUM [GENRE [SECONDS]]]]   a track joins the playlist\n"
        "    title TEXT...            renames the current track (the words joined by blanks)\n"
        "    player ID                the addressed player's identifier changes\n"
        "    event NAME [KEY=NUMBER...]   sends any event to the service's clients\n"
        "    fail REQUEST STATUS      the next reply to REQUEST carries STATUS (tests)\n"
        "    status, list             the player's state; the playlist\n"
        "Exit status: 0 done, 1 refused or failed, 2 bad usage.\n");
    platform::cli::Arguments args;
    // A value in end means the run is already over, and it becomes the exit status; args is used
    // only when there is none.
    if (auto end = program.parse(argc, argv, 1, {}, args)) return *end;
    // Each operand stays its own string in the array, so blanks inside one survive: add "Blue
    // Moon" Ann is sent as three words, add, Blue Moon and Ann.
    Object words = Object::array();
    for (const auto& w : args.operands) words.append(Object::string(w));
    Object command = Object::dictionary();
    command.set("kCommand", std::move(words));
    return platform::cli::runServiceCommand(program, avrcp::kControlServiceName, std::move(command));
}
