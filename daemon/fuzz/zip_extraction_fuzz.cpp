// ZIP packages come from clients: the input is a whole archive, extracted below a fresh
// directory of a scratch root, which must hold nothing afterwards when extraction fails and
// nothing outside it in any case.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "daemon/PVQIVWrapper.h"
#include "testing/scratch/ScratchRoot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static zelko::testing::ScratchRoot* root = new zelko::testing::ScratchRoot();
    static const std::string archive = (*root)("/in.zip");
    static const std::string destination = (*root)("/stage/extracted");
    std::filesystem::create_directories((*root)("/stage"));
    {
        std::ofstream out(archive, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    platform::Error error;
    bool ok = PVQIVWrapper::extractZipArchiveAtURL(platform::URL::fileURL(archive),
                                                   platform::URL::fileURL(destination, true), &error);
    std::error_code ec;
    if (!ok && std::filesystem::exists(std::filesystem::symlink_status(destination))) std::abort();
    for (auto& e : std::filesystem::directory_iterator((*root)("/"), ec))
        if (e.path().filename() != "in.zip" && e.path().filename() != "stage" &&
            e.path().filename() != "var" && e.path().filename() != "Library")
            std::abort();
    // Directories without write permission must not keep the next input from starting fresh.
    std::system(("chmod -R u+rwx '" + destination + "' 2>/dev/null; rm -rf '" + destination + "'").c_str());
    return 0;
}
