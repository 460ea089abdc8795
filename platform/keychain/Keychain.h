#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/objects/Error.h"

// The platform keychain: generic password items by service, account, access group and
// synchronisable flag, kept in an SQLite store below the system root
// ("/var/Keychains/keychain-2.db"). Secrets are encrypted at rest with AES-256-GCM under a key
// in a file only its owner can read ("/var/Keychains/keychain.key", mode 0600, created on first
// use). No secret reaches a log or an error text. Nothing synchronises on this system: the
// synchronisable flag only keeps the two copies of an item apart.
//
// A store written before items had a synchronisable flag, label, accessibility and sync view
// hint is upgraded in place on first use, keeping every item. While that upgrade cannot run
// (another process holds the store), every call answers kStatusUpgradePending.
namespace platform::keychain {

inline constexpr const char* kErrorDomain = "com.zelko.keychain";
enum : int {
    kErrorStore = 1,
    kErrorDuplicateItem = 2,
    kErrorItemNotFound = 3,
    kErrorDecode = 4,
    kErrorKey = 5,
    kErrorUpgradePending = 6
};

// Statuses of the query interface below.
enum : int {
    kStatusSuccess = 0,
    kStatusIO = -36,
    kStatusParam = -50,
    kStatusDuplicateItem = -25299,
    kStatusItemNotFound = -25300,
    kStatusDecode = -26275,
    kStatusUpgradePending = -34019,
    kStatusKeyUnavailable = -25308,  // the store's key cannot be read or made
};

// Accessibility classes as stored.
inline constexpr const char* kAccessibleAlwaysThisDeviceOnly = "always-this-device-only";
inline constexpr const char* kAccessibleAlways = "always";
// The sync view of master keys.
inline constexpr const char* kSyncViewMasterKeys = "master-keys";

struct Item {
    std::string service;
    std::string account;
    std::string accessGroup;
};

// Everything stored about an item but its secret.
struct Attributes {
    Attributes() = default;
    Attributes(std::string service_, std::string account_, std::string accessGroup_,
               bool synchronizable_ = false, std::string label_ = {},
               std::string accessibility_ = kAccessibleAlwaysThisDeviceOnly, std::string syncViewHint_ = {})
        : service(std::move(service_)),
          account(std::move(account_)),
          accessGroup(std::move(accessGroup_)),
          synchronizable(synchronizable_),
          label(std::move(label_)),
          accessibility(std::move(accessibility_)),
          syncViewHint(std::move(syncViewHint_)) {}
    std::string service;
    std::string account;
    std::string accessGroup;
    bool synchronizable = false;
    std::string label;  // empty: none
    std::string accessibility = kAccessibleAlwaysThisDeviceOnly;
    std::string syncViewHint;  // empty: none
};

struct FoundItem {
    Attributes attributes;
    std::optional<std::string> secret;  // only when asked for
};

// Which items a call applies to: every attribute that is given must match.
struct Query {
    std::optional<std::string> service;
    std::optional<std::string> account;
    std::optional<std::string> accessGroup;
    std::optional<bool> synchronizable;
};

struct Changes {
    std::optional<std::string> secret;
    std::optional<std::string> label;
    std::optional<std::string> accessGroup;
};

// The matching items, ordered by service, account, group and flag; limit 0 takes all. Secrets are
// opened only with returnSecret. kStatusItemNotFound when nothing matches.
int copyMatching(const Query& query, bool returnSecret, size_t limit, std::vector<FoundItem>& out);
// Adds an item; kStatusDuplicateItem when one with its service, account, group and flag exists.
int addItem(const Attributes& attributes, const std::string& secret);
// Changes every matching item, all or none: kStatusItemNotFound when nothing matches,
// kStatusDuplicateItem when a change of group would meet an item already in that group.
int updateItems(const Query& query, const Changes& changes);
// Deletes every matching item; kStatusItemNotFound when nothing matches.
int deleteItems(const Query& query);

// Items that are not synchronisable, by service, account and group, with error objects.
// Adds an item; an item with the same service, account and group already stored fails with
// kErrorDuplicateItem.
bool SecItemAdd(const Item& item, const std::string& secret, Error* error);
// The secret of an item.
std::optional<std::string> SecItemCopySecret(const Item& item, Error* error);
// Stores the secret of an item, adding the item or replacing its secret.
bool SecItemUpdate(const Item& item, const std::string& secret, Error* error);
// Deletes one item; an item that is not there is not an error.
bool SecItemDelete(const Item& item, Error* error);
// The items of one access group (secrets left out), synchronisable ones included.
std::optional<std::vector<Item>> SecItemsInAccessGroup(const std::string& accessGroup, Error* error);
// Deletes every item of any of the groups; no item in them is not an error.
bool SecItemDeleteAllWithAccessGroups(const std::vector<std::string>& accessGroups, Error* error);

// Paths of the store and its key (below the system root).
std::string storePath();
std::string keyPath();

}  // namespace platform::keychain
