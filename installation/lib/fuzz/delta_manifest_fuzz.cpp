// Delta manifests come with packages: the input is a whole manifest, walked against a small
// installed bundle into a fresh destination (which holds one supplied file and one patch).
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "installation/lib/delta_update.h"
#include "testing/scratch/ScratchRoot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static zelko::testing::ScratchRoot* root = [] {
        auto* r = new zelko::testing::ScratchRoot();
        r->writeFile("/src/A.app/Info.plist", "plist");
        r->writeFile("/src/A.app/a/z", "z");
        r->writeFile("/src/A.app/a.txt", "t");
        r->writeFile("/src/A.app/bin", std::string(4096, 'b'), 0755);
        std::filesystem::create_symlink("a.txt", (*r)("/src/A.app/link"));
        return r;
    }();
    std::filesystem::remove_all((*root)("/dst"));
    root->writeFile("/dst/A.app/a.txt", "new");
    root->writeFile("/dst/A.app/bin", "BSDIFF40");
    std::string manifest = (*root)("/manifest");
    {
        std::ofstream out(manifest, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    static const platform::Value devices(platform::Value::Array{platform::Value("Watch4")});
    (void)hardlink_copy_hierarchy((*root)("/src/A.app").c_str(), (*root)("/dst/A.app").c_str(), manifest.c_str(),
                                  "1.0", "1", std::string(64, 'c').c_str(), &devices, nullptr);
    return 0;
}
