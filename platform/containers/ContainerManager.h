#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/objects/Error.h"
#include "platform/objects/URL.h"
#include "platform/objects/UUID.h"
#include "platform/objects/Value.h"

// The container manager: every app, extension, VPN plug-in, framework and shared group lives
// in a container of this store. Containers are directories named by a UUID below
// "/private/var/containers" (below the root), one subdirectory per class; their metadata
// (identifier, temporary flag, info values, protection class, cached code-signing
// information) lives apart in "/private/var/containers/.metadata", out of reach of the
// container's owner. The store is shared by every installation program, so every operation
// holds an exclusive lock on the store's lock file while it reads or changes it.
//
// Identifiers name containers but never become part of a path; an identifier with path
// syntax is refused.
namespace platform::containers {

extern const char* const kErrorDomain;  // "HoldvaneErrorDomain"

enum ErrorCode : int64_t {
    kErrorGeneric = 1,
    kErrorIO = 5,
    kErrorInvalidIdentifier = 11,
    kErrorInvalidClass = 12,
    kErrorNotTemporary = 13,
    kErrorNotDataContainer = 14,
    kErrorAlreadyExists = 17,
    kErrorNotFound = 21,
    kErrorNoInfoValue = 24,
};

enum ContainerClass : uint64_t {
    kAppBundle = 1,
    kAppData = 2,
    kExtensionBundle = 3,
    kExtensionData = 4,
    kVPNPluginBundle = 5,
    kVPNPluginData = 6,
    kSharedGroup = 7,
    kFrameworkBundle = 8,
    kSystemGroup = 13,
};

enum ReplaceReason : uint64_t { kReasonDemotion = 1, kReasonReplace = 2, kReasonNewContainer = 3 };

// Status of a data-protection change: 1 success, anything else a failure code.
inline constexpr uint64_t kProtectionStatusSuccess = 1;

// The extended attribute that holds a file's data-protection class (32-bit integer).
extern const char* const kProtectionClassAttribute;

bool isKnownClass(uint64_t cls);
bool isDataClass(uint64_t cls);
// Non-empty, at most 255 bytes, no "/", no "..", not ".", no NUL or control characters.
bool isValidIdentifier(std::string_view identifier);

using Completion = std::function<void(std::optional<Error>)>;

// One container of the store. A handle: it names the container by class and directory UUID;
// every operation reads the store again.
class Container {
  public:
    uint64_t containerClass() const { return class_; }
    const std::string& identifier() const { return identifier_; }
    const UUID& uuid() const { return uuid_; }
    bool isTemporary() const { return temporary_; }
    URL url() const;
    std::string path() const;

    // An info value; code 24 when there is none, 21 when the container is gone.
    std::optional<Value> infoValueForKey(std::string_view key, Error* error) const;
    bool setInfoValue(std::string_view key, const Value& value, Error* error) const;
    bool removeInfoValue(std::string_view key, Error* error) const;
    std::optional<Value> info(Error* error) const;

    // Creates what is missing of the class's standard directories.
    bool recreateDefaultStructure(Error* error) const;
    // Gives the container directory a new UUID name (the handle follows).
    bool regenerateDirectoryUUID(Error* error);
    // Removes everything inside a data container, then recreates its default structure.
    bool wipe(Error* error) const;
    // Bytes allocated to the container's files; an error gives 0.
    uint64_t diskUsage(Error* error) const;
    // The container's protection class as last set, 0 when never set.
    int dataProtectionClass(Error* error) const;

    // Takes the container out of the store at once; its files are removed afterwards on the
    // manager's queue, where the completion runs.
    void destroy(Completion completion) const;
    bool destroySync(Error* error) const;

  private:
    friend class ContainerManager;
    friend struct ContainerAccess;
    uint64_t class_ = 0;
    std::string identifier_;
    UUID uuid_;
    bool temporary_ = false;
};

class ContainerManager {
  public:
    // The store below the current root.
    static ContainerManager& shared();

    // The live container of the class and identifier; code 21 when there is none.
    std::optional<Container> lookup(uint64_t cls, std::string_view identifier, Error* error);
    // A temporary container of the class and identifier; *existed says whether one was left
    // from an earlier call (it is returned then, not a new one).
    std::optional<Container> temporaryContainer(uint64_t cls, std::string_view identifier, bool* existed,
                                                Error* error);
    // Every live container of the class.
    std::optional<std::vector<Container>> containersOfClass(uint64_t cls, Error* error);
    // Makes the temporary container live in place of `existing` (nil: there must be no live
    // container of that identifier). The replaced container leaves the store at once; its
    // files are removed afterwards and then the completion runs on the manager's queue.
    bool replace(const Container* existing, Container& temporary, uint64_t reason, Completion completion,
                 Error* error);
    // Destroys several containers; the completion gets the first failure.
    void destroyContainers(const std::vector<Container>& containers, Completion completion);

    // Group identifiers that the app's cached entitlements give it
    // ("com.zelko.security.application-groups" of the cached information's
    // "com.zelko.Holdvane.Entitlements"); empty when it has no cached information, or when the
    // information is a placeholder's.
    std::optional<std::vector<std::string>> groupContainerIdentifiers(std::string_view identifier,
                                                                      Error* error);
    // The system group container of the identifier, created when missing.
    std::optional<Container> systemGroupContainer(std::string_view groupIdentifier, Error* error);

    // Code-signing information cached by identifier (code 21 when there is none). It goes when
    // a container of classes 1 to 6 of that identifier leaves the store.
    // The options given with the information ("com.zelko.Holdvane.DataContainerClass",
    // "com.zelko.Holdvane.ParentBundleID", "com.zelko.Holdvane.PlaceholderEntitlements") are kept
    // with it.
    std::optional<Value> codeSigningInfo(std::string_view identifier, Error* error,
                                         std::optional<Value>* options = nullptr);
    bool setCodeSigningInfo(std::string_view identifier, const Value& info, const Value* options,
                            Error* error);
    bool invalidateCodeSigningInfo(std::string_view identifier, Error* error);
    bool invalidateAllCodeSigningInfo(Error* error);

    // Sets the protection class of every file and directory of the container of the class and
    // identifier (symbolic links are never followed) and records it; the completion gets 1 on
    // success. `userBundle` and `retryIfLocked` are accepted for the caller's sake: this store
    // has no locked state to wait for.
    void setDataProtection(uint64_t cls, std::string_view identifier, int protectionClass, bool userBundle,
                           bool retryIfLocked, std::function<void(uint64_t status)> completion);

    // The per-user data migration of the current user's containers. This store keeps no
    // per-user containers, so there is nothing to move: it answers true and leaves
    // `errorCode` alone.
    bool performDataMigrationForCurrentUser(uint64_t* errorCode);

    // Waits until every queued removal and completion has run.
    void drain();

    // Store locations (below the current root).
    static std::string storePath();

  private:
    ContainerManager() = default;
};

}  // namespace platform::containers
