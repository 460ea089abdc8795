#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "installation/lib/PVBundleMetadata.h"
#include "platform/containers/ContainerManager.h"
#include "platform/objects/Error.h"
#include "platform/objects/URL.h"
#include "platform/objects/Value.h"

class PVExecutableBundle;

// Container status.
enum PVContainerStatus : unsigned long {
    PVContainerStatusLive = 1,
    PVContainerStatusTemporary = 2,
    PVContainerStatusSafeHarbor = 3
};

// Replacement reasons.
enum PVContainerReplacementReason : long {
    PVContainerReplacementReasonDemotion = 1,
    PVContainerReplacementReasonReplace = 2,
    PVContainerReplacementReasonNewContainer = 3,
};

// Option bits of allContainersForIdentifier.
enum PVContainerOptions : unsigned {
    PVContainerOptionBundleContainers = 1,
    PVContainerOptionDataContainers = 2,
    PVContainerOptionFailIfNoBundleContainer = 4,
    PVContainerOptionGroupContainers = 8,
};

extern const char* const PVSafeHarborInfoKey;              // "com.zelko.Holdvane.SafeHarborInfo"
extern const char* const PVParentBundleIDInfoKey;          // "com.zelko.Provisia.ParentBundleID"
extern const char* const PVContentProtectionClassInfoKey;  // "com.zelko.Provisia.ContentProtectionClass"
extern const char* const
    PVBundleMaxLinkedSDKVersionInfoKey;                   // "com.zelko.Provisia.BundleMaxLinkedSDKVersion"
extern const char* const PVDemotionCompleteNotification;  // "ProvisiaDemotionCompleteNotification"

// Posts a system-wide notification with user info; replaceable so that tests see the posts.
using PVNotificationPoster = std::function<void(const std::string& name, const platform::Value& userInfo)>;
void PVSetNotificationPoster(PVNotificationPoster poster);

// A container of the container manager, with the status the installer tracks.
class PVContainer : public std::enable_shared_from_this<PVContainer> {
  public:
    explicit PVContainer(platform::containers::Container container);
    virtual ~PVContainer() = default;
    // Wraps the container; nothing when it cannot be wrapped.
    template <class T = PVContainer>
    static std::shared_ptr<T> initWithContainer(const platform::containers::Container& c) {
        auto p = std::make_shared<T>(c);
        PVContainer* base = p.get();
        if (!base->_init()) return nullptr;
        return p;
    }

    template <class T = PVContainer>
    static std::shared_ptr<T> containerWithIdentifier(const std::string& identifier, uint64_t contentClass,
                                                      bool createIfNeeded, bool* created,
                                                      platform::Error* error);
    template <class T = PVContainer>
    static std::shared_ptr<T> tempContainerWithIdentifier(const std::string& identifier,
                                                          uint64_t contentClass, platform::Error* error);
    template <class T = PVContainer>
    static std::optional<std::vector<std::shared_ptr<T>>> containersWithClass(uint64_t contentClass,
                                                                              platform::Error* error);
    static std::optional<std::vector<std::shared_ptr<PVContainer>>> allContainersForIdentifier(
        const std::string& identifier, unsigned options, platform::Error* error);
    static std::shared_ptr<class PVBundleContainer> _bundleContainerForIdentifier(
        const std::string& identifier, platform::Error* error);
    static std::optional<std::vector<std::string>> _groupContainerIdentifiersForBundleId(
        const std::string& identifier);

    const platform::containers::Container& container() const { return container_; }
    unsigned long status() const { return status_; }
    std::optional<platform::URL> containerURL() const;
    uint64_t contentClass() const { return container_.containerClass(); }
    uint64_t diskUsage() const;
    std::string description() const;

    bool makeContainerLiveWithError(platform::Error* error) {
        return makeContainerLiveReplacingContainer(nullptr, PVContainerReplacementReasonNewContainer, error);
    }
    virtual bool makeContainerLiveReplacingContainer(const PVContainer* existing, long reason,
                                                     platform::Error* error);
    bool purgeContentWithError(platform::Error* error);
    // Gives the container's directory a new name; the wrapper follows it.
    bool regenerateDirectoryUUIDWithError(platform::Error* error) { return container_.regenerateDirectoryUUID(error); }
    bool captureStoreDataFromDirectory(const platform::URL& directory, bool doCopy, bool failureIsFatal,
                                       platform::Error* error);

  protected:
    virtual bool _init();
    // The container manager's object, and the fields that follow its moves.
    platform::containers::Container container_;
    unsigned long status_ = PVContainerStatusLive;
};

class PVBundleContainer : public PVContainer {
  public:
    using PVContainer::PVContainer;

    static std::shared_ptr<PVBundleContainer> appBundleContainerWithIdentifier(const std::string& id,
                                                                               bool create, bool* created,
                                                                               platform::Error* error);
    static std::shared_ptr<PVBundleContainer> vpnPluginBundleContainerWithIdentifier(const std::string& id,
                                                                                     bool create,
                                                                                     bool* created,
                                                                                     platform::Error* error);
    static std::shared_ptr<PVBundleContainer> extensoPluginBundleContainerWithIdentifier(
        const std::string& id, bool create, bool* created, platform::Error* error);
    static std::shared_ptr<PVBundleContainer> tempAppBundleContainerWithIdentifier(const std::string& id,
                                                                                   platform::Error* error);
    static std::shared_ptr<PVBundleContainer> tempVPNPluginBundleContainerWithIdentifier(
        const std::string& id, platform::Error* error);
    static std::shared_ptr<PVBundleContainer> tempExtensoPluginBundleContainerWithIdentifier(
        const std::string& id, platform::Error* error);
    static std::optional<std::vector<std::shared_ptr<PVBundleContainer>>> allAppBundleContainersWithError(
        platform::Error* error);
    static std::optional<std::vector<std::shared_ptr<PVBundleContainer>>>
    allVPNPluginBundleContainersWithError(platform::Error* error);
    static bool updateJubrelMetadataForAppWithIdentifier(const std::string& identifier,
                                                         const platform::Value& data, platform::Error* error);

    const std::shared_ptr<PVExecutableBundle>& bundle() const { return bundle_; }
    void setBundle(std::shared_ptr<PVExecutableBundle> b) { bundle_ = std::move(b); }
    std::optional<PVBundleMetadata> bundleMetadataWithError(platform::Error* error);
    void setBundleMetadata(std::optional<PVBundleMetadata> m) { bundleMetadata_ = std::move(m); }
    bool saveBundleMetadataWithError(platform::Error* error);
    bool captureBundleByMoving(const std::shared_ptr<PVExecutableBundle>& bundle, platform::Error* error);
    bool makeContainerLiveReplacingContainer(const PVContainer* existing, long reason,
                                             platform::Error* error) override;
    uint32_t bundleMaxLinkedSDKVersion();

  protected:
    bool _init() override;

  private:
    std::shared_ptr<PVExecutableBundle> bundle_;
    std::optional<PVBundleMetadata> bundleMetadata_;
};

class PVDataContainer : public PVContainer {
  public:
    using PVContainer::PVContainer;
    // Returns the container of the bundle's data-container class: PVPluginDataContainer for
    // extensions, PVDataContainer otherwise.
    static std::shared_ptr<PVDataContainer> dataContainerForExecutableBundle(const PVExecutableBundle& bundle,
                                                                             bool createIfNeeded,
                                                                             bool temporary, bool* created,
                                                                             platform::Error* error);
    int contentProtectionClass();
    void setContentProtectionClass(int cls);

  private:
    int contentProtectionClass_ = 0;
};

class PVPluginDataContainer : public PVDataContainer {
  public:
    using PVDataContainer::PVDataContainer;
    static std::shared_ptr<PVPluginDataContainer> pluginDataContainerWithIdentifier(const std::string& id,
                                                                                    bool create,
                                                                                    bool* created,
                                                                                    platform::Error* error);
    std::optional<std::string> parentBundleID();
    void setParentBundleID(const std::string& id);

  private:
    std::optional<std::string> parentBundleID_;
};

class PVGroupContainer : public PVDataContainer {
  public:
    using PVDataContainer::PVDataContainer;
    static std::shared_ptr<PVGroupContainer> groupContainerWithIdentifier(const std::string& id,
                                                                          bool createIfNeeded,
                                                                          platform::Error* error);
};

// The container manager's class for a content class; nothing for classes outside 1 to 8.
std::optional<uint64_t> PVContainerManagerClassForContentClass(uint64_t contentClass);
// An error of the container manager that says "no such container".
bool PVIsContainerNotFoundError(const platform::Error& error);

// Class methods of PVContainer: the receiving class T wraps what the container manager answers.
namespace pvcontainer_detail {
bool lookUp(const std::string& identifier, uint64_t contentClass, bool createIfNeeded, bool* created,
            std::optional<platform::containers::Container>* found, platform::Error* error);
bool freshTemporary(const std::string& identifier, uint64_t contentClass,
                    std::optional<platform::containers::Container>* found, platform::Error* error);
std::optional<std::vector<platform::containers::Container>> listClass(uint64_t contentClass,
                                                                      platform::Error* error);
void wrapFailed(const platform::containers::Container& c, platform::Error* error);
void listedWrapFailed(const platform::containers::Container& c);
}  // namespace pvcontainer_detail

template <class T>
std::shared_ptr<T> PVContainer::containerWithIdentifier(const std::string& identifier, uint64_t contentClass,
                                                        bool createIfNeeded, bool* created,
                                                        platform::Error* error) {
    std::optional<platform::containers::Container> found;
    if (!pvcontainer_detail::lookUp(identifier, contentClass, createIfNeeded, created, &found, error))
        return nullptr;
    auto wrapped = initWithContainer<T>(*found);
    if (!wrapped) pvcontainer_detail::wrapFailed(*found, error);
    return wrapped;
}

template <class T>
std::shared_ptr<T> PVContainer::tempContainerWithIdentifier(const std::string& identifier,
                                                            uint64_t contentClass, platform::Error* error) {
    std::optional<platform::containers::Container> found;
    if (!pvcontainer_detail::freshTemporary(identifier, contentClass, &found, error)) return nullptr;
    auto wrapped = initWithContainer<T>(*found);
    if (!wrapped) pvcontainer_detail::wrapFailed(*found, error);
    return wrapped;
}

template <class T>
std::optional<std::vector<std::shared_ptr<T>>> PVContainer::containersWithClass(uint64_t contentClass,
                                                                                platform::Error* error) {
    auto all = pvcontainer_detail::listClass(contentClass, error);
    if (!all) return std::nullopt;
    std::vector<std::shared_ptr<T>> out;
    for (const auto& c : *all) {
        if (auto w = initWithContainer<T>(c))
            out.push_back(std::move(w));
        else
            pvcontainer_detail::listedWrapFailed(c);
    }
    return out;
}
