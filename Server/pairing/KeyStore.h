#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Server/managers/DeviceDefaults.h"
#include "stack/runtime/types.h"

class Device;

// 16 key bytes and a key type 0 to 8.
struct LinkKey {
    std::array<uint8_t, 16> bytes{};
    uint8_t type = 0;
    LinkKey() = default;
    LinkKey(const uint8_t* keyBytes, uint8_t keyType);
    // A stored type above 8 reads as 4.
    uint8_t getType() const { return type > 8 ? 4 : type; }
    bool isEmpty() const;
};

// Results of the key store beside the keychain store's.
enum : int {
    kKeyStoreSuccess = 0,
    kKeyStoreFailed = 1,
    kKeyStoreUnsupported = 2,
    kKeyStoreBadQuaspKind = 3,
    kKeyStoreNoKey = 150,
    kKeyStoreMalformedKey = 151,
    kKeyStorePinUnreadable = 155,
};

// Quasp key kinds.
enum : int {
    kQuaspAccessoryKey = 0,
    kQuaspAccessoryHint = 1,
    kQuaspAccessoryIRK = 2,
    kQuaspAccessoryEncryptionKey = 3,
    kQuaspRatchet = 4,
};

// Reads count bytes written as hexadecimal pairs, each optionally followed by one "-", after
// leading blanks; 1 on success, 0 on a bad digit, a short text or a missing pointer.
int hexTextToBytes(const char* text, uint8_t* out, size_t count);
// The stored texts of a 16-byte key ("0A-1B-..."), the 5-byte ratchet (last pair lower case)
// and a link key type (none above 8).
std::string keyText(const uint8_t bytes[16]);
std::string ratchetText(const uint8_t bytes[5]);
const char* linkKeyTypeName(uint8_t type);

// The daemon's store of pairing secrets over the keychain store: PINs, link keys, Quasp
// accessory keys and the cloud master key. It keeps no state and takes no lock.
class KeyStore {
  public:
    KeyStore();
    virtual ~KeyStore();
    static KeyStore* instance();

    virtual int getPairedDevices(std::vector<Device*>& devices);
    virtual int readPincode(Device* device, PinCode& pin);
    virtual int writePincode(Device* device, const PinCode& pin);
    virtual int deletePincode(Device* device);
    virtual int deleteAllPincodes();
    virtual int unsupportedOperation1();
    virtual int unsupportedOperation2();
    virtual int readLinkKey(const BD_ADDR& local, Device* device, LinkKey& key);
    virtual int writeLinkKey(const BD_ADDR& local, Device* device, const LinkKey& key);
    virtual int deleteLinkKey(const BD_ADDR& local, Device* device);
    virtual int deleteAllLinkKeys();
    // The token has no meaning here: a path is allowed when the HCI trace rule allows it as a
    // directory for trace files.
    virtual int consumeSandboxExtension(const char* path, const char* token);
    virtual int releaseSandboxExtension(const char* token);
    virtual int writeQuaspKeys(Device* device, int kind, const uint8_t* bytes);
    virtual int readQuaspKeys(Device* device, int kind, uint8_t* bytes);
    virtual int deleteQuaspKeys(Device* device);
    virtual int readCloudMasterKeys(uint8_t key[16], uint8_t hint[16]);
    virtual int writeCloudMasterKeys(const uint8_t key[16], const uint8_t hint[16]);
    virtual int deleteCloudMasterKeys();

    // What the keychain holds, by kind, without any key: for the daemon's state dump.
    void statedump();
};

// Creates the key store at daemon start and adds its state dump.
void installKeyStore();
