#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/objects/Error.h"

// The platform keychain: generic password items by service, account and access group, kept in
// an SQLite store below the system root ("/var/Keychains/keychain-2.db"). Secrets are encrypted
// at rest with AES-256-GCM under a key in a file only its owner can read
// ("/var/Keychains/keychain.key", mode 0600, created on first use). No secret reaches a log or
// an error text.
namespace platform::keychain {

inline constexpr const char* kErrorDomain = "com.zelko.keychain";
enum : int {
    kErrorStore = 1,
    kErrorDuplicateItem = 2,
    kErrorItemNotFound = 3,
    kErrorDecode = 4,
    kErrorKey = 5
};

struct Item {
    std::string service;
    std::string account;
    std::string accessGroup;
};

// Adds an item; an item with the same service, account and group already stored fails with
// kErrorDuplicateItem.
bool SecItemAdd(const Item& item, const std::string& secret, Error* error);
// The secret of an item.
std::optional<std::string> SecItemCopySecret(const Item& item, Error* error);
// Stores the secret of an item, adding the item or replacing its secret.
bool SecItemUpdate(const Item& item, const std::string& secret, Error* error);
// Deletes one item; an item that is not there is not an error.
bool SecItemDelete(const Item& item, Error* error);
// The items of one access group (secrets left out).
std::optional<std::vector<Item>> SecItemsInAccessGroup(const std::string& accessGroup, Error* error);
// Deletes every item of any of the groups; no item in them is not an error.
bool SecItemDeleteAllWithAccessGroups(const std::vector<std::string>& accessGroups, Error* error);

// Paths of the store and its key (below the system root).
std::string storePath();
std::string keyPath();

}  // namespace platform::keychain
