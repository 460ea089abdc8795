#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/objects/Error.h"
#include "platform/objects/Value.h"

// The one place where the installation programs touch the file system below the level of
// bundles and containers. Stateless: every operation acts with the calling thread's
// credentials, works on file URLs, and hands an error back through an optional out-parameter
// (left untouched on success). File-system failures are POSIX-domain errors whose code is the
// failing call's error number; installation errors are in PVInstallerErrorDomain.
class PVFileManager {
  public:
    static PVFileManager& defaultManager();

    // The entries that ownership standardisation and other walks see.
    struct TreeEntry {
        std::string path;
        struct stat st;
        enum class Info { Directory, DirectoryPost, File, Symlink, Other } info;
        int level = 0;
    };
    using TraverseBlock = std::function<bool(const TreeEntry& entry, platform::Error* error)>;
    using ClassPredicate = std::function<bool(int currentClass)>;

    bool removeItemAtURL(const platform::URL& url, platform::Error* error);

    bool createDirectoryAtURL(const platform::URL& url, bool withIntermediateDirectories, mode_t mode,
                              int protectionClass, platform::Error* error);
    bool createDirectoryAtURL(const platform::URL& url, bool withIntermediateDirectories, mode_t mode,
                              platform::Error* error) {
        return createDirectoryAtURL(url, withIntermediateDirectories, mode, -1, error);
    }

    bool copyItemAtURL(const platform::URL& src, const platform::URL& dst, platform::Error* error) {
        return _copyItemAtURL(src, dst, true, error);
    }
    bool copyItemIfExistsAtURL(const platform::URL& src, const platform::URL& dst, platform::Error* error) {
        return _copyItemAtURL(src, dst, false, error);
    }
    bool moveItemAtURL(const platform::URL& src, const platform::URL& dst, platform::Error* error) {
        return _moveItemAtURL(src, dst, true, error);
    }
    bool moveItemIfExistsAtURL(const platform::URL& src, const platform::URL& dst, platform::Error* error) {
        return _moveItemAtURL(src, dst, false, error);
    }
    bool _copyItemAtURL(const platform::URL& src, const platform::URL& dst, bool failIfSrcMissing,
                        platform::Error* error);
    bool _moveItemAtURL(const platform::URL& src, const platform::URL& dst, bool failIfSrcMissing,
                        platform::Error* error);

    std::optional<platform::URL> createTemporaryDirectoryInDirectoryURL(const platform::URL& directory,
                                                                        platform::Error* error);

    bool _traverseDirectory(const platform::URL& root, platform::Error* error, const TraverseBlock& block);

    // Gives every entry of the tree the owner and group, mode 0755 (directories) or 0644
    // (everything else; links keep theirs), optionally without ACLs and with the standard
    // protection class; with validateSymlinks every link must resolve inside the tree. The
    // walk goes by descriptors and stops at the first failure (NO and its error). A file
    // with other hard links is replaced by its own copy first, so that nothing outside the
    // tree changes.
    bool standardizeOwnershipAtURL(const platform::URL& url, uid_t uid, gid_t gid, bool validateSymlinks,
                                   bool removeACLs, bool setProtectionClass, platform::Error* error);
    // The same for the entry `name` of an open directory (`displayPath` names it in errors).
    // With `mayTake`, an entry it refuses (given the entry's status as opened) stops the walk
    // before that entry changes.
    using OwnerCheck = std::function<bool(const struct stat&)>;
    bool standardizeOwnershipAt(int dirFd, const std::string& name, const std::string& displayPath, uid_t uid,
                                gid_t gid, bool validateSymlinks, bool removeACLs, bool setProtectionClass,
                                platform::Error* error, const OwnerCheck* mayTake = nullptr);
    bool _removeACLAtPath(const std::string& path, bool isDir, platform::Error* error);
    bool _removeACLAtFd(int fd, const std::string& path, bool isDir, platform::Error* error);
    // Removes the entry `name` of an open directory and everything below it, following no link.
    bool removeItemAt(int dirFd, const std::string& name, const std::string& displayPath,
                      platform::Error* error);

    std::optional<std::vector<platform::URL>> urlsForItemsInDirectoryAtURL(const platform::URL& directory,
                                                                           bool ignoringSymlinks,
                                                                           platform::Error* error);

    bool createSymbolicLinkAtURL(const platform::URL& link, const platform::URL& destination,
                                 platform::Error* error);
    std::optional<platform::URL> destinationOfSymbolicLinkAtURL(const platform::URL& link,
                                                                platform::Error* error);

    bool itemExistsAtURL(const platform::URL& url, platform::Error* error);
    bool itemExistsAtURL(const platform::URL& url) { return itemExistsAtURL(url, nullptr); }
    bool itemDoesNotExistAtURL(const platform::URL& url);

    bool dataProtectionClassOfItemAtURL(const platform::URL& url, int* protectionClass,
                                        platform::Error* error);
    bool setDataProtectionClassOfItemAtURL(const platform::URL& url, int protectionClass,
                                           const ClassPredicate& predicate, platform::Error* error);

    bool captureStoreDataFromDirectory(const platform::URL& source, const platform::URL& destination,
                                       bool doCopy, bool failureIsFatal, platform::Error* error);

    std::optional<platform::URL> realPathForURL(const platform::URL& suspicious, const platform::URL& base);
    std::optional<platform::URL> _realPathForURL(const platform::URL& url,
                                                 bool allowNonExistentPathComponents);
    std::optional<platform::URL> _realPathWhatExistsInPath(const std::string& path);
    bool _validateSymlink(const std::optional<std::string>& path, int startingDepth, int* endingDepth);

    bool markBundleAsPlaceholder(const platform::URL& bundle, platform::Error* error);
    bool bundleAtURLIsPlaceholder(const platform::URL& bundle);
    bool setInstallType(uint64_t installType, const platform::URL& bundle, platform::Error* error);
    std::optional<uint64_t> installTypeForBundle(const platform::URL& bundle, platform::Error* error);
    bool setUniqueInstallID(const std::optional<std::string>& installID, const platform::URL& bundle,
                            platform::Error* error);
    std::optional<std::string> uniqueInstallIDForBundle(const platform::URL& bundle, platform::Error* error);

    uint64_t diskUsageForURL(const platform::URL& url);

    // Extended-attribute names as stored on this system.
    static const char* const kPlaceholderAttribute;
    static const char* const kInstallTypeAttribute;
    static const char* const kUniqueInstallIDAttribute;
    static const char* const kProtectionClassAttribute;

  private:
    PVFileManager() = default;
    bool _removeACLFailure(const platform::Error& underlying, platform::Error* error);
};

// Copies the entry `srcName` of one open directory to `dstName` of another, with its data and
// metadata, a directory with its contents, a link as a link; 0 or the failing call's errno.
int PVCopyEntryAt(int srcDir, const std::string& srcName, int dstDir, const std::string& dstName);

// Replaces the entry `name` of an open directory, the regular file open as `fd` with status
// `st`, by a copy of its own (data, attributes, times, permission bits), so that a change of
// its mode, owner or attributes reaches no other hard link of it. The copy's descriptor, or
// -1 with errno.
int PVUnshareFileAt(int dirFd, const std::string& name, int fd, const struct stat& st);
// Gives the file at `path` (never through a final link) the mode; a file with other hard
// links is first replaced by its own copy. 0 or the failing call's errno.
int PVChangeModeOfOwnCopy(const std::string& path, mode_t mode);
