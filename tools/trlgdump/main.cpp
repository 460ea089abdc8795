// trlgdump FILE...: prints every record of trlg packet-log files, one line each.

#include <cstdio>

#include "platform/cli/CommandLine.h"
#include "tools/trlgdump/TrlgReader.h"

int main(int argc, char** argv) {
    const platform::cli::Program program(
        "trlgdump",
        "usage: trlgdump FILE...\n"
        "  Prints every record of trlg packet-log files, one line each (\"== FILE\" before each file\n"
        "  when there are several); a damaged file is read up to the damage, which is reported.\n"
        "Exit status: 0 every file read whole, 1 a file unreadable or damaged, 2 bad usage.\n");
    platform::cli::Arguments args;
    if (auto end = program.parse(argc, argv, 1, {}, args, platform::cli::OptionPlace::Anywhere)) return *end;
    if (args.operands.empty()) return program.usageError("no FILE given");
    int rc = 0;
    for (const std::string& file : args.operands) {
        trlg::ReadResult r = trlg::readFile(file);
        if (args.operands.size() > 1) printf("== %s\n", file.c_str());
        for (const trlg::Record& rec : r.records) printf("%s\n", trlg::formatRecord(rec).c_str());
        if (!r.error.empty()) {
            fprintf(stderr, "%s: %s at offset %zu\n", file.c_str(), r.error.c_str(), r.errorOffset);
            rc = 1;
        }
    }
    return rc;
}
