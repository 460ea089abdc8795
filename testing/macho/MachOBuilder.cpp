#include "testing/macho/MachOBuilder.h"

#include <stdexcept>

namespace zelko::testing {

using namespace platform::macho;

namespace {

void put32(std::string& s, size_t at, uint32_t v) {
    store32(reinterpret_cast<uint8_t*>(&s[at]), v);
}
void put64(std::string& s, size_t at, uint64_t v) {
    store64(reinterpret_cast<uint8_t*>(&s[at]), v);
}
uint32_t get32(const std::string& s, size_t at) {
    return load32(reinterpret_cast<const uint8_t*>(&s[at]));
}

std::string name16(const std::string& n) {
    std::string s(16, '\0');
    s.replace(0, std::min<size_t>(16, n.size()), n.substr(0, 16));
    return s;
}

// One segment command with `sections` sections; fields are filled in by the caller.
std::string segment(bool is64, const std::string& name, const std::vector<std::string>& sections) {
    size_t fixed = is64 ? kSegment64FixedSize : kSegment32FixedSize;
    size_t sect = is64 ? kSection64Size : kSection32Size;
    std::string c(fixed + sect * sections.size(), '\0');
    put32(c, 0, is64 ? kLoadCommandSegment64 : kLoadCommandSegment);
    put32(c, 4, uint32_t(c.size()));
    c.replace(kSegmentNameOffset, 16, name16(name));
    put32(c, is64 ? kSegment64NSectsOffset : kSegment32NSectsOffset, uint32_t(sections.size()));
    for (size_t i = 0; i < sections.size(); ++i) {
        size_t at = fixed + i * sect;
        c.replace(at, 16, name16(sections[i]));
        c.replace(at + 16, 16, name16(name));
    }
    return c;
}

void setSegmentFile(std::string& c, bool is64, uint64_t fileoff, uint64_t filesize) {
    if (is64) {
        put64(c, kSegment64VmSizeOffset, (filesize + 0xFFF) & ~uint64_t(0xFFF));
        put64(c, kSegment64FileOffOffset, fileoff);
        put64(c, kSegment64FileSizeOffset, filesize);
    } else {
        put32(c, kSegment32VmSizeOffset, uint32_t((filesize + 0xFFF) & ~uint64_t(0xFFF)));
        put32(c, kSegment32FileOffOffset, uint32_t(fileoff));
        put32(c, kSegment32FileSizeOffset, uint32_t(filesize));
    }
}

}  // namespace

std::string buildSlice(const SliceSpec& spec) {
    const bool is64 = spec.is64;
    const size_t headerSize = is64 ? kHeaderSize64 : kHeaderSize32;
    std::string text = segment(is64, "__TEXT", {"__text"});
    std::string data = spec.dataSections.empty() ? std::string() : segment(is64, "__DATA", spec.dataSections);
    std::string linkedit = spec.linkedit ? segment(is64, "__LINKEDIT", {}) : std::string();
    std::string sig;
    if (spec.codeSignature) {
        sig.assign(kCodeSignatureCommandSize, '\0');
        put32(sig, 0, kLoadCommandCodeSignature);
        put32(sig, 4, uint32_t(kCodeSignatureCommandSize));
    }
    std::string build;
    if (spec.sdkVersion != 0) {
        build.assign(24, '\0');
        put32(build, 0, kLoadCommandBuildVersion);
        put32(build, 4, 24);
        put32(build, 8, 4);
        put32(build, 12, spec.sdkVersion);
        put32(build, 16, spec.sdkVersion);
    }

    size_t codeOff = spec.headerPad;
    size_t dataOff = codeOff + spec.code.size();
    size_t dataSize = spec.dataSections.size() * 8;
    size_t linkeditOff = (dataOff + dataSize + 15) & ~size_t(15);
    size_t sigOff = linkeditOff + spec.linkeditPayload;
    size_t sliceSize = sigOff + (spec.codeSignature ? spec.signatureSize : 0);

    setSegmentFile(text, is64, 0, dataOff);
    // The __text section's offset and size.
    size_t sect = is64 ? kSegment64FixedSize : kSegment32FixedSize;
    if (is64) {
        put64(text, sect + 40, spec.code.size());
        put32(text, sect + 48, uint32_t(codeOff));
    } else {
        put32(text, sect + 36, uint32_t(spec.code.size()));
        put32(text, sect + 40, uint32_t(codeOff));
    }
    if (!data.empty()) setSegmentFile(data, is64, dataOff, dataSize);
    if (!linkedit.empty()) setSegmentFile(linkedit, is64, linkeditOff, sliceSize - linkeditOff);
    if (!sig.empty()) {
        put32(sig, kCodeSignatureDataOffOffset, uint32_t(sigOff));
        put32(sig, kCodeSignatureDataSizeOffset, spec.signatureSize);
    }

    std::vector<std::string> cmds{text};
    if (!data.empty()) cmds.push_back(data);
    if (spec.signatureBeforeLinkedit) {
        if (!sig.empty()) cmds.push_back(sig);
        if (!linkedit.empty()) cmds.push_back(linkedit);
    } else {
        if (!linkedit.empty()) cmds.push_back(linkedit);
        if (!sig.empty()) cmds.push_back(sig);
    }
    if (!build.empty()) cmds.push_back(build);
    std::string all;
    for (auto& c : cmds) all += c;
    if (headerSize + all.size() > spec.headerPad) throw std::runtime_error("header pad too small");

    std::string out(sliceSize, '\0');
    put32(out, 0, is64 ? kMagic64 : kMagic32);
    put32(out, 4, uint32_t(spec.cputype));
    put32(out, 8, uint32_t(spec.cpusubtype));
    put32(out, 12, spec.filetype);
    put32(out, 16, uint32_t(cmds.size()));
    put32(out, 20, uint32_t(all.size()));
    out.replace(headerSize, all.size(), all);
    out.replace(codeOff, spec.code.size(), spec.code);
    for (size_t i = linkeditOff; i < sigOff; ++i) out[i] = char(0x11 + i % 7);
    if (spec.codeSignature) std::fill(out.begin() + long(sigOff), out.end(), char(spec.signatureFill));
    return out;
}

std::string buildFat(const std::vector<FatSlice>& slices) {
    size_t off = kFatHeaderSize + kFatArchSize * slices.size();
    std::string head(off, '\0');
    auto* h = reinterpret_cast<uint8_t*>(head.data());
    storeBE32(h, kFatMagic);
    storeBE32(h + 4, uint32_t(slices.size()));
    std::string body;
    for (size_t i = 0; i < slices.size(); ++i) {
        size_t align = size_t(1) << slices[i].align;
        size_t at = (off + body.size() + align - 1) & ~(align - 1);
        body.resize(at - off, '\0');
        uint8_t* e = h + kFatHeaderSize + kFatArchSize * i;
        const std::string& s = slices[i].bytes;
        storeBE32(e, get32(s, 4));
        storeBE32(e + 4, get32(s, 8));
        storeBE32(e + 8, uint32_t(at));
        storeBE32(e + 12, uint32_t(s.size()));
        storeBE32(e + 16, slices[i].align);
        body += s;
    }
    return head + body;
}

SliceFields sliceFields(const std::string& s) {
    SliceFields f;
    bool is64 = get32(s, 0) == kMagic64;
    size_t at = is64 ? kHeaderSize64 : kHeaderSize32;
    uint32_t ncmds = get32(s, 16);
    for (uint32_t i = 0; i < ncmds; ++i) {
        uint32_t cmd = get32(s, at), size = get32(s, at + 4);
        if ((cmd == kLoadCommandSegment || cmd == kLoadCommandSegment64) &&
            s.compare(at + kSegmentNameOffset, 10, "__LINKEDIT") == 0) {
            f.fieldWidth = is64 ? 8 : 4;
            f.linkeditVmSize = at + (is64 ? kSegment64VmSizeOffset : kSegment32VmSizeOffset);
            f.linkeditFileSize = at + (is64 ? kSegment64FileSizeOffset : kSegment32FileSizeOffset);
        }
        if (cmd == kLoadCommandCodeSignature) {
            f.sigDataOff = at + kCodeSignatureDataOffOffset;
            f.sigDataSize = at + kCodeSignatureDataSizeOffset;
            f.dataoff = get32(s, f.sigDataOff);
            f.datasize = get32(s, f.sigDataSize);
        }
        at += size;
    }
    return f;
}

}  // namespace zelko::testing
