#include "Server/pairing/CloudPairing.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "Server/platform/LogCategories.h"
#include "stack/le/le_smp_crypto.h"
#include "stack/runtime/crypto.h"
#include "stack/runtime/osport.h"

namespace {

platform::log::Log* corelog() {
    return logHandle(LogCategory::Core);
}

using platform::Value;

bool contains(const std::vector<std::string>& groups, std::string_view name) {
    return std::find(groups.begin(), groups.end(), name) != groups.end();
}

// The groups a message names; anything but an array of strings names none.
std::vector<std::string> groupsOf(const Value& message) {
    std::vector<std::string> out;
    if (const Value::Array* a = message.getArray(cloudpairing::kRequestedKeyType))
        for (const Value& v : *a)
            if (const std::string* s = v.asString()) out.push_back(*s);
    return out;
}

// A received value described for a failure reason: its kind and size, never its bytes (the
// value may be a key).
std::string describe(const Value* v) {
    if (!v) return "(null)";
    if (const Value::Data* d = v->asData()) return "<" + std::to_string(d->size()) + " bytes>";
    if (v->isInteger()) {
        if (auto i = v->asInt()) return std::to_string(*i);
        if (auto u = v->asUInt()) return std::to_string(*u);
    }
    return std::string("<") + Value::kindName(v->kind()) + ">";
}

std::string reason(std::string_view what, const Value* received) {
    return std::string(what) + " not specified or invalid (" + describe(received) + ")";
}

// The data under key when it has exactly `size` bytes.
const uint8_t* exactData(const Value& dict, std::string_view key, size_t size) {
    const Value::Data* d = dict.getData(key);
    return d && d->size() == size ? d->data() : nullptr;
}

// A single-byte number (length, type) within range.
std::optional<uint8_t> byteNumber(const Value& dict, std::string_view key) {
    const Value* v = dict.get(key);
    if (!v || !v->isInteger()) return std::nullopt;
    auto u = v->asUInt();
    if (!u || *u > 0xFF) return std::nullopt;
    return static_cast<uint8_t>(*u);
}

void wipe(void* p, size_t n) {
    volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
    while (n--) *b++ = 0;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The stack's 7-byte address form: type, then the address most significant first.
std::array<uint8_t, 7> addressBytes(const LeDeviceAddress& a) {
    std::array<uint8_t, 7> out{};
    out[0] = a.type;
    std::copy(a.bytes.begin(), a.bytes.end(), out.begin() + 1);
    return out;
}

}  // namespace

namespace cloudpairing {

std::optional<LeDeviceAddress> parsePublicAddress(std::string_view text) {
    if (text.size() != 17) return std::nullopt;
    LeDeviceAddress a;
    bool anySet = false;
    for (size_t i = 0; i < 6; ++i) {
        const size_t at = i * 3;
        if (i < 5 && text[at + 2] != ':') return std::nullopt;
        unsigned v = 0;
        for (size_t j = 0; j < 2; ++j) {
            const char c = text[at + j];
            if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
            v = v * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c))
                                                   ? c - '0'
                                                   : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
        }
        a.bytes[i] = static_cast<uint8_t>(v);
        anySet = anySet || v != 0;
    }
    if (!anySet) return std::nullopt;
    a.type = 0;
    return a;
}

std::string publicAddressText(const LeDeviceAddress& address) {
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", address.bytes[0], address.bytes[1],
                  address.bytes[2], address.bytes[3], address.bytes[4], address.bytes[5]);
    return text;
}

bool isUsablePeerPublicKey(const uint8_t* key, const std::array<uint8_t, 64>& own,
                           const std::array<uint8_t, 96>& ownPair) {
    if (!key) return false;
    if (std::memcmp(key, own.data(), own.size()) == 0) return false;
    // The debug-key check takes each coordinate most significant first.
    uint8_t msbFirst[64];
    for (int field = 0; field < 2; ++field)
        for (int i = 0; i < 32; ++i) msbFirst[field * 32 + i] = key[field * 32 + 31 - i];
    if (OI_Crypto_IsDebugPublicKey(msbFirst)) return false;
    uint8_t dh[LE_SMP_CRYPTO_DHKEY_SIZE];
    const bool ok = LE_SMP_Crypto_DHKey(key, 64, ownPair.data(), static_cast<OI_UINT32>(ownPair.size()), dh) == OI_OK;
    wipe(dh, sizeof dh);
    return ok;
}

}  // namespace cloudpairing

using namespace cloudpairing;

CloudPairingKeys::CloudPairingKeys(KeySource source) : source_(std::move(source)) {
    if (!source_)
        source_ = []() -> std::optional<LeRootKeys> {
            LeRootKeys keys = currentRootKeys();
            if (!keys.loaded) return std::nullopt;
            return keys;
        };
}

CloudPairingKeys::~CloudPairingKeys() {
    wipe(encryptionRootKey_.data(), encryptionRootKey_.size());
    wipe(diversifierHidingKey_.data(), diversifierHidingKey_.size());
    wipe(cloudPrivateKey_.data(), cloudPrivateKey_.size());
}

std::vector<std::string> CloudPairingKeys::requestedKeyTypes() {
    return {std::string(kEncryptionKeys), std::string(kIdentityKeys)};
}

bool CloudPairingKeys::generateKeys() {
    if (keysGenerated_) return true;
    std::optional<LeRootKeys> keys = source_();
    if (!keys) return false;
    std::array<uint8_t, 16> dhk{};
    const OI_STATUS s = LE_SMP_GenerateDiversifiedKey(keys->identityRoot.data(), 3, 0, dhk.data());
    if (s != OI_OK) {
        wipe(&*keys, sizeof *keys);
        return false;
    }
    encryptionRootKey_ = keys->encryptionRoot;
    identityResolvingKey_ = keys->localIrk;
    diversifierHidingKey_ = dhk;
    cloudPublicKey_ = keys->cloudPublicKey;
    cloudPrivateKey_ = keys->cloudPrivateKey;
    cloudNonce_ = keys->cloudNonce;
    wipe(&*keys, sizeof *keys);
    wipe(dhk.data(), dhk.size());
    keysGenerated_ = true;
    return true;
}

std::optional<Value> CloudPairingKeys::generateKeyDictForTypes(const std::vector<std::string>& groups,
                                                               unsigned keyLength) {
    if (!keysGenerated_) {
        const bool ok = generateKeys();
        platform::log::logDefault(corelog(), "Cloud pairing key generation status %d", ok ? 1 : 0);
        // A dictionary of zero keys would hand the peer keys nobody holds.
        if (!ok) return std::nullopt;
    }
    Value::Dictionary dict;
    if (contains(groups, kEncryptionKeys)) {
        if (keyLength == 0 || keyLength > kKeyLength) return std::nullopt;
        uint8_t divBytes[2], rand[8];
        OI_RandomBytes(divBytes, sizeof divBytes);
        OI_RandomBytes(rand, sizeof rand);
        const uint16_t div = static_cast<uint16_t>(divBytes[0] | divBytes[1] << 8);
        uint16_t y = 0;
        OI_STATUS s = LE_SMP_GenerateDiversifier(diversifierHidingKey_.data(), rand, &y);
        if (s != OI_OK) {
            platform::log::logError(corelog(), "Failed to generate DIV with result %u", unsigned(s));
            return std::nullopt;
        }
        const uint16_t ediv = static_cast<uint16_t>(div ^ y);
        uint8_t ltk[16];
        s = LE_SMP_GenerateDiversifiedKey(encryptionRootKey_.data(), div, 0, ltk);
        if (s != OI_OK) {
            platform::log::logError(corelog(), "Failed to generate LTK with result %u", unsigned(s));
            return std::nullopt;
        }
        std::fill(ltk + keyLength, ltk + 16, 0);
        const uint8_t edivBytes[2] = {static_cast<uint8_t>(ediv), static_cast<uint8_t>(ediv >> 8)};
        dict.emplace(kLtk, Value::data(ltk, sizeof ltk));
        dict.emplace(kLtkLength, Value(static_cast<uint64_t>(keyLength)));
        dict.emplace(kLtkType, Value(static_cast<uint64_t>(kLtkTypeBasic)));
        dict.emplace(kEdiv, Value::data(edivBytes, sizeof edivBytes));
        dict.emplace(kRand, Value::data(rand, sizeof rand));
        wipe(ltk, sizeof ltk);
    }
    if (contains(groups, kPublicKeys)) {
        dict.emplace(kCloudPublicKey, Value::data(cloudPublicKey_.data(), cloudPublicKey_.size()));
        dict.emplace(kCloudNonce, Value::data(cloudNonce_.data(), cloudNonce_.size()));
    }
    if (contains(groups, kIdentityKeys))
        dict.emplace(kIrk, Value::data(identityResolvingKey_.data(), identityResolvingKey_.size()));
    return Value(std::move(dict));
}

std::optional<std::string> CloudPairingKeys::keyValidationFailure(const Value& message,
                                                                  const std::vector<std::string>& requestedTypes) const {
    const Value* keys = message.get(kRequestedKeys);
    static const Value kNone;
    const Value& k = keys && keys->isDictionary() ? *keys : kNone;
    if (contains(requestedTypes, kEncryptionKeys)) {
        if (!exactData(k, kLtk, 16)) return reason("LTK", k.get(kLtk));
        const Value* type = k.get(kLtkType);
        if (!type || !type->isNumber()) return reason("LTK type", type);
        const Value* length = k.get(kLtkLength);
        if (!length || !length->isNumber()) return reason("LTK length", length);
        if (!length->isInteger() || length->asUInt() != std::optional<uint64_t>(kKeyLength))
            return "Invalid LTK key length (" + describe(length) + ")";
        if (!exactData(k, kEdiv, 2)) return reason("EDIV", k.get(kEdiv));
        if (!exactData(k, kRand, 8)) return reason("RAND", k.get(kRand));
    }
    if (contains(requestedTypes, kIdentityKeys) && !exactData(k, kIrk, 16)) return reason("IRK", k.get(kIrk));
    return std::nullopt;
}

std::optional<CloudPairingKeys::Agreement> CloudPairingKeys::agree(const Value& message, const Value* localKeys,
                                                                  const LeDeviceAddress& localAddress,
                                                                  std::string* failure) {
    auto fail = [&](std::string why) -> std::optional<Agreement> {
        platform::log::logError(corelog(), "Cloud pairing keys refused: %s", why.c_str());
        if (failure) *failure = std::move(why);
        return std::nullopt;
    };
    if (!generateKeys()) return fail("local keys not available");
    const std::vector<std::string> types = groupsOf(message);
    const Value* keysValue = message.get(kRequestedKeys);
    if (!keysValue || !keysValue->isDictionary()) return fail("no keys");
    const Value& k = *keysValue;
    const std::string* addressText = message.getString(kPublicAddress);
    std::optional<LeDeviceAddress> peer = addressText ? parsePublicAddress(*addressText) : std::nullopt;
    if (!peer) return fail("no valid public address");
    // With equal addresses each side would take its own nonce first and the two LTKs differ.
    if (peer->bytes == localAddress.bytes) return fail("the peer's address is this device's");

    Agreement out;
    out.peerAddress = *peer;
    const bool basic = contains(types, kEncryptionKeys);
    const bool ecdh = contains(types, kPublicKeys);
    if (!basic && !ecdh) return fail("no encryption or public keys");
    if (basic) {
        if (keyValidationFailure(message, {std::string(kEncryptionKeys)})) return fail("invalid encryption keys");
        const auto length = byteNumber(k, kLtkLength);
        const auto type = byteNumber(k, kLtkType);
        if (!type) return fail("invalid LTK type");
        out.keys.set(kLeKeyRemoteLtk, exactData(k, kLtk, 16), 16);
        out.keys.set(kLeKeyRemoteLtkLength, &*length, 1);
        out.keys.set(kLeKeyRemoteLtkType, &*type, 1);
        out.keys.set(kLeKeyRemoteEdiv, exactData(k, kEdiv, 2), 2);
        out.keys.set(kLeKeyRemoteRand, exactData(k, kRand, 8), 8);
        if (localKeys) {
            const auto localLength = byteNumber(*localKeys, kLtkLength);
            const auto localType = byteNumber(*localKeys, kLtkType);
            const uint8_t* ediv = exactData(*localKeys, kEdiv, 2);
            const uint8_t* rand = exactData(*localKeys, kRand, 8);
            if (!localLength || *localLength != kKeyLength || !localType || !ediv || !rand)
                return fail("invalid local keys");
            out.keys.set(kLeKeyLocalLtkLength, &*localLength, 1);
            out.keys.set(kLeKeyLocalLtkType, &*localType, 1);
            out.keys.set(kLeKeyLocalEdiv, ediv, 2);
            out.keys.set(kLeKeyLocalRand, rand, 8);
        } else {
            const uint8_t length16 = kKeyLength, type1 = kLtkTypeBasic;
            out.keys.set(kLeKeyLocalLtkLength, &length16, 1);
            out.keys.set(kLeKeyLocalLtkType, &type1, 1);
        }
    }
    if (ecdh) {
        const uint8_t* peerKey = exactData(k, kCloudPublicKey, 64);
        const uint8_t* peerNonce = exactData(k, kCloudNonce, 16);
        if (!peerKey || !peerNonce) return fail("invalid public key or nonce size");
        if (!isUsablePeerPublicKey(peerKey, cloudPublicKey_, cloudPrivateKey_))
            return fail("unusable public key");
        uint8_t dhKey[LE_SMP_CRYPTO_DHKEY_SIZE];
        if (LE_SMP_Crypto_DHKey(peerKey, 64, cloudPrivateKey_.data(), 96, dhKey) != OI_OK) {
            platform::log::logError(corelog(), "dhKey failed");
            return fail("dhKey failed");
        }
        const std::string localText = publicAddressText(localAddress);
        const bool peerAfter = lower(*addressText) > lower(localText);
        const std::array<uint8_t, 7> al = addressBytes(LeDeviceAddress{0, localAddress.bytes});
        const std::array<uint8_t, 7> ap = addressBytes(*peer);
        const uint8_t* na = peerAfter ? peerNonce : cloudNonce_.data();
        const uint8_t* nb = peerAfter ? cloudNonce_.data() : peerNonce;
        const uint8_t* a1 = peerAfter ? ap.data() : al.data();
        const uint8_t* a2 = peerAfter ? al.data() : ap.data();
        uint8_t f5[LE_SMP_CRYPTO_F5_OUTPUT_SIZE];
        const OI_STATUS s = LE_SMP_Crypto_f5(dhKey, na, nb, LE_SMP_KEYID_BTLE, a1, a2, f5, sizeof f5);
        wipe(dhKey, sizeof dhKey);
        if (s != OI_OK) {
            platform::log::logError(corelog(), "LE_SMP_Crypto_f5 failed");
            wipe(f5, sizeof f5);
            return fail("LE_SMP_Crypto_f5 failed");
        }
        const uint8_t length16 = kKeyLength, type3 = kLtkTypeAgreed;
        const uint8_t zeros[8] = {};
        out.keys.set(kLeKeyRemoteLtk, f5 + 16, 16);
        out.keys.set(kLeKeyLocalLtk, f5 + 16, 16);
        out.keys.set(kLeKeyRemoteLtkLength, &length16, 1);
        out.keys.set(kLeKeyLocalLtkLength, &length16, 1);
        out.keys.set(kLeKeyRemoteLtkType, &type3, 1);
        out.keys.set(kLeKeyLocalLtkType, &type3, 1);
        out.keys.set(kLeKeyLocalEdiv, zeros, 2);
        out.keys.set(kLeKeyLocalRand, zeros, 8);
        wipe(f5, sizeof f5);
    }
    if (contains(types, kIdentityKeys)) {
        const uint8_t* irk = exactData(k, kIrk, 16);
        if (!irk) return fail("invalid IRK size");
        const std::array<uint8_t, 7> ap = addressBytes(*peer);
        out.keys.set(kLeKeyRemoteAddress, ap.data(), 7);
        out.keys.set(kLeKeyRemoteIrk, irk, 16);
    }
    if (const std::string* name = message.getString(kDeviceName)) out.name = *name;
    platform::log::logDefault(corelog(), "Associated name \"%s\" ", out.name.c_str());
    return out;
}
