#include "installation/lib/PVContainer.h"

#include <mutex>
#include <set>

#include "installation/lib/PVErrors.h"
#include "installation/lib/PVExecutableBundle.h"
#include "installation/lib/PVExtensoPluginBundle.h"
#include "installation/lib/PVFileManager.h"
#include "installation/lib/PVGlobalConfiguration.h"
#include "installation/lib/PVLogging.h"
#include "installation/lib/PVUtilities.h"
#include "platform/plist/FileIO.h"

using platform::Error;
using platform::URL;
using platform::Value;
namespace hv = platform::containers;

const char* const PVSafeHarborInfoKey = "com.zelko.Holdvane.SafeHarborInfo";
const char* const PVParentBundleIDInfoKey = "com.zelko.Provisia.ParentBundleID";
const char* const PVContentProtectionClassInfoKey = "com.zelko.Provisia.ContentProtectionClass";
const char* const PVBundleMaxLinkedSDKVersionInfoKey = "com.zelko.Provisia.BundleMaxLinkedSDKVersion";
const char* const PVDemotionCompleteNotification = "ProvisiaDemotionCompleteNotification";

namespace {

void setError(Error* out, Error e) {
    if (out) *out = std::move(e);
}

std::mutex posterMutex;
PVNotificationPoster& poster() {
    static auto* p = new PVNotificationPoster();
    return *p;
}

void post(const std::string& name, const Value& userInfo) {
    PVNotificationPoster p;
    {
        std::lock_guard g(posterMutex);
        p = poster();
    }
    if (p) p(name, userInfo);
}

Value describe(const hv::Container& c) {
    return Value("<container class=" + std::to_string(c.containerClass()) + " identifier=" + c.identifier() +
                 " path=" + c.path() + ">");
}

}  // namespace

void PVSetNotificationPoster(PVNotificationPoster p) {
    std::lock_guard g(posterMutex);
    poster() = std::move(p);
}

std::optional<uint64_t> PVContainerManagerClassForContentClass(uint64_t contentClass) {
    if (contentClass >= 1 && contentClass <= 8) return contentClass;
    return std::nullopt;
}

bool PVIsContainerNotFoundError(const Error& error) {
    return error.is(hv::kErrorDomain, hv::kErrorNotFound);
}

namespace pvcontainer_detail {

namespace {
std::optional<uint64_t> managerClass(uint64_t contentClass, Error* error) {
    auto cls = PVContainerManagerClassForContentClass(contentClass);
    // An unknown class is a caller's mistake that must not pass as "nothing found".
    if (!cls)
        setError(error, PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, nullptr,
                                            "Unknown content class %lu", (unsigned long)contentClass));
    return cls;
}
}  // namespace

bool freshTemporary(const std::string& identifier, uint64_t contentClass, std::optional<hv::Container>* found,
                    Error* error) {
    auto cls = managerClass(contentClass, error);
    if (!cls) return false;
    auto& cm = hv::ContainerManager::shared();
    bool existed = false;
    Error e;
    auto c = cm.temporaryContainer(*cls, identifier, &existed, &e);
    if (c && existed) {
        // Left over from an attempt that never finished.
        Value d = describe(*c);
        c->destroy([d](std::optional<Error> err) {
            if (err) {
                Value ed(PVErrorDescription(*err));
                PVLOG_ERROR("Failed to destroy already existing temp container %@ : %@", &d, &ed);
            }
        });
        c = cm.temporaryContainer(*cls, identifier, &existed, &e);
    }
    if (!c) {
        setError(error, e);
        return false;
    }
    if (existed) {
        Value id(identifier);
        setError(error, PVCreateAndLogError(
                            PVInstallerErrorDomain, 4, nullptr, nullptr,
                            "Unable to get a fresh temporary container with class %ld for identifier %@.",
                            (long)contentClass, &id));
        return false;
    }
    *found = std::move(c);
    return true;
}

bool lookUp(const std::string& identifier, uint64_t contentClass, bool createIfNeeded, bool* created,
            std::optional<hv::Container>* found, Error* error) {
    if (created) *created = false;
    auto cls = managerClass(contentClass, error);
    if (!cls) return false;
    Error e;
    auto c = hv::ContainerManager::shared().lookup(*cls, identifier, &e);
    if (c) {
        *found = std::move(c);
        return true;
    }
    if (createIfNeeded && PVIsContainerNotFoundError(e)) {
        if (!freshTemporary(identifier, contentClass, found, error)) return false;
        if (created) *created = true;
        return true;
    }
    setError(error, e);
    return false;
}

std::optional<std::vector<hv::Container>> listClass(uint64_t contentClass, Error* error) {
    auto cls = managerClass(contentClass, error);
    if (!cls) return std::nullopt;
    return hv::ContainerManager::shared().containersOfClass(*cls, error);
}

void wrapFailed(const hv::Container& c, Error* error) {
    Value d = describe(c);
    setError(error, PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, nullptr,
                                        "Failed to create PVContainer instance for %@", &d));
}

void listedWrapFailed(const hv::Container& c) {
    Value d = describe(c);
    PVLOG_ERROR("Failed to construct PVContainer instance with container %@", &d);
}

}  // namespace pvcontainer_detail

// PVContainer ------------------------------------------------------------------------------

PVContainer::PVContainer(hv::Container container) : container_(std::move(container)) {}

bool PVContainer::_init() {
    if (container_.isTemporary())
        status_ = PVContainerStatusTemporary;
    else if (container_.infoValueForKey(PVSafeHarborInfoKey, nullptr))
        status_ = PVContainerStatusSafeHarbor;
    else
        status_ = PVContainerStatusLive;
    return true;
}

std::optional<URL> PVContainer::containerURL() const {
    return container_.url();
}

uint64_t PVContainer::diskUsage() const {
    Error e("", 0);
    uint64_t usage = container_.diskUsage(&e);
    if (!e.domain().empty()) {
        Value id(container_.identifier()), d(PVErrorDescription(e));
        PVLOG_ERROR("Error getting disk usage for %@ (%ld): %@", &id, (long)contentClass(), &d);
        return 0;
    }
    return usage;
}

std::string PVContainer::description() const {
    return "<PVContainer status=" + std::to_string(status_) +
           ", container=" + *describe(container_).asString() + ">";
}

bool PVContainer::makeContainerLiveReplacingContainer(const PVContainer* existing, long reason,
                                                      Error* error) {
    if (!existing && reason != PVContainerReplacementReasonNewContainer) {
        setError(error, PVCreateAndLogError(
                            PVInstallerErrorDomain, 4, nullptr, nullptr,
                            "Existing container was nil but replacement reason was not NewContainer; "
                            "given %ld",
                            reason));
        return false;
    }
    Value self(description());
    switch (status_) {
        case PVContainerStatusLive: {
            Error e;
            if (!container_.recreateDefaultStructure(&e)) {
                Value d(PVErrorDescription(e));
                PVLOG_ERROR("Failed to re-create default container structure for container %@: %@", &self,
                            &d);
            }
            return true;
        }
        case PVContainerStatusSafeHarbor: {
            Error e;
            if (!container_.removeInfoValue(PVSafeHarborInfoKey, &e)) {
                setError(error, PVCreateAndLogError(PVInstallerErrorDomain, 22, &e, nullptr,
                                                    "Failed to make safe harbor container live %@", &self));
                return false;
            }
            Value id(container_.identifier()), path(container_.path());
            PVLOG_NOTICE("Removed safe harbor attribute for %@ at %@", &id, &path);
            status_ = PVContainerStatusLive;
            return true;
        }
        case PVContainerStatusTemporary: {
            Error e;
            std::string identifier = container_.identifier();
            uint64_t cls = contentClass();
            auto completion = [identifier, cls, reason](std::optional<Error> err) {
                Value id(identifier);
                if (err) {
                    Value d(PVErrorDescription(*err));
                    PVLOG_ERROR(
                        "An error occurred when deleting after replacing a container of class %ld with "
                        "identifier "
                        "%@ : %@",
                        (long)cls, &id, &d);
                }
                if (reason == PVContainerReplacementReasonDemotion && cls == 1) {
                    Value info =
                        Value::dictionary({{"QMBundleIdentifier", id},
                                           {"ProvisiaDemotionCompleteErrorOccurred", Value(bool(err))}});
                    post(PVDemotionCompleteNotification, info);
                    PVLOG_DEBUG("Posted downgrade notification with userInfo %@", &info);
                }
            };
            if (!hv::ContainerManager::shared().replace(existing ? &existing->container_ : nullptr,
                                                        container_, uint64_t(reason), completion, &e)) {
                setError(error, PVCreateAndLogError(PVInstallerErrorDomain, 22, &e, nullptr,
                                                    "Failed to make staged container live %@", &self));
                return false;
            }
            Value id(identifier), path(container_.path());
            if (container_.infoValueForKey(PVSafeHarborInfoKey, nullptr)) {
                status_ = PVContainerStatusSafeHarbor;
                PVLOG_NOTICE("Made safe harbor container active for %@ at %@", &id, &path);
            } else {
                status_ = PVContainerStatusLive;
                PVLOG_NOTICE("Made container live for %@ at %@", &id, &path);
            }
            return true;
        }
        default:
            setError(error, PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, nullptr,
                                                "Unknown container status: %lu", status_));
            return false;
    }
}

bool PVContainer::purgeContentWithError(Error* error) {
    Value id(container_.identifier());
    if (!hv::isDataClass(contentClass())) {
        setError(error, PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, nullptr,
                                            "Container (%ld) for identifier %@ is not a data container.",
                                            (long)contentClass(), &id));
        return false;
    }
    Error e;
    if (!container_.wipe(&e)) {
        setError(error, PVCreateAndLogError(PVInstallerErrorDomain, 4, &e, nullptr,
                                            "Failed to wipe container for identifier %@.", &id));
        return false;
    }
    return true;
}

bool PVContainer::captureStoreDataFromDirectory(const URL& directory, bool doCopy, bool failureIsFatal,
                                                Error* error) {
    auto url = containerURL();
    if (!url) {
        setError(error, PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, nullptr,
                                            "Failed to get container URL"));
        return false;
    }
    return PVFileManager::defaultManager().captureStoreDataFromDirectory(directory, *url, doCopy,
                                                                         failureIsFatal, error);
}

std::shared_ptr<PVBundleContainer> PVContainer::_bundleContainerForIdentifier(const std::string& identifier,
                                                                              Error* error) {
    Error e;
    if (auto c = PVBundleContainer::appBundleContainerWithIdentifier(identifier, false, nullptr, &e))
        return c;
    if (!PVIsContainerNotFoundError(e)) {
        setError(error, e);
        return nullptr;
    }
    return PVBundleContainer::vpnPluginBundleContainerWithIdentifier(identifier, false, nullptr, error);
}

std::optional<std::vector<std::string>> PVContainer::_groupContainerIdentifiersForBundleId(
    const std::string& identifier) {
    Error e;
    auto groups = hv::ContainerManager::shared().groupContainerIdentifiers(identifier, &e);
    Value id(identifier);
    if (!groups) {
        PVLOG_ERROR("Error fetching group container identifiers for %@ : %llu", &id,
                    (unsigned long long)e.code());
        return std::nullopt;
    }
    return groups;
}

std::optional<std::vector<std::shared_ptr<PVContainer>>> PVContainer::allContainersForIdentifier(
    const std::string& identifier, unsigned options, Error* error) {
    std::vector<std::shared_ptr<PVContainer>> out;
    const bool wantBundles = options & PVContainerOptionBundleContainers;
    const bool wantData = options & PVContainerOptionDataContainers;
    const bool wantGroups = options & PVContainerOptionGroupContainers;
    if (!wantBundles && !wantData && !wantGroups) return out;
    Value id(identifier);

    std::shared_ptr<PVExecutableBundle> bundle;
    Error e;
    if (auto bc = _bundleContainerForIdentifier(identifier, &e)) {
        bundle = bc->bundle();
        if (wantBundles) out.push_back(bc);
    } else if (PVIsContainerNotFoundError(e)) {
        if (options & PVContainerOptionFailIfNoBundleContainer) {
            setError(error, PVCreateAndLogError(PVInstallerErrorDomain, 26, &e, nullptr,
                                                "No bundle container found for identifier %@", &id));
            return std::nullopt;
        }
    } else {
        setError(error, e);
        return std::nullopt;
    }

    if ((wantData || wantGroups) && !bundle) {
        auto& config = PVGlobalConfiguration::sharedInstance();
        std::optional<Value> info;
        for (Value map : {config.systemAppBundleIDToInfoMap(), config.internalAppBundleIDToInfoMap(),
                          config.diskImageAppBundleIDToInfoMap()})
            if (const Value* v = map.get(identifier)) {
                info = *v;
                break;
            }
        if (!info) {
            PVLOG_ERROR("Failed to find app with bundle ID %@", &id);
        } else {
            const Value* u = info->get(PVGlobalConfiguration::kBundleURLKey);
            std::optional<URL> url;
            if (u && u->asURL()) url = *u->asURL();
            if (u && u->asString()) url = URL::parse(*u->asString());
            if (!url) {
                PVLOG_ERROR("Failed to get bundle URL for system app with id %@", &id);
            } else if (!(bundle = PVBundle::bundleForURL<PVExecutableBundle>(*url, nullptr))) {
                Value p(url->path());
                PVLOG_ERROR("Failed to create bundle object for system app %@ at %@", &id, &p);
            }
        }
    }

    if (bundle) {
        std::set<std::string> groups;
        auto collect = [&](const std::string& ident) {
            if (auto g = _groupContainerIdentifiersForBundleId(ident)) groups.insert(g->begin(), g->end());
        };
        if (auto vpns = bundle->vpnPluginIdentifiers()) {
            for (const auto& vpn : *vpns) {
                Value vid(vpn);
                Error ve;
                auto vbc =
                    PVBundleContainer::vpnPluginBundleContainerWithIdentifier(vpn, false, nullptr, &ve);
                if (!vbc) {
                    Value d(PVErrorDescription(ve));
                    PVLOG_ERROR("Failed to find VPN plugin bundle container with ID %@ : %@", &vid, &d);
                    continue;
                }
                if (wantBundles) out.push_back(vbc);
                if ((wantData || wantGroups) && vbc->bundle()) {
                    Error de;
                    if (auto dc = vbc->bundle()->dataContainerWithError(&de)) {
                        if (wantData) out.push_back(dc);
                    } else {
                        Value d(PVErrorDescription(de));
                        PVLOG_ERROR("Failed to find VPN plugin data container with ID %@ : %@", &vid, &d);
                    }
                    if (wantGroups) collect(vpn);
                }
            }
        }
        if (wantData || wantGroups) {
            if (auto dc = bundle->dataContainerWithError(nullptr)) {
                if (wantData) out.push_back(dc);
            }
            if (wantGroups) collect(identifier);
            Error xe;
            if (auto extensions = bundle->extensoBundlesWithError(&xe)) {
                for (const auto& ext : *extensions) {
                    if (auto dc = ext->dataContainerWithError(nullptr)) {
                        if (wantData) out.push_back(dc);
                    } else {
                        Value eid(ext->identifier().value_or(""));
                        auto l = PVUserInfoWithLegacyString("ContainerCreationFailed");
                        PVCreateAndLogError(PVInstallerErrorDomain, 21, nullptr, &l,
                                            "Failed to fetch plugin data container for plugin %@", &eid);
                    }
                    if (wantGroups && ext->identifier()) collect(*ext->identifier());
                }
            } else {
                PVLOG_ERROR("Failed to get Extenso bundles for app %@", &id);
            }
        }
        for (const auto& g : groups) {
            Error ge;
            if (auto gc = PVContainer::containerWithIdentifier<PVGroupContainer>(g, 7, false, nullptr, &ge)) {
                out.push_back(gc);
            } else {
                Value gid(g), d(PVErrorDescription(ge));
                PVLOG_ERROR("Failed to get group container with ID %@ : %@", &gid, &d);
            }
        }
    }
    return out;
}

// PVBundleContainer ------------------------------------------------------------------------

bool PVBundleContainer::_init() {
    if (!PVContainer::_init()) return false;
    uint64_t cls = contentClass();
    if (status_ != PVContainerStatusLive || (cls != 5 && cls != 1)) return true;
    if (!containerURL()) {
        PVLOG_ERROR("Failed to get URL for container");
        return false;
    }
    Error e;
    auto self = std::static_pointer_cast<PVBundleContainer>(shared_from_this());
    bundle_ = PVExecutableBundle::initWithBundleInContainer(self, cls == 5 ? "vpnplugin" : "app", &e);
    if (!bundle_) {
        Value d(description()), ed(PVErrorDescription(e));
        PVLOG_ERROR("Failed to find executable bundle in container %@ : %@", &d, &ed);
    }
    return true;
}

#define PV_BUNDLE_FACTORY(name, cls)                                                                     \
    std::shared_ptr<PVBundleContainer> PVBundleContainer::name(const std::string& id, bool create,       \
                                                               bool* created, Error* error) {            \
        return PVContainer::containerWithIdentifier<PVBundleContainer>(id, cls, create, created, error); \
    }
PV_BUNDLE_FACTORY(appBundleContainerWithIdentifier, 1)
PV_BUNDLE_FACTORY(vpnPluginBundleContainerWithIdentifier, 5)
PV_BUNDLE_FACTORY(extensoPluginBundleContainerWithIdentifier, 3)
#undef PV_BUNDLE_FACTORY

std::shared_ptr<PVBundleContainer> PVBundleContainer::tempAppBundleContainerWithIdentifier(
    const std::string& id, Error* error) {
    return tempContainerWithIdentifier<PVBundleContainer>(id, 1, error);
}
std::shared_ptr<PVBundleContainer> PVBundleContainer::tempVPNPluginBundleContainerWithIdentifier(
    const std::string& id, Error* error) {
    return tempContainerWithIdentifier<PVBundleContainer>(id, 5, error);
}
std::shared_ptr<PVBundleContainer> PVBundleContainer::tempExtensoPluginBundleContainerWithIdentifier(
    const std::string& id, Error* error) {
    return tempContainerWithIdentifier<PVBundleContainer>(id, 3, error);
}
std::optional<std::vector<std::shared_ptr<PVBundleContainer>>>
PVBundleContainer::allAppBundleContainersWithError(Error* error) {
    return containersWithClass<PVBundleContainer>(1, error);
}
std::optional<std::vector<std::shared_ptr<PVBundleContainer>>>
PVBundleContainer::allVPNPluginBundleContainersWithError(Error* error) {
    return containersWithClass<PVBundleContainer>(5, error);
}

bool PVBundleContainer::updateJubrelMetadataForAppWithIdentifier(const std::string& identifier,
                                                                 const Value& data, Error* error) {
    auto c = appBundleContainerWithIdentifier(identifier, false, nullptr, error);
    if (!c) return false;
    URL target = c->containerURL()->appendingPathComponent("JubrelMetadata.plist");
    const Value::Data* bytes = data.asData();
    std::string s = bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    Error we;
    if (!bytes || !platform::plist::writeFileAtomically(target.path(), s, &we, 0644)) {
        Value t(target.path()), d(PVErrorDescription(we));
        auto l = PVUserInfoWithLegacyString("JubrelMetadataCaptureFailed");
        setError(error, PVCreateAndLogError(PVInstallerErrorDomain, 124, &we, &l,
                                            "Failed to write JubrelMetadata to %@ : %@", &t, &d));
        return false;
    }
    return true;
}

std::optional<PVBundleMetadata> PVBundleContainer::bundleMetadataWithError(Error* error) {
    if (bundleMetadata_) return bundleMetadata_;
    URL file = containerURL()->appendingPathComponent("BundleMetadata.plist");
    Error e;
    auto m = PVBundleMetadata::metadataFromURL(file, &e);
    if (!m) {
        if (!e.is(platform::Error::kGeneralDomain, platform::Error::kFileReadNoSuchFile)) {
            setError(error, e);
            return std::nullopt;
        }
        m = PVBundleMetadata();
    }
    bundleMetadata_ = m;
    return bundleMetadata_;
}

bool PVBundleContainer::saveBundleMetadataWithError(Error* error) {
    auto m = bundleMetadataWithError(error);
    if (!m) return false;
    return m->serializeToURL(containerURL()->appendingPathComponent("BundleMetadata.plist"), error);
}

bool PVBundleContainer::captureBundleByMoving(const std::shared_ptr<PVExecutableBundle>& bundle,
                                              Error* error) {
    auto l = PVUserInfoWithLegacyString("ApplicationMoveFailed");
    auto url = containerURL();
    if (!url) {
        setError(error,
                 PVCreateAndLogError(PVInstallerErrorDomain, 20, nullptr, &l, "Failed get container URL"));
        return false;
    }
    URL destination = url->appendingPathComponent(bundle->bundleName(), true);
    Error e;
    if (!PVFileManager::defaultManager().moveItemAtURL(bundle->bundleURL(), destination, &e)) {
        Value from(bundle->bundleURL().path()), to(destination.path());
        setError(error,
                 PVCreateAndLogError(PVInstallerErrorDomain, 20, &e, &l,
                                     "Failed to move application at %@ into container path %@", &from, &to));
        return false;
    }
    bundle_ = bundle;
    bundle_->setBundleParentDirectoryURL(*url);
    bundle_->setBundleContainer(std::static_pointer_cast<PVBundleContainer>(shared_from_this()));
    return true;
}

bool PVBundleContainer::makeContainerLiveReplacingContainer(const PVContainer* existing, long reason,
                                                            Error* error) {
    if (!PVContainer::makeContainerLiveReplacingContainer(existing, reason, error)) return false;
    auto url = containerURL();
    if (!url) {
        Value d(description());
        setError(error, PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, nullptr,
                                            "Failed to get container URL from %@", &d));
        return false;
    }
    if (bundle_) bundle_->setBundleParentDirectoryURL(*url);
    return true;
}

uint32_t PVBundleContainer::bundleMaxLinkedSDKVersion() {
    if (auto v = container_.infoValueForKey(PVBundleMaxLinkedSDKVersionInfoKey, nullptr); v && v->isInteger())
        return uint32_t(v->asUInt().value_or(0));
    uint32_t version = bundle_ ? bundle_->maxLinkedSDKVersion() : 0;
    if (version) {
        Error e;
        if (!container_.setInfoValue(PVBundleMaxLinkedSDKVersionInfoKey, Value(uint64_t(version)), &e)) {
            Value d(description()), ed(PVErrorDescription(e));
            PVLOG_ERROR("Failed to set SDK version in cache on %@ : %@", &d, &ed);
        }
    }
    return version;
}

// PVDataContainer --------------------------------------------------------------------------

std::shared_ptr<PVDataContainer> PVDataContainer::dataContainerForExecutableBundle(
    const PVExecutableBundle& bundle, bool createIfNeeded, bool temporary, bool* created, Error* error) {
    uint64_t cls = bundle.dataContainerContentClass();
    if (cls == 0) {
        Value d(bundle.description());
        setError(error, PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, nullptr,
                                            "Can't get data container for bundle %@", &d));
        return nullptr;
    }
    std::string id = bundle.identifier().value_or("");
    bool plugin = cls == 4;
    if (temporary) {
        if (created) *created = true;
        if (plugin) return tempContainerWithIdentifier<PVPluginDataContainer>(id, cls, error);
        return tempContainerWithIdentifier<PVDataContainer>(id, cls, error);
    }
    if (plugin)
        return containerWithIdentifier<PVPluginDataContainer>(id, cls, createIfNeeded, created, error);
    return containerWithIdentifier<PVDataContainer>(id, cls, createIfNeeded, created, error);
}

int PVDataContainer::contentProtectionClass() {
    if (contentProtectionClass_) return contentProtectionClass_;
    auto v = container_.infoValueForKey(PVContentProtectionClassInfoKey, nullptr);
    if (!v || !v->isInteger()) return 3;
    contentProtectionClass_ = int(v->asInt().value_or(3));
    return contentProtectionClass_;
}

void PVDataContainer::setContentProtectionClass(int cls) {
    Error e;
    if (!container_.setInfoValue(PVContentProtectionClassInfoKey, Value(cls), &e)) {
        Value d(description()), ed(PVErrorDescription(e));
        PVLOG_ERROR("Failed to save content protection class value on data container %@ : %@", &d, &ed);
        return;
    }
    contentProtectionClass_ = cls;
}

std::shared_ptr<PVPluginDataContainer> PVPluginDataContainer::pluginDataContainerWithIdentifier(
    const std::string& id, bool create, bool* created, Error* error) {
    return containerWithIdentifier<PVPluginDataContainer>(id, 4, create, created, error);
}

std::optional<std::string> PVPluginDataContainer::parentBundleID() {
    if (parentBundleID_) return parentBundleID_;
    Error e;
    auto v = container_.infoValueForKey(PVParentBundleIDInfoKey, &e);
    if (!v || !v->isString()) {
        Value d(description()), ed(v ? Value("not a string") : Value(PVErrorDescription(e)));
        PVLOG_ERROR("Failed to get parent bundle ID for plugin data container %@ : %@", &d, &ed);
        return std::nullopt;
    }
    parentBundleID_ = *v->asString();
    return parentBundleID_;
}

void PVPluginDataContainer::setParentBundleID(const std::string& id) {
    Error e;
    if (!container_.setInfoValue(PVParentBundleIDInfoKey, Value(id), &e)) {
        Value d(description()), ed(PVErrorDescription(e));
        PVLOG_ERROR("Failed to save parent bundle ID on plugin data container %@ : %@", &d, &ed);
        parentBundleID_.reset();
        return;
    }
    parentBundleID_ = id;
}

std::shared_ptr<PVGroupContainer> PVGroupContainer::groupContainerWithIdentifier(const std::string& id,
                                                                                 bool createIfNeeded,
                                                                                 Error* error) {
    auto c = containerWithIdentifier<PVGroupContainer>(id, 7, createIfNeeded, nullptr, error);
    if (!c || !c->makeContainerLiveWithError(error)) return nullptr;
    return c;
}
