// cloudctl: scripts the events of the local cloud broker (cloudbroker).

#include <fstream>
#include <set>
#include <sstream>

#include "platform/cli/ServiceCommand.h"
#include "platform/cloud/CloudBroker.h"

using platform::tavel::Object;

// Turns one command line into one dictionary message for the broker's control service; the reply
// decides the exit status. The verb and the operand count are checked before anything is sent, so
// "reboot ann" ends as bad usage (2). The account name is passed on unchecked: "signin nobody"
// reaches the broker and is refused there (1).
int main(int argc, char** argv) {
    const platform::cli::Program program(
        "cloudctl",
        "usage: cloudctl COMMAND ACCOUNT [FILE]\n"
        "  Drives the cloud broker below $ZELKO_ROOT. Commands:\n"
        "    signin, signout   the account signs in or out on all its devices\n"
        "    online, offline   the cloud becomes reachable or not for the account's devices\n"
        "    push              the account's devices are told to fetch the device list\n"
        "    list              prints the account's device records, one hexadecimal line each\n"
        "    masterkey         prints whether the account has master keys (never the keys)\n"
        "    keys              prints whose cloud pairing keys the account holds, one a line\n"
        "    zonelost          the account's key zone is lost: its cloud pairing keys are cleared\n"
        "                      and its devices told\n"
        "    upload FILE       another device of the account uploads the device list in FILE\n"
        "                      (hexadecimal text of the blob: 16-bit count, 152-byte records)\n"
        "Exit status: 0 done, 1 refused or failed, 2 bad usage.\n");
    platform::cli::Arguments args;
    if (auto end = program.parse(argc, argv, 1, {}, args)) return *end;
    // Must come before operands[0] and operands[1] are read, which no later line guards.
    if (args.operands.size() < 2) return program.usageError("a command and an account are needed");
    const std::string& verb = args.operands[0];
    // A new control verb has to be listed here too, or it is turned away before the broker sees
    // it.
    static const std::set<std::string> kVerbs = {"signin", "signout", "online",    "offline",  "push",
                                                 "list",   "keys",    "masterkey", "zonelost", "upload"};
    if (!kVerbs.count(verb)) return program.usageError("unknown command \"" + verb + "\"");
    // This also guarantees that operands[2] exists whenever the verb is upload.
    if (args.operands.size() != (verb == "upload" ? 3u : 2u)) return program.usageError("wrong number of operands");
    Object command = Object::dictionary();
    command.set("kCommand", Object::string(verb));
    command.set("kAccount", Object::string(args.operands[1]));
    if (verb == "upload") {
        std::ifstream in(args.operands[2]);
        if (!in) return program.failure("cannot read " + args.operands[2]);
        std::stringstream text;
        text << in.rdbuf();
        // The tool reads the file itself but sends its text undecoded, trailing newline included;
        // a malformed blob such as "0001ff" is therefore a refusal (1), not bad usage.
        command.set("kBlob", Object::string(text.str()));
    }
    return platform::cli::runServiceCommand(program, platform::cloud::kControlServiceName,
                                            std::move(command));
}
