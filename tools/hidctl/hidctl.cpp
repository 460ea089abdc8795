#include <cstdio>
#include <string>
#include <vector>

#include "platform/cli/CommandLine.h"
#include "platform/hid/UserDevice.h"

namespace {

std::string hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    char b[3];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02x", v);
        out += b;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const platform::cli::Program program(
        "hidctl",
        "usage: hidctl [--timeout SECONDS] SOCKET descriptor | input [COUNT] | feature ID\n"
        "  Plays the kernel's side of a HID user device's socket (below $ZELKO_ROOT, /var/run/hid/uhid/):\n"
        "  descriptor   prints \"name NAME\", \"uniq UNIQ\" and \"descriptor HEX\"\n"
        "  input [N]    prints the next N input reports (1 unless given), one \"input HEX\" a line\n"
        "  feature ID   reads feature report ID from the device: \"feature HEX\", or \"error ERR\"\n"
        "Exit status: 0 done, 1 no device, a time-out (10 s unless given) or a refused read, 2 bad usage.\n");
    platform::cli::Arguments args;
    if (auto end = program.parse(argc, argv, 1, {{"timeout", true}}, args)) return *end;
    long seconds = 10;
    if (args.has("timeout"))
        if (auto end = program.positiveNumber("timeout", args.value("timeout"), seconds)) return *end;
    const int timeoutMs = static_cast<int>(seconds * 1000);
    if (args.operands.size() < 2) return program.usageError("a socket and a command are needed");
    const std::string& command = args.operands[1];
    long number = 1;
    if (command == "feature" || (command == "input" && args.operands.size() > 2)) {
        if (args.operands.size() != 3) return program.usageError(command + " takes one number");
        if (auto end = program.positiveNumber(command, args.operands[2], number)) return *end;
        if (command == "feature" && number > 255) return program.usageError("a report id is 1-255");
    } else if (command != "descriptor" || args.operands.size() != 2) {
        return program.usageError("unknown command " + command);
    }

    std::string error;
    auto reader = platform::hid::UserDeviceReader::connect(args.operands[0], &error);
    if (!reader) return program.failure(error);
    std::vector<uint8_t> descriptor;
    std::string name, uniq;
    // Every connection starts with the device's creation event.
    if (!reader->readCreate(descriptor, name, uniq, timeoutMs))
        return program.failure("no device on the socket");
    if (command == "descriptor") {
        std::printf("name %s\nuniq %s\ndescriptor %s\n", name.c_str(), uniq.c_str(), hex(descriptor).c_str());
        return 0;
    }
    if (command == "input") {
        for (long i = 0; i < number; ++i) {
            std::vector<uint8_t> report;
            if (!reader->readInput(report, timeoutMs))
                return program.failure("timed out waiting for a report");
            std::printf("input %s\n", hex(report).c_str());
            std::fflush(stdout);
        }
        return 0;
    }
    std::vector<uint8_t> data;
    int err = 0;
    if (!reader->getReport(platform::hid::ReportKind::Feature, static_cast<uint8_t>(number), data, err,
                           timeoutMs))
        return program.failure("timed out waiting for the feature report");
    if (err != 0) {
        std::printf("error %d\n", err);
        return 1;
    }
    std::printf("feature %s\n", hex(data).c_str());
    return 0;
}
