#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "Server/core/apps/LeServices.h"
#include "Server/le/LeDeviceManager.h"
#include "platform/objects/Value.h"

class Device;

// The daemon's persistent secrets as generic password items of the keychain, all in the
// access group "com.zelko.bluetooth". Value data is an XML property list of one dictionary:
// - "Harbolt" (one item per classic device, account "XX:XX:XX:XX:XX:XX"): text values chosen by
//   type bit;
// - "BluetoothLE" / "BluetoothLESync" (one item per LE device, account as leAddressToString
//   writes it, label the device identifier): LE keys as data, the encryption keys in the
//   sub-dictionaries "Remote Encryption" and "Local Encryption";
// - "BluetoothGlobal" (one item per root, account the root's name): {"KEY": data}.
// The functions keep no state; every write is a read-modify-write of one whole item.

inline constexpr const char* kBTKCAccessGroup = "com.zelko.bluetooth";
inline constexpr const char* kBTKCClassicService = "Harbolt";
inline constexpr const char* kBTKCLeService = "BluetoothLE";
inline constexpr const char* kBTKCLeSyncService = "BluetoothLESync";
inline constexpr const char* kBTKCGlobalService = "BluetoothGlobal";

// Results.
enum : int {
    kBTKCSuccess = 0,
    kBTKCNoMemory = 4,
    kBTKCNoValue = 155,
    kBTKCInvalidType = -65001,
    kBTKCNoItem = -65002,
    kBTKCNoGlobalValue = -65004,
    kBTKCQueryNotBuilt = -67693,
    kBTKCUpgradePending = -34019,
    kBTKCItemNotFound = -25300,
    kBTKCDuplicateItem = -25299,
    // The caller's buffer cannot hold the stored value: nothing is copied.
    kBTKCBufferTooSmall = -25301,
};

// Type bits of the classic values.
enum : int {
    kBTKCPincode = 1,
    kBTKCLinkKey = 2,
    kBTKCLinkKeyType = 4,
    kBTKCLocalAddress = 8,
    kBTKCQuaspAccIRK = 16,
    kBTKCQuaspAccEncKey = 32,
    kBTKCQuaspAccKey = 64,
    kBTKCQuaspAccHint = 128,
    kBTKCQuaspAccRachet = 256,
};

// Global item types.
enum : int {
    kBTKCGlobalEncryptionRoot = 1,
    kBTKCGlobalIdentityRoot = 2,
    kBTKCGlobalCloudMasterKey = 4,
    kBTKCGlobalCloudPrivateKey = 5,
    kBTKCGlobalCloudPublicKey = 6,
    kBTKCGlobalCloudNonce = 7,
};

using BTKCDictionary = platform::Value::Dictionary;
using LeAddressMap = std::map<LeDeviceAddress, LeDeviceId, LeAddressLess>;

// The value data of an item as the store reads it: its dictionary, or none for anything else.
std::optional<BTKCDictionary> BTKCItemDictionary(std::string_view data);
// One LE value of an item's dictionary; none when it is missing, empty or not data.
const platform::Value::Data* BTKCLEValueIn(const BTKCDictionary& dictionary, int type);

// Item primitives. A missing service is "Harbolt".
std::optional<BTKCDictionary> _BTKCGetDataCopy(int* status, const char* account, const char* service,
                                               bool synchronizable);
int _BTKCSetData(const char* account, const char* label, const BTKCDictionary& dictionary,
                 const char* service, bool synchronizable);
int _BTKCDeleteItem(const char* account, const char* service, bool synchronizable);

// Classic and Quasp values (texts).
int BTKCSetData(int type, const char* address, const char* value);
// Several values of one device in one write: they are stored together or not at all.
int BTKCSetDataValues(const char* address, std::initializer_list<std::pair<int, const char*>> values);
// Copies the value, NUL-terminated, into buffer (capacity *length bytes) and sets *length to
// its length; a missing item or value leaves an empty string and 0.
int BTKCGetData(int type, const char* address, char* buffer, size_t* length);
int BTKCDeleteData(const char* address, int mask);
int BTKCDeleteAllData(int mask);
int BTKCCopyPairedDevices(std::vector<Device*>& devices);
// Nothing to set up or tear down: both answer 0.
int BTKCInitialize();
int BTKCTerminate();

// LE values (bytes). Length 0 removes the value.
int BTKCSetLEData(const LeDeviceAddress& address, const LeDeviceId& identifier, int type,
                  const uint8_t* bytes, size_t length, bool synchronized);
int _BTKCCopyLEData(const LeDeviceAddress& address, int type, std::vector<uint8_t>* out, size_t* length,
                    const char* service, bool synchronizable);
void BTKCCopyLEData(const LeDeviceAddress& address, int type, std::vector<uint8_t>* localBuffer,
                    size_t* localLength, int* localStatus, std::vector<uint8_t>* syncedBuffer,
                    size_t* syncedLength, int* syncedStatus);
int BTKCDeleteLEData(const LeDeviceAddress& address);
int BTKCCopyLEAddresses(LeAddressMap& addresses, const char* service, bool synchronizable);
int BTKCCopyLocalLEAddresses(LeAddressMap& addresses);
int BTKCCopySyncedLEAddresses(LeAddressMap& addresses);
// The key name of an LE key type; none for 11 and above 16.
std::optional<std::string> BTKCLEKeyName(int type);

// Global roots.
int BTKCCopyGlobalData(int type, uint8_t* buffer, size_t capacity, size_t* length);
int BTKCSetGlobalData(int type, const uint8_t* bytes, size_t length);
int BTKCDeleteGlobalData(int type);
// The account of a global type; none for an invalid one.
const char* BTKCGlobalAccount(int type);
