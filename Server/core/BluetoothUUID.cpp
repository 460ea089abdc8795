/*
 * Converts Bluetooth UUIDs between the stack's record, raw bytes, text and archives, in two forms.
 * BluetoothUUID is a plain value that copies itself into an LE_UUID to use the stack's own
 * routines for byte order and equality. BTUUID is a shared object that keeps its bytes most
 * significant first. Its factories for outside input end in UUIDWithBytes(), which gives null for
 * a length other than 2 or 16, so their callers must check the result.
 */
#include "Server/core/BluetoothUUID.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>

#include "Server/platform/Fatal.h"
#include "platform/plist/KeyedArchive.h"

namespace {
// The 128-bit pattern that a 2-byte UUID is widened into: UUID128() replaces bytes 2 and 3 and
// keeps the rest.
const uint8_t kBase[16] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                           0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
}

BluetoothUUID BluetoothUUID::fromLeUuid(const LE_UUID& uuid) {
    BluetoothUUID u;
    u.length = uuid.size;
    // Copies all 16 bytes whatever the size, so a short UUID held in uuid32 is carried over too.
    std::memcpy(u.value.bytes, uuid.value.uuid128, 16);
    return u;
}

LE_UUID BluetoothUUID::toLeUuid() const {
    LE_UUID u;
    u.size = length;
    std::memcpy(u.value.uuid128, value.bytes, 16);
    return u;
}

BluetoothUUID BluetoothUUID::fromUInt16(uint16_t v) {
    uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    LE_UUID u;
    // The bytes are laid out low first, so the last argument is 1, where fromBytes() passes 0 for
    // high first.
    LE_GAP_UuidFromBytes(&u, b, 2, 1);
    return fromLeUuid(u);
}

BluetoothUUID BluetoothUUID::fromBytes(const uint8_t* bytes, size_t length) {
    // The length is checked before the cast to 8 bits, which would turn 258 into 2.
    if (!bytes || (length != 2 && length != 4 && length != 16)) return BluetoothUUID();
    LE_UUID u;
    LE_GAP_UuidFromBytes(&u, bytes, static_cast<OI_UINT8>(length), 0);
    return fromLeUuid(u);
}

size_t BluetoothUUID::toBytes(uint8_t* out) const {
    // An empty UUID leaves `out` untouched; otherwise the caller must have room for up to 16
    // bytes.
    if (length == 0) return 0;
    LE_UUID u = toLeUuid();
    LE_GAP_UuidToBytes(out, &u, 0);
    return length;
}

bool BluetoothUUID::operator<(const BluetoothUUID& other) const {
    // Shorter UUIDs sort first whatever their value; bytes are compared only between equal widths.
    if (length != other.length) return length < other.length;
    return std::memcmp(value.bytes, other.value.bytes, length) < 0;
}

bool BluetoothUUID::operator==(const BluetoothUUID& other) const {
    // Settled without the stack: two empty UUIDs are equal, and an empty one differs from a
    // non-empty one.
    if (length == 0 || other.length == 0) return length == other.length;
    LE_UUID a = toLeUuid(), b = other.toLeUuid();
    return LE_GAP_UuidEqual(&a, &b) == TRUE;
}

std::string BluetoothUUID::toString() const {
    char text[40];
    switch (length) {
        case 0:
            return "(empty)";
        case 2:
            std::snprintf(text, sizeof text, "0x%04X", value.uuid32 & 0xFFFF);
            return text;
        case 4:
            std::snprintf(text, sizeof text, "0x%08X", value.uuid32);
            return text;
        case 16: {
            const uint8_t* b = value.bytes;
            std::snprintf(text, sizeof text,
                          "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                          b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                          b[15]);
            return text;
        }
        default:
            // No other length is ever built: the record was overwritten.
            abortWithStatedump(true);
    }
}

std::shared_ptr<BTUUID> BTUUID::UUIDWithBytes(const uint8_t* bytes, size_t length) {
    // Unlike BluetoothUUID, this form refuses 4 bytes.
    if (!bytes || (length != 2 && length != 16)) return nullptr;
    return std::make_shared<BTUUID>(std::vector<uint8_t>(bytes, bytes + length));
}

std::shared_ptr<BTUUID> BTUUID::UUIDWithLittleEndianBytes(const uint8_t* bytes, size_t length) {
    // Null must be caught before the vector is built from the pointer; the length is judged after
    // the reversal.
    if (!bytes) return nullptr;
    std::vector<uint8_t> reversed(bytes, bytes + length);
    std::reverse(reversed.begin(), reversed.end());
    return UUIDWithBytes(reversed.data(), reversed.size());
}

std::shared_ptr<BTUUID> BTUUID::UUIDWithData(const std::vector<uint8_t>& data) {
    return UUIDWithBytes(data.data(), data.size());
}

std::shared_ptr<BTUUID> BTUUID::UUID16(uint16_t v) {
    return std::make_shared<BTUUID>(
        std::vector<uint8_t>{static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
}

std::shared_ptr<BTUUID> BTUUID::UUID128(const uint8_t bytes[16]) {
    return UUIDWithBytes(bytes, 16);
}

std::shared_ptr<BTUUID> BTUUID::UUID128WithString(std::string_view text) {
    // 36 is 32 hex digits plus 4 hyphens; text of another length is refused before parsing.
    if (text.size() != 36) return nullptr;
    auto parsed = platform::UUID::parse(text);
    if (!parsed) return nullptr;
    return UUIDWithBytes(parsed->bytes().data(), 16);
}

std::shared_ptr<BTUUID> BTUUID::randomUUID() {
    auto u = platform::UUID::random();
    return UUIDWithBytes(u.bytes().data(), 16);
}

std::shared_ptr<BTUUID> BTUUID::initWithCoder(const platform::Value& archived) {
    const std::string* cls = platform::plist::archiveClassName(archived);
    // The type is tested before asDictionary() is dereferenced. A missing or non-data entry gives
    // null below, and a wrong length gives null in UUIDWithBytes().
    if (!cls || *cls != kClassName || !archived.isDictionary()) return nullptr;
    auto it = archived.asDictionary()->find(kArchiveKey);
    if (it == archived.asDictionary()->end() || !it->second.isData()) return nullptr;
    const auto* d = it->second.asData();
    return UUIDWithBytes(reinterpret_cast<const uint8_t*>(d->data()), d->size());
}

platform::Value BTUUID::encodeWithCoder() const {
    return platform::plist::archiveObject(kClassName,
                                          {{kArchiveKey, platform::Value::data(data_.data(), data_.size())}});
}

// Widens 0x180F, held as 18 0F, to 0000180F-0000-1000-8000-00805F9B34FB. A 16-byte UUID comes back
// as a new object with the same bytes.
std::shared_ptr<const BTUUID> BTUUID::UUID128() const {
    if (data_.size() == 16) return std::make_shared<const BTUUID>(data_);
    std::vector<uint8_t> full(kBase, kBase + 16);
    if (data_.size() == 2) {
        full[2] = data_[0];
        full[3] = data_[1];
    }
    return std::make_shared<const BTUUID>(std::move(full));
}

std::vector<uint8_t> BTUUID::swappedData() const {
    return std::vector<uint8_t>(data_.rbegin(), data_.rend());
}

bool BTUUID::isEqual(const BTUUID& other) const {
    // Equal widths compare directly; otherwise both sides are widened, so 0x180F matches its
    // 128-bit form.
    if (data_.size() == other.data_.size()) return data_ == other.data_;
    return UUID128()->data_ == other.UUID128()->data_;
}

bool BTUUID::isEqualToUUID16(uint16_t v) const {
    // Nothing is widened here: the 16-byte form of v gives false.
    return data_.size() == 2 && data_[0] == static_cast<uint8_t>(v >> 8) &&
           data_[1] == static_cast<uint8_t>(v);
}

size_t BTUUID::hash() const {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(data_.data()), data_.size()));
}

std::string BTUUID::description() const {
    char text[40];
    if (data_.size() == 2) {
        std::snprintf(text, sizeof text, "0x%04X", (data_[0] << 8) | data_[1]);
        return text;
    }
    if (data_.size() == 16) {
        auto u = platform::UUID::fromBytes(data_.data(), 16);
        std::string s = u ? u->string() : std::string();
        // The cast matters because toupper() is undefined for a negative char other than EOF.
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }
    return "<>";
}

void uuidFromJXUUID(uint8_t out[16], const std::optional<platform::UUID>& uuid) {
    if (!uuid) {
        std::memset(out, 0, 16);
        return;
    }
    std::memcpy(out, uuid->bytes().data(), 16);
}
