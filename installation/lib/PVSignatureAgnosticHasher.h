#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/objects/Error.h"
#include "platform/objects/URL.h"

// One SHA-1 digest per slice of an executable, leaving out everything that a code signature adds
// or changes, so that an executable can be compared with a trusted one whatever it is signed with.
class PVSignatureAgnosticHasher {
  public:
    PVSignatureAgnosticHasher(platform::URL url, std::optional<std::string> sectionName);
    ~PVSignatureAgnosticHasher();
    PVSignatureAgnosticHasher(const PVSignatureAgnosticHasher&) = delete;
    PVSignatureAgnosticHasher& operator=(const PVSignatureAgnosticHasher&) = delete;

    static uint64_t packedNumberForCPUType(int32_t cputype, int32_t subtype);
    static void unpackPackedCpuTypeAndSubType(uint64_t packed, int32_t* cputype, int32_t* subtype);

    bool performHashWithError(platform::Error* error);

    const platform::URL& url() const { return url_; }
    const std::optional<std::string>& sectionName() const { return sectionName_; }
    int fd() const { return fd_; }
    // Packed CPU number -> 20-byte digest.
    const std::map<uint64_t, std::string>& hashes() const { return hashes_; }
    unsigned countOfSlicesWithNamedSection() const { return countOfSlicesWithNamedSection_; }
    bool hasNamedSection() const { return hasNamedSection_; }

    // Hashes one slice of the open file; the digest, or nothing with the error.
    std::optional<std::string> _hashSliceAtOffset(uint64_t offset, uint64_t size,
                                                  const uint8_t* machHeaderAndCommands,
                                                  uint64_t* dictionaryKey, platform::Error* error);

  private:
    platform::URL url_;
    std::optional<std::string> sectionName_;
    std::string path_;
    int fd_ = -1;
    std::map<uint64_t, std::string> hashes_;
    unsigned countOfSlicesWithNamedSection_ = 0;
    bool hasNamedSection_ = false;
};
