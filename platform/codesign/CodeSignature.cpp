/*
 * Reads and lays out code signatures in Mach-O files, thin or fat, and converts the tagged-field
 * envelope a signature is stored in. For signing, splitSlices cuts a file into slices,
 * prepareSliceForSignature reserves a zeroed area at the end of a slice and updates its commands,
 * and joinSlices rebuilds the file. For reading, readSliceSignatures returns the raw signature
 * bytes and the hash of everything before them, and Envelope::decode parses such bytes. The hash
 * covers the load commands too, so the size of the signature must be settled before hashing. Both
 * directions rely on parseHeader for bounds checks.
 */
#include "platform/codesign/CodeSignature.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/macho/MachOLayout.h"

namespace platform::codesign {

using namespace platform::macho;

namespace {

// Limits the buffer allocated for a slice's header and commands, whose size is taken from the file
// itself.
constexpr uint64_t kMaxCommandArea = 1u << 20;

void append32(std::string& out, uint32_t v) {
    char b[4];
    store32(reinterpret_cast<uint8_t*>(b), v);
    out.append(b, 4);
}
// The get and put helpers do no bounds check: the caller must already know that the 4 or 8 bytes
// at this offset exist.
uint32_t get32(std::string_view s, size_t at) {
    return load32(reinterpret_cast<const uint8_t*>(s.data() + at));
}
void put32(std::string& s, size_t at, uint32_t v) {
    store32(reinterpret_cast<uint8_t*>(&s[at]), v);
}
void put64(std::string& s, size_t at, uint64_t v) {
    store64(reinterpret_cast<uint8_t*>(&s[at]), v);
}
uint64_t get64(std::string_view s, size_t at) {
    return load64(reinterpret_cast<const uint8_t*>(s.data() + at));
}

// Writes the first count fields as tag, length and bytes without padding, so a field of 5 bytes
// takes 13. The count lets signedPortion stop before the signature.
std::string encodeFields(const std::vector<Field>& fields, size_t count) {
    std::string out;
    for (size_t i = 0; i < count && i < fields.size(); ++i) {
        append32(out, uint32_t(fields[i].tag));
        append32(out, uint32_t(fields[i].bytes.size()));
        out += fields[i].bytes;
    }
    return out;
}

// Reads exactly size bytes or fails, without moving the file offset.
bool preadAll(int fd, void* buf, size_t size, uint64_t offset) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, static_cast<char*>(buf) + done, size - done, off_t(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // End of file sets no errno, so a file shorter than expected is reported as EIO.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

// The parsed commands of one native-endian slice header, with every field checked against
// the command that holds it.
struct ParsedHeader {
    bool is64 = false;
    size_t headerSize = 0;
    uint32_t ncmds = 0, sizeofcmds = 0;
    std::optional<size_t> sigCommand;  // offset of the code-signature command
    std::optional<size_t> linkedit;    // offset of the __LINKEDIT segment command
    uint64_t linkeditFileOff = 0, linkeditFileSize = 0;
    uint64_t maxSegmentEnd = 0;          // the end of the furthest segment data other than __LINKEDIT
    // The maximum stands for "none found", which lets std::min take the first real offset without
    // a special case.
    uint64_t firstContent = UINT64_MAX;  // the first file offset holding segment or section data
};

// h must start at the slice's first byte and hold its whole command area; it may hold more.
// sliceSize is the full length of the slice, against which segment ranges are checked. After a
// false return, out may be partly filled.
bool parseHeader(std::string_view h, uint64_t sliceSize, ParsedHeader* out) {
    if (h.size() < kHeaderSize32) return false;
    uint32_t magic = get32(h, 0);
    if (magic == kMagic32)
        out->headerSize = kHeaderSize32;
    else if (magic == kMagic64)
        out->headerSize = kHeaderSize64, out->is64 = true;
    else
        return false;
    if (h.size() < out->headerSize) return false;
    out->ncmds = get32(h, 16);
    out->sizeofcmds = get32(h, 20);
    const uint64_t end = out->headerSize + uint64_t(out->sizeofcmds);
    // The sums and products are done in 64 bits, so large 32-bit counts cannot wrap around and
    // pass. Too many commands for the declared area are refused before the loop starts.
    if (uint64_t(out->ncmds) * kLoadCommandPrefixSize > out->sizeofcmds || end > h.size() || end > sliceSize)
        return false;
    uint64_t at = out->headerSize;
    for (uint32_t i = 0; i < out->ncmds; ++i) {
        if (at + kLoadCommandPrefixSize > end) return false;
        uint32_t cmd = get32(h, at), cmdsize = get32(h, at + 4);
        // The minimum size also guarantees progress: a cmdsize of 0 would otherwise keep the loop
        // on the same command.
        if (cmdsize < kLoadCommandPrefixSize || at + cmdsize > end) return false;
        if (cmd == kLoadCommandCodeSignature) {
            // The exact size lets callers read the data offset and size fields without another
            // check, and a second signature command would make it unclear which one counts.
            if (cmdsize != kCodeSignatureCommandSize || out->sigCommand) return false;
            out->sigCommand = at;
        } else if (cmd == kLoadCommandSegment || cmd == kLoadCommandSegment64) {
            const bool s64 = cmd == kLoadCommandSegment64;
            const size_t fixed = s64 ? kSegment64FixedSize : kSegment32FixedSize;
            const size_t sect = s64 ? kSection64Size : kSection32Size;
            if (cmdsize < fixed) return false;
            uint32_t nsects = get32(h, at + (s64 ? kSegment64NSectsOffset : kSegment32NSectsOffset));
            // The section table must fit in the command, which keeps the section reads below
            // inside h.
            if (uint64_t(cmdsize) < fixed + uint64_t(sect) * nsects) return false;
            uint64_t fileoff =
                s64 ? get64(h, at + kSegment64FileOffOffset) : get32(h, at + kSegment32FileOffOffset);
            uint64_t filesize =
                s64 ? get64(h, at + kSegment64FileSizeOffset) : get32(h, at + kSegment32FileSizeOffset);
            // Subtracting avoids a wrapped sum: fileoff 0x1000 with filesize 2^64-1 would add up
            // to 0xFFF and look valid.
            if (fileoff > sliceSize || filesize > sliceSize - fileoff) return false;
            if (h.compare(at + kSegmentNameOffset, 10, "__LINKEDIT") == 0) {
                if (out->linkedit) return false;
                out->linkedit = at;
                out->linkeditFileOff = fileoff;
                out->linkeditFileSize = filesize;
            } else {
                out->maxSegmentEnd = std::max(out->maxSegmentEnd, fileoff + filesize);
            }
            // A segment starting at offset 0 contains the header itself, so its start says nothing
            // about where the free space after the commands ends. Its sections, looked at next,
            // do.
            if (filesize > 0 && fileoff > 0) out->firstContent = std::min(out->firstContent, fileoff);
            for (uint32_t s = 0; s < nsects; ++s) {
                size_t so = at + fixed + size_t(s) * sect;
                uint32_t offset = get32(h, so + (s64 ? 48 : 40));
                // Sections without data in the file, such as zero-filled ones, may have offset 0
                // and must not pull the limit down.
                if (offset > 0) out->firstContent = std::min<uint64_t>(out->firstContent, offset);
            }
        }
        at += cmdsize;
    }
    return true;
}

// a must be a power of two. Aligning 1001 to 16 gives 1016 & ~15 = 1008; an aligned value stays as
// it is.
uint64_t alignUp(uint64_t v, uint64_t a) {
    return (v + a - 1) & ~(a - 1);
}

}  // namespace

// Returns the first match. The pointer refers into fields, so it is valid only while the envelope
// lives and its fields are not changed.
const std::string* Envelope::find(Tag tag) const {
    for (const Field& f : fields)
        if (f.tag == tag) return &f.bytes;
    return nullptr;
}

std::vector<const std::string*> Envelope::findAll(Tag tag) const {
    std::vector<const std::string*> out;
    for (const Field& f : fields)
        if (f.tag == tag) out.push_back(&f.bytes);
    return out;
}

// The length counts the 12 bytes of magic, length and count as well: a single field of 5 bytes
// gives 12 + 13 = 25.
std::string Envelope::encode() const {
    std::string body = encodeFields(fields, fields.size());
    std::string out;
    append32(out, magic);
    append32(out, uint32_t(12 + body.size()));
    append32(out, uint32_t(fields.size()));
    return out + body;
}

// Leaves out the total length and the field count, because both change when the signature field is
// appended. The result is therefore the same before and after signing. Without a signature field,
// all fields are included.
std::string Envelope::signedPortion() const {
    size_t n = 0;
    while (n < fields.size() && fields[n].tag != Tag::Signature) ++n;
    std::string out;
    append32(out, magic);
    return out + encodeFields(fields, n);
}

std::optional<Envelope> Envelope::decode(std::string_view bytes, uint32_t magic) {
    if (bytes.size() < 12 || get32(bytes, 0) != magic) return std::nullopt;
    uint32_t total = get32(bytes, 4), count = get32(bytes, 8);
    if (total < 12 || total > bytes.size() || total > kMaxEnvelopeSize || count > kMaxFields)
        return std::nullopt;
    Envelope e;
    e.magic = magic;
    size_t at = 12;
    for (uint32_t i = 0; i < count; ++i) {
        // at never exceeds total here, so the unsigned subtraction cannot wrap. The same holds for
        // the length check below.
        if (total - at < 8) return std::nullopt;
        uint32_t tag = get32(bytes, at), length = get32(bytes, at + 4);
        at += 8;
        if (length > total - at) return std::nullopt;
        // Refusing any field after a signature also rules out a second signature, and means
        // signedPortion covers every other field of a decoded envelope.
        if (!e.fields.empty() && e.fields.back().tag == Tag::Signature)
            return std::nullopt;  // signature is last
        e.fields.push_back({Tag(tag), std::string(bytes.substr(at, length))});
        at += length;
    }
    if (at != total) return std::nullopt;
    // The area reserved in a slice may be larger than the envelope, so zero padding is accepted.
    // With total 25 in a 4096-byte area, bytes 25 to 4095 must all be zero.
    for (size_t i = total; i < bytes.size(); ++i)
        if (bytes[i] != '\0') return std::nullopt;
    return e;
}

// Returns one entry per slice, in the order of the fat table, or nothing if any slice fails. The
// descriptor stays open and its offset is not moved.
std::optional<std::vector<SliceSignature>> readSliceSignatures(int fd, MachOReadError* why) {
    auto fail = [&](MachOReadError e) -> std::optional<std::vector<SliceSignature>> {
        if (why) *why = e;
        return std::nullopt;
    };
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(MachOReadError::Io);
    const uint64_t fileSize = uint64_t(st.st_size);
    if (fileSize < kHeaderSize32) return fail(MachOReadError::Malformed);
    uint8_t head[8];
    if (!preadAll(fd, head, sizeof head, 0)) return fail(MachOReadError::Io);
    std::vector<std::pair<uint64_t, uint64_t>> ranges;  // offset, size
    std::vector<std::pair<int32_t, int32_t>> fatTypes;  // CPU type and subtype of each fat entry
    // Fat headers are big-endian, so the magic appears byte-swapped in a native load and the other
    // fields go through loadBE32.
    if (load32(head) == kFatCigam) {
        uint32_t n = loadBE32(head + 4);
        if (n == 0 || n > 1024 || fileSize < kFatHeaderSize + uint64_t(kFatArchSize) * n)
            return fail(MachOReadError::Malformed);
        std::string raw(size_t(kFatArchSize) * n, '\0');
        if (!preadAll(fd, raw.data(), raw.size(), kFatHeaderSize)) return fail(MachOReadError::Io);
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t* e = reinterpret_cast<const uint8_t*>(raw.data()) + size_t(i) * kFatArchSize;
            uint64_t off = loadBE32(e + 8), size = loadBE32(e + 12);
            if (off < kFatHeaderSize + raw.size() || off > fileSize || size > fileSize - off)
                return fail(MachOReadError::Malformed);
            ranges.emplace_back(off, size);
            fatTypes.emplace_back(int32_t(loadBE32(e)), int32_t(loadBE32(e + 4)));
        }
        // Every byte of a fat file belongs to its header or to exactly one slice, or is zero
        // padding, so that nothing in it escapes the slices' signatures.
        std::vector<std::pair<uint64_t, uint64_t>> sorted = ranges;
        // Only the copy is sorted: ranges must keep the table order, since fatTypes is matched to
        // it by index.
        std::sort(sorted.begin(), sorted.end());
        // With two entries the header and table end at 48. A slice at 4096 of 10000 bytes moves
        // covered to 14096, and if the next starts at 16384, bytes 14096 to 16383 must be zero.
        uint64_t covered = kFatHeaderSize + raw.size();
        auto zeroed = [&](uint64_t from, uint64_t to) {
            char buf[4096];
            for (uint64_t at = from; at < to;) {
                size_t want = size_t(std::min<uint64_t>(sizeof buf, to - at));
                if (!preadAll(fd, buf, want, at)) return false;
                for (size_t i = 0; i < want; ++i)
                    if (buf[i] != '\0') return false;
                at += want;
            }
            return true;
        };
        for (auto [off, size] : sorted) {
            if (off < covered) return fail(MachOReadError::Malformed);  // overlapping slices
            if (!zeroed(covered, off)) return fail(MachOReadError::Malformed);
            covered = off + size;
        }
        if (!zeroed(covered, fileSize)) return fail(MachOReadError::Malformed);
    } else {
        // A thin file is one slice spanning the whole file. fatTypes stays empty, which turns off
        // the CPU type comparison below.
        ranges.emplace_back(0, fileSize);
    }
    std::vector<SliceSignature> out;
    for (size_t index = 0; index < ranges.size(); ++index) {
        auto [off, size] = ranges[index];
        if (size < kHeaderSize32) return fail(MachOReadError::Malformed);
        uint8_t h[kHeaderSize64] = {};
        // A 32-bit slice can be shorter than a 64-bit header, so the read stops at the end of the
        // slice and the rest of h stays zero.
        size_t hs = size_t(std::min<uint64_t>(size, kHeaderSize64));
        if (!preadAll(fd, h, hs, off)) return fail(MachOReadError::Io);
        uint32_t magic = load32(h);
        size_t headerSize = magic == kMagic64 ? kHeaderSize64 : kHeaderSize32;
        if ((magic != kMagic32 && magic != kMagic64) || size < headerSize)
            return fail(MachOReadError::Malformed);
        uint64_t cmdsEnd = headerSize + uint64_t(load32(h + 20));
        if (cmdsEnd > size || cmdsEnd > kMaxCommandArea) return fail(MachOReadError::Malformed);
        std::string header(size_t(cmdsEnd), '\0');
        if (!preadAll(fd, header.data(), header.size(), off)) return fail(MachOReadError::Io);
        ParsedHeader p;
        if (!parseHeader(header, size, &p)) return fail(MachOReadError::Malformed);
        SliceSignature s;
        s.cputype = int32_t(load32(h + 4));
        s.cpusubtype = int32_t(load32(h + 8));
        // The fat entry must describe the slice it points at.
        if (!fatTypes.empty() && fatTypes[index] != std::make_pair(s.cputype, s.cpusubtype))
            return fail(MachOReadError::Malformed);
        s.offset = off;
        s.size = size;
        // An unsigned slice is hashed in full; a signature command shortens the range to the bytes
        // before dataoff.
        uint64_t hashed = size;
        if (p.sigCommand) {
            s.hasSignatureCommand = true;
            s.dataoff = get32(header, *p.sigCommand + kCodeSignatureDataOffOffset);
            s.datasize = get32(header, *p.sigCommand + kCodeSignatureDataSizeOffset);
            // The signature must follow every command and end the slice, so that the hash
            // covers everything else.
            if (s.dataoff < cmdsEnd || uint64_t(s.dataoff) + s.datasize != size ||
                s.datasize > kMaxEnvelopeSize)
                return fail(MachOReadError::Malformed);
            // In a slice of 20000 bytes with datasize 4000, dataoff must be 16000 and the hash
            // covers bytes 0 to 15999.
            hashed = s.dataoff;
            s.blob.resize(s.datasize);
            if (!preadAll(fd, s.blob.data(), s.blob.size(), off + s.dataoff)) return fail(MachOReadError::Io);
        }
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
        char buf[64 * 1024];
        for (uint64_t done = 0; done < hashed;) {
            size_t want = size_t(std::min<uint64_t>(sizeof buf, hashed - done));
            if (!preadAll(fd, buf, want, off + done)) return fail(MachOReadError::Io);
            EVP_DigestUpdate(ctx.get(), buf, want);
            done += want;
        }
        unsigned char d[32];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx.get(), d, &n);
        // The hash is kept as 32 raw bytes, not as hexadecimal.
        s.codeHash.assign(reinterpret_cast<char*>(d), n);
        out.push_back(std::move(s));
    }
    if (why) *why = MachOReadError::None;
    return out;
}

// Returns a copy of the slice that ends in datasize zero bytes, starting at the offset stored in
// dataoffOut. The header and commands already have their final values, so the bytes before that
// offset can be hashed before the signature is written.
std::optional<std::string> prepareSliceForSignature(std::string_view slice, uint32_t datasize,
                                                    uint32_t* dataoffOut, std::string* why) {
    auto fail = [&](const char* reason) -> std::optional<std::string> {
        if (why) *why = reason;
        return std::nullopt;
    };
    ParsedHeader p;
    if (!parseHeader(slice, slice.size(), &p)) return fail("not a well-formed native-endian Mach-O slice");
    if (!p.linkedit) return fail("no __LINKEDIT segment");
    const uint64_t cmdsEnd = p.headerSize + uint64_t(p.sizeofcmds);
    uint64_t contentEnd = slice.size();
    if (p.sigCommand) {
        uint32_t old = get32(slice, *p.sigCommand + kCodeSignatureDataOffOffset);
        if (old < cmdsEnd || old > slice.size()) return fail("malformed code-signature command");
        // An existing signature is dropped, so signing again replaces it instead of adding another
        // behind it.
        contentEnd = old;
    }
    // __LINKEDIT is grown to the end of the slice below, which works only if no other segment's
    // data lies behind its start.
    if (p.linkeditFileOff > contentEnd || p.maxSegmentEnd > p.linkeditFileOff)
        return fail("__LINKEDIT is not the last segment");
    // If the content ends at 50001, the signature starts at 50016; with datasize 4096 the slice
    // becomes 54112 bytes long.
    const uint64_t dataoff = alignUp(contentEnd, 16);
    if (dataoff + datasize > UINT32_MAX) return fail("slice too large");
    std::string out(slice.substr(0, size_t(contentEnd)));
    out.resize(size_t(dataoff + datasize), '\0');
    size_t sig;
    if (p.sigCommand) {
        sig = *p.sigCommand;
    } else {
        // The new command goes directly after the existing ones and must not reach the first
        // segment or section data. The bound by contentEnd also keeps the loop below inside out.
        if (cmdsEnd + kCodeSignatureCommandSize > std::min<uint64_t>(p.firstContent, contentEnd))
            return fail("no room for a code-signature command");
        // Bytes that are not zero may be in use even though no segment or section claims them, so
        // they are not overwritten.
        for (uint64_t i = cmdsEnd; i < cmdsEnd + kCodeSignatureCommandSize; ++i)
            if (out[i] != '\0') return fail("no room for a code-signature command");
        sig = size_t(cmdsEnd);
        put32(out, sig, kLoadCommandCodeSignature);
        put32(out, sig + 4, uint32_t(kCodeSignatureCommandSize));
        put32(out, 16, p.ncmds + 1);
        put32(out, 20, p.sizeofcmds + uint32_t(kCodeSignatureCommandSize));
    }
    put32(out, sig + kCodeSignatureDataOffOffset, uint32_t(dataoff));
    put32(out, sig + kCodeSignatureDataSizeOffset, datasize);
    // The segment must cover the signature as well: starting at 49152 in a slice of 54112 bytes,
    // filesize is 4960 and vmsize rounds up to 16384.
    const uint64_t filesize = dataoff + datasize - p.linkeditFileOff;
    const uint64_t vmsize = alignUp(filesize, 0x4000);
    if (p.is64) {
        put64(out, *p.linkedit + kSegment64FileSizeOffset, filesize);
        put64(out, *p.linkedit + kSegment64VmSizeOffset, vmsize);
    } else {
        put32(out, *p.linkedit + kSegment32FileSizeOffset, uint32_t(filesize));
        put32(out, *p.linkedit + kSegment32VmSizeOffset, uint32_t(vmsize));
    }
    if (dataoffOut) *dataoffOut = uint32_t(dataoff);
    return out;
}

// Copies the slices out in table order without looking at their headers or at gaps and overlaps
// between them. A fat file with no entries gives an empty list.
std::optional<std::vector<RawSlice>> splitSlices(std::string_view file, bool* isFat) {
    if (file.size() < 8) return std::nullopt;
    if (get32(file, 0) != kFatCigam) {
        if (isFat) *isFat = false;
        // Alignments are powers of two given by exponent, so a thin file gets 2^12 = 4096 in case
        // it is later joined into a fat one.
        return std::vector<RawSlice>{{std::string(file), 12}};
    }
    if (isFat) *isFat = true;
    const uint8_t* b = reinterpret_cast<const uint8_t*>(file.data());
    uint32_t n = loadBE32(b + 4);
    if (n > 1024 || file.size() < kFatHeaderSize + uint64_t(kFatArchSize) * n) return std::nullopt;
    std::vector<RawSlice> out;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* e = b + kFatHeaderSize + size_t(i) * kFatArchSize;
        uint64_t off = loadBE32(e + 8), size = loadBE32(e + 12);
        uint32_t align = loadBE32(e + 16);
        if (off > file.size() || size > file.size() - off || align > 16) return std::nullopt;
        out.push_back({std::string(file.substr(size_t(off), size_t(size))), align});
    }
    return out;
}

std::string joinSlices(const std::vector<RawSlice>& slices, bool fat) {
    // More than one slice needs a fat header even when fat is false.
    if (!fat && slices.size() == 1) return slices[0].bytes;
    std::string head(kFatHeaderSize + kFatArchSize * slices.size(), '\0');
    uint8_t* h = reinterpret_cast<uint8_t*>(head.data());
    storeBE32(h, kFatMagic);
    storeBE32(h + 4, uint32_t(slices.size()));
    std::string body;
    for (size_t i = 0; i < slices.size(); ++i) {
        uint64_t a = uint64_t(1) << slices[i].align;
        uint64_t at = alignUp(head.size() + body.size(), a);
        // body starts after the head, so file offsets are reduced by its size. With two slices
        // aligned to 4096 and a head of 48, the first pads body to 4048 bytes. The gaps are zero,
        // as readSliceSignatures demands.
        body.resize(size_t(at - head.size()), '\0');
        uint8_t* e = h + kFatHeaderSize + kFatArchSize * i;
        const std::string& s = slices[i].bytes;
        // The CPU type and subtype come from the slice's own header, so the entry agrees with the
        // slice when readSliceSignatures compares them. A slice too short to hold them gets zeros.
        storeBE32(e, s.size() >= 12 ? get32(s, 4) : 0);
        storeBE32(e + 4, s.size() >= 12 ? get32(s, 8) : 0);
        storeBE32(e + 8, uint32_t(at));
        storeBE32(e + 12, uint32_t(s.size()));
        storeBE32(e + 16, slices[i].align);
        body += s;
    }
    return head + body;
}

}  // namespace platform::codesign
