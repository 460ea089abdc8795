// callctl: what the device's user does with calls, told to the call service (callservice).

#include "platform/cli/ServiceCommand.h"
#include "tools/callservice/CallService.h"

using platform::tavel::Object;

int main(int argc, char** argv) {
    const platform::cli::Program program(
        "callctl",
        "usage: callctl COMMAND [OPERAND...]\n"
        "  Drives the call service below $ZELKO_ROOT. Commands:\n"
        "    incoming NUMBER [NAME]   a call comes in (prints its identifier)\n"
        "    outgoing NUMBER          the user places a call (prints its identifier)\n"
        "    alert [UUID]             the far end of an outgoing call rings\n"
        "    answer [UUID]            the user answers an incoming call (others are held), or\n"
        "                             the far end picks up an outgoing one\n"
        "    hangup [UUID]            a call ends\n"
        "    hold [UUID], unhold [UUID]\n"
        "    signal GRADED [RSSI BARS]    the signal strength changes (RSSI in dBm)\n"
        "    operator NAME [manual|automatic]\n"
        "    registration home|roaming|searching|unregistered\n"
        "    transmit started|stopped\n"
        "    number SLOT [NUMBER]     the subscriber's number in slot 0 to 3 (none without NUMBER)\n"
        "    conference 3Party|none   whether three-party calls are allowed\n"
        "    list                     the calls: identifier, status, direction, number, name\n"
        "    history [TYPE]           the call history (Telephony, TelephonyIncoming,\n"
        "                             TelephonyOutgoing, TelephonyMissed, Outgoing)\n"
        "  Without UUID a command takes the first call in the status it needs.\n"
        "Exit status: 0 done, 1 refused or failed, 2 bad usage.\n");
    platform::cli::Arguments args;
    if (auto end = program.parse(argc, argv, 1, {}, args)) return *end;
    Object words = Object::array();
    for (const auto& w : args.operands) words.append(Object::string(w));
    Object command = Object::dictionary();
    command.set("kCommand", std::move(words));
    return platform::cli::runServiceCommand(program, callservice::kControlServiceName, std::move(command));
}
