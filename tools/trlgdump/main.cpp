// trlgdump FILE...: prints every record of trlg packet-log files, one line each.

#include <cstdio>

#include "tools/trlgdump/TrlgReader.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: trlgdump FILE...\n");
        return 2;
    }
    int rc = 0;
    for (int i = 1; i < argc; ++i) {
        trlg::ReadResult r = trlg::readFile(argv[i]);
        if (argc > 2) printf("== %s\n", argv[i]);
        for (const trlg::Record& rec : r.records) printf("%s\n", trlg::formatRecord(rec).c_str());
        if (!r.error.empty()) {
            fprintf(stderr, "%s: %s at offset %zu\n", argv[i], r.error.c_str(), r.errorOffset);
            rc = 1;
        }
    }
    return rc;
}
