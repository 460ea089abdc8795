#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The code-signature format of this system.
//
// A signed executable carries, in the data of each slice's code-signature load command, a
// signature blob:
//
//   "ZCS1" | u32 total length | u32 field count | fields
//   field: u32 tag | u32 length | bytes          (all little-endian)
//
// with the fields, in this order: code hash (SHA-256 of the slice from its first byte up to
// the signature data), signing identifier, team, entitlements (an XML property list),
// resource-seal hash (SHA-256 of the bundle's "_CodeSignature/CodeResources"), the signing
// certificate and its intermediates (DER, leaf first), and last the signature made by the
// leaf's key over the magic and every field before it. An ad-hoc signature has neither
// certificates nor signature. The signature data must end the slice; bytes of the reserved
// area behind the blob are zero.
//
// Provisioning profiles and detached resource signatures use the same envelope with the
// magics "ZPP1" and "ZDS1".
namespace platform::codesign {

enum class Tag : uint32_t {
    CodeHash = 1,
    Identifier = 2,
    Team = 3,
    Entitlements = 4,
    ResourceSealHash = 5,
    Certificate = 6,
    Signature = 7,
    ResourceListing = 8,
    Payload = 9,
};

constexpr uint32_t kSignatureMagic = 0x3153435A;  // "ZCS1"
constexpr uint32_t kProfileMagic = 0x3150505A;    // "ZPP1"
constexpr uint32_t kDetachedMagic = 0x3153445A;   // "ZDS1"
constexpr size_t kMaxEnvelopeSize = 4u << 20;
constexpr uint32_t kMaxFields = 64;

struct Field {
    Tag tag;
    std::string bytes;
};

struct Envelope {
    uint32_t magic = kSignatureMagic;
    std::vector<Field> fields;

    const std::string* find(Tag tag) const;
    std::vector<const std::string*> findAll(Tag tag) const;
    void add(Tag tag, std::string bytes) { fields.push_back({tag, std::move(bytes)}); }

    std::string encode() const;
    // What the signature covers: the magic and every field before the signature field.
    std::string signedPortion() const;
    // Nothing for anything malformed: a bad magic, lengths outside the bytes, too many fields,
    // a signature field that is not last, or trailing bytes other than zero padding.
    static std::optional<Envelope> decode(std::string_view bytes, uint32_t magic);
};

// The signature of one slice of an executable.
struct SliceSignature {
    int32_t cputype = 0;
    int32_t cpusubtype = 0;
    uint64_t offset = 0;  // of the slice in the file
    uint64_t size = 0;
    bool hasSignatureCommand = false;
    uint32_t dataoff = 0;  // relative to the slice
    uint32_t datasize = 0;
    std::string codeHash;  // SHA-256 of [0, dataoff) of the slice, or of the whole slice when unsigned
    std::string blob;      // the signature data
};

enum class MachOReadError { None, Io, Malformed };

// Reads the slices of a thin or fat executable with every offset and size bounded by the file
// and its commands. Nothing when the file is not a well-formed executable (with the reason).
std::optional<std::vector<SliceSignature>> readSliceSignatures(int fd, MachOReadError* why = nullptr);

// Rewrites one slice so that it carries `datasize` bytes of signature space at its end and
// returns the new slice bytes with the space zeroed; `dataoff` receives where it starts.
// Adds the code-signature command when there is room behind the load commands. Nothing when
// the slice cannot take a signature (no __LINKEDIT segment at the end, no room for the
// command, a byte-swapped or malformed header).
std::optional<std::string> prepareSliceForSignature(std::string_view slice, uint32_t datasize,
                                                    uint32_t* dataoff, std::string* why);

// Splits a thin or fat file into slices (with their alignment, log2) and joins them again.
struct RawSlice {
    std::string bytes;
    uint32_t align = 12;
};
std::optional<std::vector<RawSlice>> splitSlices(std::string_view file, bool* isFat);
std::string joinSlices(const std::vector<RawSlice>& slices, bool fat);

}  // namespace platform::codesign
