// Signature-agnostic hashing of a large executable, and the full verification of a signed
// bundle. `--write-executable PATH [MiB]` writes the executable that the hashing benchmark
// reads (BENCH_EXECUTABLE), so that run.sh can time sha1sum on the same file.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "installation/lib/PVCodeSigningVerifier.h"
#include "installation/lib/PVSignatureAgnosticHasher.h"
#include "installation/lib/PVUtilities.h"
#include "platform/codesign/Signer.h"
#include "platform/codesign/ZUV.h"
#include "platform/plist/FileIO.h"
#include "testing/codesign/TestPKI.h"
#include "testing/macho/MachOBuilder.h"

namespace {

std::string bytes(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    for (size_t i = 0; i + 4 <= size; i += 4) {
        uint32_t v = rng();
        memcpy(&out[i], &v, 4);
    }
    return out;
}

std::string largeExecutable(size_t mib) {
    zelko::testing::SliceSpec spec;
    spec.code = bytes(mib << 20, 1);
    spec.signatureSize = 4096;
    return zelko::testing::buildSlice(spec);
}

void BM_SignatureAgnosticHash(benchmark::State& state) {
    const char* path = getenv("BENCH_EXECUTABLE");
    std::string own;
    if (!path) {
        char templ[] = "/tmp/bench-exe-XXXXXX";
        int fd = mkstemp(templ);
        if (fd < 0) {
            state.SkipWithError("mkstemp failed");
            return;
        }
        close(fd);
        own = templ;
        platform::plist::writeFileAtomically(own, largeExecutable(64));
        path = own.c_str();
    }
    struct stat st;
    stat(path, &st);
    for (auto _ : state) {
        PVSignatureAgnosticHasher hasher(PVFileURL(path, false), std::nullopt);
        if (!hasher.performHashWithError(nullptr)) {
            state.SkipWithError("hash failed");
            break;
        }
        benchmark::DoNotOptimize(hasher.hashes());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * st.st_size);
    if (!own.empty()) unlink(own.c_str());
}
BENCHMARK(BM_SignatureAgnosticHash)->Unit(benchmark::kMillisecond);

struct Bundle : PVVerifiableBundle {
    std::string path;
    platform::URL bundleURL() const override { return PVFileURL(path, true); }
    std::optional<std::string> identifier() const override { return std::string("com.example.bench"); }
    std::optional<platform::URL> executableURL() const override { return PVFileURL(path + "/Main", false); }
};

// A bundle with a 16 MiB executable and 200 resource files of 16 KiB, signed by the platform.
void BM_FullBundleVerification(benchmark::State& state) {
    zelko::testing::ScratchRoot root;
    zelko::testing::TestPKI pki(root);
    zelko::testing::SliceSpec spec;
    spec.code = bytes(16 << 20, 2);
    std::string path = pki.makeBundle("/Applications/Bench.app", "com.example.bench", spec);
    for (int i = 0; i < 200; ++i)
        root.writeFile("/Applications/Bench.app/Resources/r" + std::to_string(i), bytes(16384, uint32_t(i)));
    platform::codesign::SigningIdentity id = pki.platformIdentity();
    platform::codesign::SignOptions o;
    o.identifier = "com.example.bench";
    o.entitlements =
        platform::Value(platform::Value::Dictionary{{"application-identifier", "T.com.example.bench"}});
    std::string why;
    if (!platform::codesign::signBundle(path, o, &id, &why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    auto bundle = std::make_shared<Bundle>();
    bundle->path = path;
    for (auto _ : state) {
        PVCodeSigningVerifier verifier(bundle);
        verifier.setValidateResources(state.range(0) != 0);
        if (!verifier.performValidationWithError(nullptr)) {
            state.SkipWithError("validation failed");
            break;
        }
    }
}
BENCHMARK(BM_FullBundleVerification)->Arg(0)->Arg(1)->ArgName("resources")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && strcmp(argv[1], "--write-executable") == 0) {
        size_t mib = argc >= 4 ? size_t(atoi(argv[3])) : 256;
        return platform::plist::writeFileAtomically(argv[2], largeExecutable(mib)) ? 0 : 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
