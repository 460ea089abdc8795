// BSDIFF40 patches come with packages: the input is a whole patch, applied to a fixed old file
// into a fresh output file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "installation/lib/patch_file.h"
#include "testing/scratch/ScratchRoot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static zelko::testing::ScratchRoot* root = [] {
        auto* r = new zelko::testing::ScratchRoot();
        std::string old(70000, '\0');
        for (size_t i = 0; i < old.size(); ++i) old[i] = char(i * 7 + (i >> 9));
        r->writeFile("/old", old);
        return r;
    }();
    static const std::string patch = (*root)("/patch"), out = (*root)("/out");
    {
        std::ofstream p(patch, std::ios::binary | std::ios::trunc);
        p.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    int fd = open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 0;
    (void)patch_file((*root)("/old").c_str(), patch.c_str(), fd);
    close(fd);
    return 0;
}
