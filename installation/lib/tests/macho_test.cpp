#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <vector>

#include "installation/lib/PVErrors.h"
#include "installation/lib/PVMachO.h"
#include "installation/lib/PVSignatureAgnosticHasher.h"
#include "installation/lib/PVUtilities.h"
#include "installation/lib/tests/TestLog.h"
#include "testing/macho/MachOBuilder.h"
#include "testing/scratch/FifoTrap.h"

namespace {

using namespace platform::macho;
using zelko::testing::buildFat;
using zelko::testing::buildSlice;
using zelko::testing::FatSlice;
using zelko::testing::SliceSpec;

void put32(std::string& s, size_t at, uint32_t v) {
    store32(reinterpret_cast<uint8_t*>(&s[at]), v);
}

// The digest computed the plain way: the slice with the four changed ranges cut out.
std::string expectedDigest(const std::string& slice) {
    auto f = zelko::testing::sliceFields(slice);
    std::vector<std::pair<size_t, size_t>> skip = {{f.linkeditVmSize, f.fieldWidth},
                                                   {f.linkeditFileSize, f.fieldWidth},
                                                   {f.sigDataSize, 4},
                                                   {f.dataoff, f.datasize}};
    std::string kept;
    size_t pos = 0;
    for (auto [start, len] : skip) {
        kept += slice.substr(pos, start - pos);
        pos = start + len;
    }
    kept += slice.substr(std::min(pos, slice.size()));
    unsigned char d[20];
    SHA1(reinterpret_cast<const unsigned char*>(kept.data()), kept.size(), d);
    return std::string(reinterpret_cast<char*>(d), 20);
}

class MachO : public ::testing::Test {
  protected:
    std::string write(const std::string& name, const std::string& bytes) {
        return root_.writeFile("/bin/" + name, bytes);
    }
    zelko::testing::ScratchRoot root_;
    TestLog log_{root_};
};

int countSlices(const std::string& path, bool* ok) {
    int n = 0;
    *ok = PVIterateMachOFileAtPath(path.c_str(), [&](const FatArch*, const uint8_t*) {
        ++n;
        return true;
    });
    return n;
}

TEST_F(MachO, WalksValidFiles) {
    SliceSpec s64, s32;
    s32.is64 = false;
    s32.cputype = kCpuTypeArm;
    s32.cpusubtype = kCpuSubtypeArmV7K;
    struct Case {
        const char* name;
        std::string bytes;
        int slices;
    } cases[] = {
        {"thin64", buildSlice(s64), 1},
        {"thin32", buildSlice(s32), 1},
        {"fat2", buildFat({{buildSlice(s64)}, {buildSlice(s32)}}), 2},
        {"unsigned", buildSlice([] {
             SliceSpec s;
             s.codeSignature = false;
             return s;
         }()),
         1},
    };
    for (auto& c : cases) {
        bool ok = false;
        EXPECT_EQ(countSlices(write(c.name, c.bytes), &ok), c.slices) << c.name;
        EXPECT_TRUE(ok) << c.name;
    }
}

TEST_F(MachO, RejectsMalformedFiles) {
    std::string thin = buildSlice(SliceSpec{});
    // A file whose header and commands end exactly at its end.
    std::string exact = thin.substr(0, 32 + load32(reinterpret_cast<const uint8_t*>(&thin[20])));
    std::string fewCmdBytes = thin;
    put32(fewCmdBytes, 20, 8);  // sizeofcmds below 8 x ncmds
    std::string fat1025(8 + 20 * 1025 + 64, '\0');
    storeBE32(reinterpret_cast<uint8_t*>(&fat1025[0]), kFatMagic);
    storeBE32(reinterpret_cast<uint8_t*>(&fat1025[4]), 1025);
    std::string fatBeyond = buildFat({{thin}});
    storeBE32(reinterpret_cast<uint8_t*>(&fatBeyond[16]), uint32_t(fatBeyond.size()));
    std::string fatTooShort(8 + 20 * 3, '\0');
    storeBE32(reinterpret_cast<uint8_t*>(&fatTooShort[0]), kFatMagic);
    storeBE32(reinterpret_cast<uint8_t*>(&fatTooShort[4]), 3);
    struct Case {
        const char* name;
        std::string bytes;
        const char* log;
    } cases[] = {
        {"eight", std::string(8, '\xfe'), "too small to contain a valid header"},
        {"magic", std::string(64, 'x'), "Unknown binary with magic"},
        {"exact", exact, "File is not large enough to contain commands"},
        {"cmdbytes", fewCmdBytes, "is greater than indicated size of commands"},
        {"fat1025", fat1025, "Number of fat archs 1025 exceeds the maximum 1024"},
        {"fatbeyond", fatBeyond, "specifies offset which is beyond the end of the file"},
        {"fatshort", fatTooShort, "File is not large enough to contain 3 fat arch headers"},
    };
    for (auto& c : cases) {
        bool ok = true;
        countSlices(write(c.name, c.bytes), &ok);
        EXPECT_FALSE(ok) << c.name;
    }
}

TEST_F(MachO, FatFileWithTheMaximumEntryCountIsWalked) {
    std::string thin = buildSlice(SliceSpec{});
    std::string fat(8 + 20 * 1024, '\0');
    storeBE32(reinterpret_cast<uint8_t*>(&fat[0]), kFatMagic);
    storeBE32(reinterpret_cast<uint8_t*>(&fat[4]), 1024);
    uint32_t at = uint32_t(fat.size());
    for (int i = 0; i < 1024; ++i) {
        uint8_t* e = reinterpret_cast<uint8_t*>(&fat[8 + 20 * i]);
        storeBE32(e, uint32_t(kCpuTypeX86_64));
        storeBE32(e + 4, 3);
        storeBE32(e + 8, at);
        storeBE32(e + 12, uint32_t(thin.size()));
    }
    fat += thin;
    bool ok = false;
    EXPECT_EQ(countSlices(write("fat1024", fat), &ok), 1024);
    EXPECT_TRUE(ok);
}

TEST_F(MachO, MaxLinkedSDKVersionOfFatFile) {
    SliceSpec a, b;
    a.sdkVersion = 0x00040000;
    b.cputype = kCpuTypeArm64;
    b.cpusubtype = 0;
    b.sdkVersion = 0x00040200;
    EXPECT_EQ(
        PVMaxLinkedSDKVersionOfMachOFile(write("sdk", buildFat({{buildSlice(a)}, {buildSlice(b)}})).c_str()),
        0x00040200u);
    EXPECT_EQ(PVMaxLinkedSDKVersionOfMachOFile(write("nosdk", buildSlice(SliceSpec{})).c_str()), 0u);
    EXPECT_EQ(PVMaxLinkedSDKVersionOfMachOFile(root_("/bin/missing").c_str()), 0u);
}

struct HashResult {
    bool ok;
    platform::Error error;
    std::map<uint64_t, std::string> hashes;
    bool hasSection;
};

HashResult hash(const std::string& path, std::optional<std::string> section = std::nullopt) {
    PVSignatureAgnosticHasher h(PVFileURL(path, false), section);
    HashResult r;
    r.ok = h.performHashWithError(&r.error);
    r.hashes = h.hashes();
    r.hasSection = h.hasNamedSection();
    EXPECT_EQ(h.fd(), -1);
    return r;
}

TEST_F(MachO, DigestLeavesOutWhatTheSignatureChanges) {
    SliceSpec a;
    SliceSpec b = a;
    b.signatureSize = 200;
    b.signatureFill = 0x3C;
    std::string sa = buildSlice(a), sb = buildSlice(b);
    // The builder's __LINKEDIT sizes follow the signature size, so both differ.
    ASSERT_NE(sa, sb);
    auto ra = hash(write("a", sa)), rb = hash(write("b", sb));
    ASSERT_TRUE(ra.ok) << ra.error.description();
    ASSERT_TRUE(rb.ok);
    uint64_t key = PVSignatureAgnosticHasher::packedNumberForCPUType(kCpuTypeX86_64, 3);
    ASSERT_EQ(ra.hashes.size(), 1u);
    EXPECT_EQ(ra.hashes.at(key), expectedDigest(sa));
    EXPECT_EQ(ra.hashes, rb.hashes);

    SliceSpec c = a;
    c.code = "other code bytes here!!";
    EXPECT_NE(hash(write("c", buildSlice(c))).hashes.at(key), ra.hashes.at(key));
}

TEST_F(MachO, FatDigestsPerSliceAndSectionSearch) {
    SliceSpec x, arm;
    x.dataSections = {"__tockit", "__data"};
    arm.is64 = false;
    arm.cputype = kCpuTypeArm;
    arm.cpusubtype = kCpuSubtypeArmV7K;
    arm.dataSections = {"__data"};
    std::string sx = buildSlice(x), sa = buildSlice(arm);
    auto r = hash(write("fat", buildFat({{sx}, {sa, 12}})), std::string("__tockit"));
    ASSERT_TRUE(r.ok) << r.error.description();
    EXPECT_EQ(r.hashes.at(PVSignatureAgnosticHasher::packedNumberForCPUType(kCpuTypeX86_64, 3)),
              expectedDigest(sx));
    EXPECT_EQ(r.hashes.at(PVSignatureAgnosticHasher::packedNumberForCPUType(kCpuTypeArm, kCpuSubtypeArmV7K)),
              expectedDigest(sa));
    EXPECT_FALSE(r.hasSection);
    arm.dataSections = {"__tockit"};
    EXPECT_TRUE(hash(write("fat2", buildFat({{sx}, {buildSlice(arm)}})), std::string("__tockit")).hasSection);

    int32_t t, s;
    PVSignatureAgnosticHasher::unpackPackedCpuTypeAndSubType(
        PVSignatureAgnosticHasher::packedNumberForCPUType(-1, 12), &t, &s);
    EXPECT_EQ(t, -1);
    EXPECT_EQ(s, 12);
}

TEST_F(MachO, FatWithoutSlicesHashesToNothing) {
    std::string fat(32, '\0');
    storeBE32(reinterpret_cast<uint8_t*>(&fat[0]), kFatMagic);
    auto r = hash(write("empty", fat));
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.hashes.empty());
    EXPECT_TRUE(r.hasSection);
}

TEST_F(MachO, SignatureEndingAtTheSliceEndNeedsNoTrailingRead) {
    std::string s = buildSlice(SliceSpec{});
    auto f = zelko::testing::sliceFields(s);
    ASSERT_EQ(f.dataoff + f.datasize, s.size());
    EXPECT_TRUE(hash(write("end", s)).ok);
}

TEST_F(MachO, HasherRejectsMalformedSlices) {
    SliceSpec base;
    std::string good = buildSlice(base);
    auto f = zelko::testing::sliceFields(good);
    auto with = [&](auto change) {
        std::string s = good;
        change(s);
        return s;
    };
    const uint32_t cmdsEnd = 32 + load32(reinterpret_cast<const uint8_t*>(&good[20]));
    SliceSpec dylib = base;
    dylib.filetype = kFileTypeDylib;
    SliceSpec noLinkedit = base;
    noLinkedit.linkedit = false;
    SliceSpec unsignedSpec = base;
    unsignedSpec.codeSignature = false;
    SliceSpec sigFirst = base;
    sigFirst.signatureBeforeLinkedit = true;
    std::string swapped = good;
    put32(swapped, 0, kCigam64);
    put32(swapped, 16, swap32(load32(reinterpret_cast<const uint8_t*>(&good[16]))));
    put32(swapped, 20, swap32(load32(reinterpret_cast<const uint8_t*>(&good[20]))));
    std::string padded = good + std::string(8192, '\0');
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
    } cases[] = {
        {"beyond", with([&](std::string& s) { put32(s, f.sigDataSize, f.datasize + 1); }), "Hashed more ("},
        {"dylib", buildSlice(dylib), "Mach header specified unknown filetype 6"},
        {"nolinkedit", buildSlice(noLinkedit), "Failed to find __LINKEDIT segment in"},
        {"unsigned", buildSlice(unsignedSpec), "Failed to find LC_CODE_SIGNATURE load command in"},
        {"sigfirst", buildSlice(sigFirst),
         "__LINKEDIT segment found after LC_CODE_SIGNATURE load command in"},
        // The signature data may not start inside the header or the load commands.
        {"dataoff", with([&](std::string& s) { put32(s, f.sigDataOff, cmdsEnd - 4); }),
         "LC_CODE_SIGNATURE command's data offset is less than the size of the mach header in"},
        {"sigcmdsize", with([&](std::string& s) { put32(s, f.sigDataOff - 4, 24); }), "exceeds bounds"},
        {"swapped", swapped, "non-native-endian slice"},
        {"bigcmds",
         [&] {
             std::string s = padded;
             put32(s, 20, 4100);
             return s;
         }(),
         "Invalid mach_header.sizeofcmds"},
        // A __LINKEDIT command too short to hold the fields it names.
        {"linkeditsize", with([&](std::string& s) { put32(s, f.linkeditVmSize - 32 + 4, 40); }),
         "exceeds bounds"},
    };
    for (auto& c : cases) {
        auto r = hash(write(c.name, c.bytes));
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.error.domain(), PVInstallerErrorDomain) << c.name;
        EXPECT_EQ(r.error.code(), 73) << c.name;
        EXPECT_NE(r.error.localizedDescription().find(c.message), std::string::npos)
            << c.name << ": " << r.error.localizedDescription();
    }
}

TEST_F(MachO, HasherRejectsDuplicateSlicesAndMismatchedFatEntries) {
    std::string s = buildSlice(SliceSpec{});
    auto r = hash(write("dup", buildFat({{s}, {s}})));
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.localizedDescription().find("Already have an entry in hashes dictionary for key"),
              std::string::npos);

    std::string fat = buildFat({{s}});
    storeBE32(reinterpret_cast<uint8_t*>(&fat[8]), uint32_t(kCpuTypeArm64));
    r = hash(write("mismatch", fat));
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.localizedDescription().find("Mismatched cputype between fat_arch and mach_header"),
              std::string::npos);

    r = hash(root_("/bin/missing"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.code(), 73);
    ASSERT_NE(r.error.underlyingError(), nullptr);
    EXPECT_EQ(r.error.underlyingError()->domain(), platform::Error::kPOSIXDomain);
    EXPECT_EQ(r.error.underlyingError()->code(), ENOENT);
}

TEST_F(MachO, ArchitectureCheck) {
    SliceSpec host, other;
#if defined(__x86_64__)
    host.cputype = kCpuTypeX86_64;
    other.cputype = kCpuTypeArm64;
#else
    host.cputype = kCpuTypeArm64;
    other.cputype = kCpuTypeX86_64;
#endif
    SliceSpec other32 = other;
    other32.is64 = false;
    other32.cputype = kCpuTypeArm;
    std::string fat1025(8 + 20 * 1025, '\0');
    storeBE32(reinterpret_cast<uint8_t*>(&fat1025[0]), kFatMagic);
    storeBE32(reinterpret_cast<uint8_t*>(&fat1025[4]), 1025);
    struct Case {
        const char* name;
        std::string bytes;
        bool matches;
        long code;
        const char* message;
    } cases[] = {
        {"host", buildSlice(host), true, 0, ""},
        {"fathost", buildFat({{buildSlice(other)}, {buildSlice(host)}}), true, 0, ""},
        {"other", buildSlice(other), false, 15, "Failed to find matching arch for 64-bit Mach-O input file"},
        {"other32", buildSlice(other32), false, 15,
         "Failed to find matching arch for 32-bit Mach-O input file"},
        {"fatother", buildFat({{buildSlice(other)}}), false, 15,
         "Failed to find matching arch for FAT input file"},
        {"text", "#!/bin/sh\necho hi\n", false, 15, "Unknown binary format for input file"},
        {"fat1025", fat1025, false, 4, "Number of fat archs 1025 exceeds the maximum 1024"},
    };
    for (auto& c : cases) {
        platform::Error e;
        EXPECT_EQ(PVMachOFileMatchesMyArchitecture(write(c.name, c.bytes).c_str(), &e), c.matches) << c.name;
        if (c.matches) continue;
        EXPECT_EQ(e.code(), c.code) << c.name;
        EXPECT_NE(e.localizedDescription().find(c.message), std::string::npos)
            << c.name << ": " << e.localizedDescription();
        if (c.code == 15) {
            EXPECT_EQ(*e.userInfo().at("LegacyErrorString").asString(), "IncorrectArchitecture");
        }
    }
    platform::Error e;
    EXPECT_FALSE(PVMachOFileMatchesMyArchitecture(nullptr, &e));
    EXPECT_EQ(e.code(), 4);
    EXPECT_FALSE(PVMachOFileMatchesMyArchitecture(root_("/bin/none").c_str(), &e));
    EXPECT_EQ(e.code(), 4);
    ASSERT_NE(e.underlyingError(), nullptr);
    EXPECT_EQ(e.underlyingError()->code(), ENOENT);
}

// A FIFO where an executable is expected: every reader fails at once and names the path.
TEST_F(MachO, FifoInPlaceOfAnExecutableFailsEveryReaderWithoutWaiting) {
    write("placeholder", "");  // the directory
    std::string path = root_("/bin/fifo");
    zelko::testing::FifoTrap trap(path);
    bool ok = true;
    EXPECT_EQ(countSlices(path, &ok), 0);
    EXPECT_FALSE(ok);
    platform::Error e;
    EXPECT_FALSE(PVMachOFileMatchesMyArchitecture(path.c_str(), &e));
    EXPECT_EQ(e.code(), 4);
    EXPECT_NE(e.localizedDescription().find(path + ": not a regular file"), std::string::npos)
        << e.localizedDescription();
    HashResult r = hash(path);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.code(), 73);
    EXPECT_NE(r.error.localizedDescription().find(path + " : not a regular file"), std::string::npos)
        << r.error.localizedDescription();
    EXPECT_FALSE(PVCreateSHA256Digest(PVFileURL(path, false)));
    EXPECT_FALSE(log_.grep("failed to open " + path + " : not a regular file").empty());
    EXPECT_FALSE(trap.sprung());
}

// Damaged headers and commands: every reader answers, none reads outside what it was given
// (the sanitizer build checks the latter).
TEST_F(MachO, DamagedHeadersNeverCrashTheReaders) {
    SliceSpec thin;
    thin.dataSections = {"__tockit"};
    SliceSpec arm = thin;
    arm.is64 = false;
    arm.cputype = kCpuTypeArm;
    arm.cpusubtype = kCpuSubtypeArmV7K;
    const std::string originals[] = {buildSlice(thin), buildFat({{buildSlice(thin)}, {buildSlice(arm)}})};
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    int accepted = 0;
    for (int round = 0; round < 400; ++round) {
        std::string bytes = originals[round % 2];
        int flips = 1 + int(next() % 4);
        for (int i = 0; i < flips; ++i) {
            size_t at = next() % std::min<size_t>(bytes.size(), 400);
            bytes[at] = char(next() >> 8);
        }
        std::string path = write("damaged", bytes);
        bool walked =
            PVIterateMachOFileAtPath(path.c_str(), [](const FatArch*, const uint8_t*) { return true; });
        (void)walked;
        PVMaxLinkedSDKVersionOfMachOFile(path.c_str());
        platform::Error e;
        PVMachOFileMatchesMyArchitecture(path.c_str(), &e);
        PVSignatureAgnosticHasher h(PVFileURL(path, false), std::string("__tockit"));
        if (h.performHashWithError(&e))
            ++accepted;
        else
            EXPECT_EQ(e.code(), 73);
    }
    EXPECT_GT(accepted, 0) << "some damage falls in bytes the digest does not depend on the layout of";
}

}  // namespace
