/*
 * Turns a staged directory into a live safe harbor container. The staged directory has to hold
 * Info/Info.plist, which is stored as an info value of the container, and a Container directory,
 * whose entries are moved in. The description is read before anything is created, the container is
 * filled before it is made live, and the staged directory is deleted last. Once the new container
 * exists, each failure goes through failAndUndo, which reports the error, moves entries back and
 * destroys the container.
 */
#include "installation/helper/PVSafeHarborManager.h"

#include <fcntl.h>

#include <cerrno>
#include <vector>

#include "installation/helper/PVHFileOps.h"
#include "installation/lib/PVContainer.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVFileManager.h"
#include "installation/lib/PVLogging.h"
#include "platform/plist/FileIO.h"
#include "platform/plist/PropertyList.h"

using platform::Error;
using platform::URL;
using platform::Value;

namespace {

// A safe-harbor description is small; a larger file is refused, not read.
constexpr size_t kMaxDescriptionSize = size_t(1) << 20;

// Opens each step relative to the descriptor before it, so neither Info nor Info.plist may be a
// symbolic link. A missing, oversized, unparsable or non-dictionary file gives the same empty
// result, which the caller reports as one error.
std::optional<Value> readDescription(int sourceFd) {
    PVFd infoDir = PVHOpenDirectoryAt(sourceFd, "Info");
    if (!infoDir) return std::nullopt;
    PVFd file(openat(infoDir.fd, "Info.plist", O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file) return std::nullopt;
    // Reading through /proc/self/fd reaches the file already opened, for example /proc/self/fd/7
    // for descriptor 7, where using the name again could reach another file.
    std::optional<std::string> bytes =
        platform::plist::readWholeFile("/proc/self/fd/" + std::to_string(file.fd), nullptr, kMaxDescriptionSize);
    if (!bytes) return std::nullopt;
    std::optional<Value> plist = platform::plist::parse(*bytes);
    if (!plist || !plist->asDictionary()) return std::nullopt;
    return plist;
}

}  // namespace

PVSafeHarborManager& PVSafeHarborManager::defaultManager() {
    // Allocated once and never deleted, so the reference stays valid even while static objects are
    // being destroyed at exit.
    static PVSafeHarborManager* const manager = new PVSafeHarborManager();
    return *manager;
}

bool PVSafeHarborManager::fromPVH_createSafeHarborWithIdentifier(const std::string& identifier, int32_t containerType,
                                                                 const std::optional<URL>& migrateDataFrom,
                                                                 Error* error) {
    // The error is created and logged even if the caller passed no slot for it. The result is
    // false in every case, so call sites can return it directly.
    auto failWith = [&](long code, const Error* underlying, const char* format, auto... args) {
        Error e = PVCreateAndLogError(PVInstallerErrorDomain, code, underlying, nullptr, format, args...);
        if (error) *error = std::move(e);
        return false;
    };
    const long type = containerType;
    if (type != 2 && type != 4 && type != 6 && type != 7)
        return failWith(25, nullptr, "Safe harbors are not supported for container type %ld", type);

    const std::string sourcePath = migrateDataFrom ? migrateDataFrom->path() : std::string();
    const std::string infoPath = sourcePath + "/Info/Info.plist";
    // Without migrateDataFrom the descriptor stays invalid, no description is found and the call
    // ends with code 31. The argument is therefore required in practice, and the dereference at
    // the end of the method relies on that.
    PVFd sourceFd = migrateDataFrom ? PVHOpenDirectory(sourcePath) : PVFd();
    std::optional<Value> description = sourceFd ? readDescription(sourceFd.fd) : std::nullopt;
    if (!description) return failWith(31, nullptr, "Could not load safe harbor Info.plist at path %s", infoPath.c_str());

    bool created = false;
    Error containerError;
    std::shared_ptr<PVDataContainer> container = PVContainer::containerWithIdentifier<PVDataContainer>(
        identifier, uint64_t(type), true, &created, &containerError);
    if (!container) {
        const std::string why = PVErrorDescription(containerError);
        return failWith(21, &containerError, "Failed to create container with identifier %s of type %ld: %s",
                        identifier.c_str(), type, why.c_str());
    }
    // An existing container is refused through failWith, not failAndUndo: undoing here would
    // destroy a safe harbor that this call did not create.
    if (!created)
        return failWith(32, nullptr, "Safe harbor already exists with identifier %s for type %ld", identifier.c_str(),
                        type);

    // From here on a failure takes the new container away again. What was moved into it goes
    // back to the staged directory first, so that the caller's data is never lost with it.
    std::vector<std::string> moved;
    // Declared ahead of undo, which captures them by reference, and filled in later. A failure
    // before the move loop finds `moved` empty, so undo does not touch descriptors that are still
    // invalid.
    PVFd stagedFd;
    PVFd containerFd;
    std::string containerPath;
    auto undo = [&] {
        for (const std::string& name : moved) {
            Error backError;
            if (PVHMoveEntryAt(containerFd.fd, name, containerPath + "/" + name, stagedFd.fd, name,
                               sourcePath + "/Container/" + name, false, &backError) == PVHMoveResult::Failed)
                PVLOG_ERROR("Failed to move %s back to %s : %s", (containerPath + "/" + name).c_str(),
                            (sourcePath + "/Container/" + name).c_str(), PVErrorDescription(backError).c_str());
        }
        // The callback holds its own copies of the identifier and type, so it does not depend on
        // this call's locals, however late it runs.
        const std::string id = identifier;
        container->container().destroy([id, type](std::optional<Error> destroyError) {
            if (destroyError)
                PVLOG_ERROR("Failed to destroy safe harbor container from failed register operation for identifier "
                            "%s container type %ld : %s",
                            id.c_str(), type, PVErrorDescription(*destroyError).c_str());
        });
        return false;
    };
    auto failAndUndo = [&](long code, const Error* underlying, const char* format, auto... args) {
        // Reports the original failure before undoing; problems during the undo are only logged
        // and do not replace it.
        failWith(code, underlying, format, args...);
        return undo();
    };

    std::optional<URL> containerURL = container->containerURL();
    if (containerURL) {
        containerPath = containerURL->path();
        containerFd = PVHOpenDirectory(containerPath);
    }
    if (!containerFd) {
        // Without a URL no open was tried and errno would be left over from something else, so
        // ENOENT is used.
        Error urlError = PVPosixError(containerURL ? errno : ENOENT);
        const std::string why = PVErrorDescription(urlError);
        return failAndUndo(21, &urlError,
                           "Failed to get URL for new safe harbor container with identifier %s type %ld: %s",
                           identifier.c_str(), type, why.c_str());
    }
    Error attributeError;
    if (!container->container().setInfoValue(PVSafeHarborInfoKey, *description, &attributeError)) {
        const std::string why = PVErrorDescription(attributeError);
        return failAndUndo(21, &attributeError,
                           "Failed to set safe harbor attribute on new safe harbor container with identifier %s "
                           "type %ld: %s",
                           identifier.c_str(), type, why.c_str());
    }
    std::vector<std::string> items;
    stagedFd = PVHOpenDirectoryAt(sourceFd.fd, "Container");
    // A missing Container directory is a failure, but an empty one is not: the loop below then has
    // nothing to do. Links are left out of the list and stay in the staged directory.
    if (!stagedFd || !PVHListDirectory(stagedFd.fd, true, &items)) {
        Error listError = PVPosixError(errno);
        const std::string why = PVErrorDescription(listError);
        return failAndUndo(21, &listError, "Failed to get URLs for items in safe harbor's container directory at %s : %s",
                           (sourcePath + "/Container").c_str(), why.c_str());
    }
    PVFileManager& fm = PVFileManager::defaultManager();
    for (const std::string& name : items) {
        const std::string from = sourcePath + "/Container/" + name;
        const std::string to = containerPath + "/" + name;
        Error removeError;
        // A non-empty directory of the same name in the new container would make the rename fail,
        // so it is cleared first. A failed removal is only logged, as the move that follows
        // decides the outcome.
        if (!fm.removeItemAt(containerFd.fd, name, to, &removeError))
            PVLOG_ERROR("Failed to remove destination of safe harbor install %s : %s", to.c_str(),
                        PVErrorDescription(removeError).c_str());
        Error moveError;
        switch (PVHMoveEntryAt(stagedFd.fd, name, from, containerFd.fd, name, to, false, &moveError)) {
            case PVHMoveResult::Moved:
                // Only entries that really moved are recorded, which limits undo to what this call
                // put into the container.
                moved.push_back(name);
                break;
            // The entry vanished after the listing, so there is nothing to move and nothing to
            // undo.
            case PVHMoveResult::SourceMissing:
                break;
            case PVHMoveResult::SourceIsLink:
                // A link put there since the listing: neither moved nor followed.
                PVLOG_ERROR("Not moving the symbolic link %s", from.c_str());
                break;
            case PVHMoveResult::Failed: {
                const std::string why = PVErrorDescription(moveError);
                return failAndUndo(21, &moveError, "Failed to move %s to %s : %s", from.c_str(), to.c_str(),
                                   why.c_str());
            }
        }
    }
    Error structureError;
    // Has to come after the loop, which removes container entries that share a name with a staged
    // one, and before the container goes live, while a failure can still be undone.
    if (!container->container().recreateDefaultStructure(&structureError)) {
        const std::string why = PVErrorDescription(structureError);
        return failAndUndo(21, &structureError,
                           "Failed to recreate default container structure for container with identifier %s type "
                           "%ld: %s",
                           identifier.c_str(), type, why.c_str());
    }
    Error liveError;
    // The last step that can fail the call; nothing after it may run undo, because the container
    // is then in use.
    if (!container->makeContainerLiveWithError(&liveError)) {
        const std::string why = PVErrorDescription(liveError);
        return failAndUndo(21, &liveError,
                           "Failed to make safe harbor active for container with identifier %s type %ld: %s",
                           identifier.c_str(), type, why.c_str());
    }
    // A failure is only logged. The container is live and holds the data, so returning false would
    // wrongly tell the caller that no safe harbor was made.
    if (!fm.removeItemAtURL(*migrateDataFrom, nullptr))
        PVLOG_ERROR("Failed to remove safe harbor directory at %s", sourcePath.c_str());
    return true;
}
