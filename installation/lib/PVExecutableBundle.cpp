#include "installation/lib/PVExecutableBundle.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>

#include "installation/lib/PVContainer.h"
#include "installation/lib/PVDeviceProperties.h"
#include "installation/lib/PVEntitlements.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVExtensoPluginBundle.h"
#include "installation/lib/PVFileManager.h"
#include "installation/lib/PVGlobalConfiguration.h"
#include "installation/lib/PVLegacyInfo.h"
#include "installation/lib/PVLogging.h"
#include "installation/lib/PVMachO.h"
#include "installation/lib/PVUtilities.h"
#include "platform/codesign/ZUV.h"
#include "platform/devprops/DeviceProperties.h"

using platform::Error;
using platform::URL;
using platform::Value;
namespace hv = platform::containers;

namespace {

void setError(Error* out, Error e) {
    if (out) *out = std::move(e);
}

// The bundle's description for a log line, made only when a line is written: it walks the URL
// and the Info.plist, and a listing of installed apps asks every bundle for its signing
// information several times.
class DescriptionForLog {
  public:
    explicit DescriptionForLog(const PVBundle& bundle) : bundle_(bundle) {}
    const Value* operator()() {
        if (!value_) value_ = Value(bundle_.description());
        return &*value_;
    }

  private:
    const PVBundle& bundle_;
    std::optional<Value> value_;
};

bool startsWithPath(const std::string& p, const std::string& prefix) {
    return p.compare(0, prefix.size(), prefix) == 0;
}

std::mutex buildStringMutex;
std::optional<std::string>& buildStringOverride() {
    static auto* s = new std::optional<std::string>();
    return *s;
}

}  // namespace

std::shared_ptr<PVExecutableBundle> PVExecutableBundle::initWithBundleInContainer(
    const std::shared_ptr<PVBundleContainer>& container, const std::string& extension, Error* error) {
    auto url = container->containerURL();
    if (!url) return nullptr;
    auto b = PVBundle::initWithBundleInDirectory<PVExecutableBundle>(*url, extension, error);
    if (b) b->setBundleContainer(container);
    return b;
}

bool PVExecutableBundle::_validateWithError(Error* error) {
    if (!PVBundle::_validateWithError(error)) return false;
    auto name = executableName();
    bool ok = name && !name->empty() && name->find('/') == std::string::npos && *name != "." && *name != "..";
    if (ok) {
        auto real = PVFileManager::defaultManager().realPathForURL(*executableURL(), bundleURL());
        ok = real && PVFileManager::defaultManager().itemExistsAtURL(*real);
    }
    if (!ok) {
        Value p(bundleURL().path());
        setError(error,
                 PVCreateAndLogError(PVInstallerErrorDomain, 11, nullptr, PVLegacy("MissingBundleExecutable"),
                                     "Bundle at path %@ has missing or invalid QMBundleExecutable in its "
                                     "Info.plist",
                                     &p));
        return false;
    }
    return true;
}

std::optional<std::string> PVExecutableBundle::executableName() const {
    if (const std::string* s = infoString("QMBundleExecutable")) return *s;
    return std::nullopt;
}

std::optional<URL> PVExecutableBundle::executableURL() const {
    auto name = executableName();
    if (!name) return std::nullopt;
    return bundleURL().appendingPathComponent(*name);
}

std::optional<uint64_t> PVExecutableBundle::orrivaneInstallTypeWithError(Error* error) const {
    if (orrivaneInstallType_) return orrivaneInstallType_;
    Error e;
    auto t = PVFileManager::defaultManager().installTypeForBundle(bundleURL(), &e);
    if (t) return t;
    if (e.is(PVPosixErrorDomain, ENODATA)) return 0;
    setError(error, e);
    return std::nullopt;
}

bool PVExecutableBundle::setOrrivaneInstallType(uint64_t type, Error* error) {
    orrivaneInstallType_ = type;
    return PVFileManager::defaultManager().setInstallType(type, bundleURL(), error);
}

uint32_t PVExecutableBundle::maxLinkedSDKVersion() const {
    auto exe = executableURL();
    return exe ? PVMaxLinkedSDKVersionOfMachOFile(exe->path().c_str()) : 0;
}

std::optional<std::vector<std::string>> PVExecutableBundle::vpnPluginIdentifiers() const {
    for (const char* key : {"VPNPlugin", "YKVPNPlugin"}) {
        auto a = PVArrayifyThing(infoValue(key), Value::Kind::String);
        if (!a) continue;
        std::vector<std::string> out;
        for (const Value& v : *a) out.push_back(*v.asString());
        return out;
    }
    return std::nullopt;
}

bool PVExecutableBundle::makeExecutableWithError(Error* error) const {
    if (isLaunchProhibited() || isPlaceholder()) return true;
    auto exe = executableURL();
    std::string path = exe ? exe->path() : std::string();
    // A staged file may be a hard link to the installed app's: that one keeps its mode.
    if (int err = PVChangeModeOfOwnCopy(path, 0755)) {
        Error p = PVPosixError(err);
        Value v(path);
        setError(error,
                 PVCreateAndLogError(PVInstallerErrorDomain, 4, &p, PVLegacy("ExecutableTwiddleFailed"),
                                     "Failed to chmod %@ : %s", &v, std::strerror(err)));
        return false;
    }
    return true;
}

void PVExecutableBundle::installEmbeddedProvisioningProfileWithProgress(
    const PVProgressBlock& progress) const {
    URL profile = bundleURL().appendingPathComponent("embedded.mobileprovision");
    std::string path = profile.path();
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) PVLOG_ERROR("Could not stat %s: %s", path.c_str(), std::strerror(errno));
        return;
    }
    if (progress) progress("InstallingEmbeddedProfile", 0);
    if (!S_ISREG(st.st_mode)) {
        Value p(path);
        PVLOG_ERROR("Could not load profile at path %@", &p);
        return;
    }
    std::string uuid;
    uint32_t rc = platform::codesign::ZUVInstallProvisioningProfile(path, &uuid);
    if (rc == platform::codesign::kZUVErrorBadProfile) {  // not a profile at all
        Value p(path);
        PVLOG_ERROR("Could not load profile at path %@", &p);
    } else if (rc != 0) {
        Value text(PVCodeSigningVerifier::errorStringForZUVError(rc));
        PVLOG_ERROR("Could not install embedded profile: 0x%08x (%@)", rc, &text);
    }
}

// Unique install ID ------------------------------------------------------------------------

std::string PVExecutableBundle::_HashStringForString(const std::string& s) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(s.data(), s.size(), digest, &len, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    Value a(s), b(out);
    PVLOG_DEBUG("Hashed '%@' to '%@'", &a, &b);
    return out;
}

std::string PVExecutableBundle::_buildString() {
    std::lock_guard g(buildStringMutex);
    if (buildStringOverride()) return *buildStringOverride();
    static const std::string built =
        platform::devprops::stringAnswer(platform::devprops::kBuildVersion).value_or("") + "/" +
        platform::devprops::stringAnswer(platform::devprops::kReleaseType).value_or("");
    return built;
}

void PVExecutableBundle::_setBuildStringForTesting(std::optional<std::string> s) {
    std::lock_guard g(buildStringMutex);
    buildStringOverride() = std::move(s);
}

bool PVExecutableBundle::_allowsUniqueInstallID() const {
    uint8_t t = bundleType();
    return (t >= 1 && t <= 5) || t == PVBundleTypeEmbeddedWatchApp;
}

bool PVExecutableBundle::_BundleUsesStaticInstallID() const {
    uint8_t t = bundleType();
    bool builtInType = t == 1 || t == 2 || t == 3 || t == 5;
    return builtInType && !bundleContainer();
}

std::optional<std::string> PVExecutableBundle::uniqueInstallIDWithError(Error* error) const {
    DescriptionForLog d(*this);
    if (!_allowsUniqueInstallID()) {
        setError(error, PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, nullptr,
                                            "Unique install ID requested for non-app bundle %@", d()));
        return std::nullopt;
    }
    if (_BundleUsesStaticInstallID())
        return _HashStringForString(identifier().value_or("") + "/" + _buildString());
    return PVFileManager::defaultManager().uniqueInstallIDForBundle(bundleURL(), error);
}

std::optional<std::string> PVExecutableBundle::setUniqueInstallIDWithError(Error* error) const {
    DescriptionForLog d(*this);
    if (!_allowsUniqueInstallID()) {
        setError(error, PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, nullptr,
                                            "Trying to set unique install ID for non-app bundle %@", d()));
        return std::nullopt;
    }
    static std::mutex rngMutex;
    static std::mt19937 rng{std::random_device{}()};
    uint32_t r;
    {
        std::lock_guard g(rngMutex);
        r = uint32_t(rng());
    }
    double now = platform::Date::now().secondsSinceReference;
    char buf[64];
    std::snprintf(buf, sizeof buf, "/%f/%u", now, r);
    std::string id = _HashStringForString(identifier().value_or("") + buf);
    Value ident(identifier().value_or("")), v(id);
    PVLOG_DEBUG("Setting unique install ID for %@ to %@", &ident, &v);
    if (!PVFileManager::defaultManager().setUniqueInstallID(id, bundleURL(), error)) return std::nullopt;
    return id;
}

std::optional<std::string> PVExecutableBundle::uniqueInstallIDSettingIfNotSetWithError(Error* error) const {
    Error e;
    if (auto id = uniqueInstallIDWithError(&e)) return id;
    if (e.is(PVPosixErrorDomain, ENODATA)) return setUniqueInstallIDWithError(error);
    setError(error, e);
    return std::nullopt;
}

// Data container ---------------------------------------------------------------------------

const std::set<std::string>& PVExecutableBundle::grandfatheredNonContainerizedIdentifiers() {
    static const std::set<std::string> ids = {
        "com.zelko.Bridge",        "com.zelko.NanoCompass",    "com.zelko.NanoSettings",
        "com.zelko.NanoPhone",     "com.zelko.NanoMail",       "com.zelko.NanoMaps",
        "com.zelko.NanoMusic",     "com.zelko.NanoPassbook",   "com.zelko.NanoPhotos",
        "com.zelko.NanoReminders", "com.zelko.NanoRemote",     "com.zelko.NanoStocks",
        "com.zelko.NanoWeather",   "com.zelko.NanoWorldClock", "com.zelko.NanoAlarm",
        "com.zelko.NanoStopwatch", "com.zelko.NanoTimer",      "com.zelko.NanoCalendar",
    };
    return ids;
}

bool PVExecutableBundle::_isGrandfatheredNonContainerized(const PVCodeSigningInfo& info) const {
    const auto& id = info.codeInfoIdentifier();
    return id && grandfatheredNonContainerizedIdentifiers().count(*id);
}

bool PVExecutableBundle::_hasNonContainerizingEntitlement(const PVCodeSigningInfo& info,
                                                          bool checkHarnixProfiles) const {
    const Value* e = info.entitlements() ? &*info.entitlements() : nullptr;
    bool grandfathered = _isGrandfatheredNonContainerized(info);
    DescriptionForLog d(*this);
    if (PVHasNoContainerEntitlement(e)) {
        if (grandfathered) PVLOG_DEBUG("%@ was grandfathered but has no-container entitlement", d());
        return true;
    }
    if (PVHasNoSandboxEntitlement(e)) {
        if (grandfathered) PVLOG_DEBUG("%@ was grandfathered but has no-sandbox entitlement", d());
        return true;
    }
    if (checkHarnixProfiles && PVHasHarnixProfilesEntitlement(e)) {
        if (grandfathered) PVLOG_DEBUG("%@ was grandfathered but has harnix-profiles entitlement", d());
        return true;
    }
    return false;
}

bool PVExecutableBundle::needsDataContainer() {
    return _needsDataContainerForSigningInfo(
        codeSigningInfoByValidatingResources(false, false, false, false, nullptr));
}

bool PVExecutableBundle::_needsDataContainerForSigningInfo(
    const std::shared_ptr<const PVCodeSigningInfo>& info) {
    const Value* e = info && info->entitlements() ? &*info->entitlements() : nullptr;
    DescriptionForLog d(*this);
    uint8_t t = bundleType();
    switch (t) {
        case 1:
            if (!info) {
                PVLOG_ERROR(
                    "Failed to verify code signature for this system app, %@. Because of that, we don't have "
                    "entitlements or signing info so we'll assume that it requires a container.",
                    d());
                return true;
            }
            if (PVHasContainerRequiredEntitlement(e)) {
                if (_isGrandfatheredNonContainerized(*info))
                    PVLOG_DEBUG("%@ was grandfathered but has container required entitlement", d());
                return true;
            }
            if (_hasNonContainerizingEntitlement(*info, true)) return false;
            return !_isGrandfatheredNonContainerized(*info);
        case 2:
        case 5:
            if (!info) {
                PVLOG_ERROR(
                    "Failed to verify code signature for this internal, disk image, or core services app, "
                    "%@. "
                    "Because of that, we don't have entitlements or signing info so we'll assume that it "
                    "does "
                    "NOT require a container.",
                    d());
                return false;
            }
            return PVHasContainerRequiredEntitlement(e);
        case 4:
            return !info || !_hasNonContainerizingEntitlement(*info, false);
        case 6:
        case 7:
            return true;
        case 0:
        case 3:
        case 8:
        case 9:
        case 10:
        case 11:
            return false;
        default: {
            char msg[64];
            std::snprintf(msg, sizeof msg, "Unhandled bundle type %hhu", t);
            throw std::logic_error(msg);
        }
    }
}

uint64_t PVExecutableBundle::dataContainerContentClass() const {
    switch (bundleType()) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
            return 2;
        case 6:
            return 6;
        case 7:
            return 4;
        default:
            return 0;
    }
}

std::shared_ptr<PVDataContainer> PVExecutableBundle::_dataContainerCreatingIfNeeded(bool create,
                                                                                    bool makeLive, bool check,
                                                                                    bool* created,
                                                                                    Error* error) {
    if (check && !needsDataContainer()) {
        Value u(bundleURL().path());
        setError(error, PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, nullptr,
                                            "Asked for data container for %@ but none is needed.", &u));
        return nullptr;
    }
    bool made = false;
    Error e;
    auto c = PVDataContainer::dataContainerForExecutableBundle(*this, create, false, &made, &e);
    if (created) *created = made;
    Value id(identifier().value_or(""));
    if (!c) {
        if (create || !PVIsContainerNotFoundError(e)) {
            Value d(PVErrorDescription(e));
            PVLOG_ERROR("Failed to get data container for identifier %@ : %@", &id, &d);
        }
        setError(error, e);
        return nullptr;
    }
    if (create && makeLive) {
        Error le;
        if (!c->makeContainerLiveWithError(&le)) {
            Value d(PVErrorDescription(le));
            PVLOG_ERROR("Failed to make new data container for app/vpnplugin %@ live: %@", &id, &d);
            if (made) {
                c->container().destroy([id](std::optional<Error> err) {
                    if (!err) return;
                    Value ed(PVErrorDescription(*err));
                    PVLOG_ERROR("Failed to destroy aborted temp container for app/vpnplugin %@ : %@", &id,
                                &ed);
                });
            }
            setError(error, le);
            return nullptr;
        }
    }
    return c;
}

void PVExecutableBundle::setBundleParentDirectoryURL(const URL& url) {
    PVBundle::setBundleParentDirectoryURL(url);
    URL mine = bundleURL();
    if (zj1AppBundle_) zj1AppBundle_->setBundleParentDirectoryURL(mine);
    if (zj2AppBundle_) zj2AppBundle_->setBundleParentDirectoryURL(mine);
}

// Code-signing information -----------------------------------------------------------------

// The application identifiers stay: they grant nothing by themselves, and they are what a
// placeholder's upgrade is checked against the installed app with.
Value PVPlaceholderGrantableEntitlements(const Value& entitlements) {
    Value::Dictionary out;
    if (const Value::Dictionary* d = entitlements.asDictionary()) {
        for (const auto& [key, value] : *d) {
            bool grants = key.find("group") != std::string::npos ||         // app, system and keychain groups
                          key.compare(0, 18, "com.zelko.private.") == 0 ||  // private system interfaces
                          key == "platform-application" || key == "com.zelko.security.system-container";
            if (!grants) out.emplace(key, value);
        }
    }
    return Value(std::move(out));
}

bool PVExecutableBundle::_shouldValidateAsBuiltIn() const {
    auto& c = PVGlobalConfiguration::sharedInstance();
    std::string p = bundleParentDirectoryURL().path();
    auto inFrameworks = [&] {
        for (const URL& f : c.allFrameworksDirectories())
            if (startsWithPath(p, f.path())) return true;
        return false;
    };
    switch (bundleType()) {
        case 1:
            return p == c.systemAppsDirectory().path();
        case 2:
            return p == c.internalAppsDirectory().path();
        case 5:
            return p == c.duralisDirectory().path();
        case 3:
            return p == c.developerAppsDirectory().path() ||
                   startsWithPath(p, c.factoryMountDirectory().path());
        case 8:
            return inFrameworks();
        case 7:
        case 9:
            return inFrameworks() || startsWithPath(p, c.systemAppsDirectory().path()) ||
                   startsWithPath(p, c.duralisDirectory().path()) ||
                   startsWithPath(p, c.developerAppsDirectory().path()) ||
                   startsWithPath(p, c.factoryMountDirectory().path()) ||
                   startsWithPath(p, c.internalAppsDirectory().path());
        default:
            return false;
    }
}

std::shared_ptr<const PVCodeSigningInfo> PVExecutableBundle::_codeSigningInfoFromHoldvane() const {
    uint8_t t = bundleType();
    auto id = identifier();
    if (t < 1 || t > 7 || !id) return nullptr;
    Error e;
    auto answer = hv::ContainerManager::shared().codeSigningInfo(*id, &e);
    Value v(*id);
    if (!answer) {
        if (!PVIsContainerNotFoundError(e) && !e.is(hv::kErrorDomain, hv::kErrorNoInfoValue))
            PVLOG_ERROR("Failed to get code signing info for %@: %llu", &v, (unsigned long long)e.code());
        return nullptr;
    }
    if (!answer->isDictionary()) {
        PVLOG_ERROR("Got a non-dictionary code signing info for %@: %@", &v, &*answer);
        return nullptr;
    }
    return PVCodeSigningInfo::initWithDictionaryRepresentation(&*answer);
}

std::shared_ptr<const PVCodeSigningInfo> PVExecutableBundle::codeSigningInfoByValidatingResources(
    bool validateResources, bool onlineAuthorization, bool ignoreCache, bool checkTrustCache, Error* error) {
    DescriptionForLog d(*this);
    unsigned state = codeSignatureVerificationState_;
    if ((state == 1 || state == 2) && !ignoreCache) {
        PVLOG_DEBUG("Returning previously obtained code signing info for %@", d());
        return codeSigningInfo_;
    }
    if (state == 3 || state == 6) {
        setError(error, *codeSigningInfoError_);
        return nullptr;
    }
    if (!ignoreCache) {
        if (auto cached = _codeSigningInfoFromHoldvane()) {
            codeSigningInfo_ = cached;
            codeSignatureVerificationState_ = PVCodeSignatureVerificationStateCached;
            PVLOG_DEBUG("Returning cached code signing info for %@", d());
            return cached;
        }
    }
    bool builtIn = _shouldValidateAsBuiltIn();
    if (builtIn && bundleType() == PVBundleTypeFramework &&
        !PVFileManager::defaultManager().itemExistsAtURL(*executableURL())) {
        codeSignatureVerificationState_ = PVCodeSignatureVerificationStateBuiltInFrameworkMissingExecutable;
        setError(error, PVCreateError(PVInstallerErrorDomain, 71, nullptr, nullptr,
                                      "Built in framework is expectedly missing its bundle executable."));
        return nullptr;
    }
    if (isPlaceholder()) {
        // The package's own entitlements are kept as its declaration; only what grants nothing
        // reaches the signing information.
        placeholderEntitlements_ = PVCopyPlaceholderEntitlements(bundleURL());
        std::optional<Value> granted;
        if (placeholderEntitlements_) granted = PVPlaceholderGrantableEntitlements(*placeholderEntitlements_);
        codeSigningInfo_ = std::make_shared<PVCodeSigningInfo>(
            "Unsigned Placeholder", "Unsigned Placeholder", identifier(), granted, true, true, false, true);
        codeSignatureVerificationState_ = PVCodeSignatureVerificationStatePlaceholder;
        return codeSigningInfo_;
    }
    auto self = std::static_pointer_cast<const PVExecutableBundle>(shared_from_this());
    auto verifier = PVCodeSigningVerifier::codeSigningVerifierForBundle(self);
    if (!verifier) {
        Value u(executableURL() ? executableURL()->path() : std::string());
        setError(error, PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, nullptr,
                                            "Failed to create verifier for executable %@", &u));
        return nullptr;
    }
    verifier->setValidateResources(validateResources);
    verifier->setPerformOnlineAuthorization(onlineAuthorization);
    auto parent = parentBundle();
    bool parentRemovable = parent && parent->isRemovableSystemApp();
    bool removable = isRemovableSystemApp();
    bool builtInMark = false;
    Value u(bundleURL().path());
    if (PVGlobalConfiguration::sharedInstance().codeSigningEnforcementIsDisabled()) {
        verifier->setAllowAdhocSigning(true);
        verifier->setVerifyTrustCachePresence(false);
        verifier->setValidateUsingDetachedSignature(false);
        if (removable || parentRemovable) verifier->setValidateResources(false);
        builtInMark = !builtIn && !removable && !parentRemovable;
    } else if (removable) {
        PVLOG_DEBUG("Validating %@ as removable system app", d());
        verifier->setAllowAdhocSigning(true);
        verifier->setValidateUsingDetachedSignature(true);
        verifier->setVerifyTrustCachePresence(true);
    } else if (parentRemovable) {
        PVLOG_DEBUG("Validating %@ as sub-bundle of removable system app", d());
        verifier->setAllowAdhocSigning(true);
        verifier->setValidateResources(false);
        verifier->setValidateUsingDetachedSignature(false);
        verifier->setVerifyTrustCachePresence(true);
    } else if (builtIn) {
        PVLOG_DEBUG("Validating as built-in: %@", d());
        verifier->setAllowAdhocSigning(true);
        verifier->setVerifyTrustCachePresence(true);
        verifier->setValidateResources(false);
    } else if (auto allowed = PVDefaultDevicePropertyQuery()("AllowsPossiblyAdHocSignedCode");
               allowed && allowed->asBool().value_or(false)) {
        PVLOG_NOTICE("Allowing possibly ad-hoc signed binary at path %@", &u);
        verifier->setAllowAdhocSigning(true);
    }
    // Ad-hoc code still needs its hash in the trust cache: the verifier enforces that for every
    // ad-hoc result, whatever this flag says.
    if (!checkTrustCache) verifier->setVerifyTrustCachePresence(false);
    Error ve;
    if (!verifier->performValidationWithError(&ve)) {
        codeSignatureVerificationState_ = PVCodeSignatureVerificationStateFailed;
        codeSigningInfoError_ = ve;
        setError(error, ve);
        return nullptr;
    }
    auto info = verifier->signingInfo();
    if (!info || info->codeInfoIdentifier() != identifier()) {
        codeSignatureVerificationState_ = PVCodeSignatureVerificationStateIdentifierMismatch;
        Value sid(info && info->codeInfoIdentifier() ? *info->codeInfoIdentifier() : std::string());
        Value bid(identifier().value_or(""));
        codeSigningInfoError_ = PVCreateAndLogError(
            PVInstallerErrorDomain, 77, nullptr, PVLegacy("MismatchedBundleIDSigningIdentifier"),
            "Code signing identifier (%@) does not match bundle identifier (%@) for %@", &sid, &bid, &u);
        setError(error, *codeSigningInfoError_);
        std::string exe = executableURL()->path();
        if (int err = PVChangeModeOfOwnCopy(exe, 0644))
            PVLOG_ERROR("Failed to remove execute permissions from bundle executable at %s : %s", exe.c_str(),
                        std::strerror(err));
        return nullptr;
    }
    codeSignatureVerificationState_ = PVCodeSignatureVerificationStateValidated;
    codeSigningInfo_ = info;
    if (builtInMark && info->isAdHocSigned())
        PVLOG_NOTICE(
            "INTERNAL-ONLY BEHAVIOR: allowing bundle at %@ despite its ad-hoc signature because boot-args "
            "allow it to be runnable.",
            &u);
    return info;
}

bool PVExecutableBundle::updateHoldvaneWithCodeSigningInfoWithError(Error* error) {
    uint8_t t = bundleType();
    if (t < 1 || t > 7) return true;
    unsigned state = codeSignatureVerificationState_;
    DescriptionForLog d(*this);
    if (state != 1 && state != 2) {
        PVLOG_ERROR("Not updating the container manager with code signing info for %@ in state %u", d(),
                    state);
        return true;
    }
    Value::Dictionary options{{"com.zelko.Holdvane.DataContainerClass", Value(dataContainerContentClass())}};
    if (t == PVBundleTypeAppExtension && parentBundleID())
        options["com.zelko.Holdvane.ParentBundleID"] = Value(*parentBundleID());
    if (state == 1) options["com.zelko.Holdvane.PlaceholderEntitlements"] = Value(true);
    Value opts(options), info = codeSigningInfo_->dictionaryRepresentation();
    Value id(identifier().value_or(""));
    PVLOG_DEBUG("Setting code signing info for %@ : %@ options %@", &id, &info, &opts);
    Error e;
    if (!hv::ContainerManager::shared().setCodeSigningInfo(identifier().value_or(""), info, &opts, &e)) {
        Error underlying(hv::kErrorDomain, e.code());
        setError(error, PVCreateAndLogError(
                            PVInstallerErrorDomain, 110, &underlying, nullptr,
                            "Failed to set code signing info with Holdvane for %@, isPlaceholder: %c", &id,
                            state == 1 ? 'Y' : 'N'));
        return false;
    }
    return true;
}

// Identifier conflicts ---------------------------------------------------------------------

bool PVExecutableBundle::_checkIdentifierForConflict(const std::string& identifier, uint64_t containerClass,
                                                     const char* kind, Error* error) const {
    Error e;
    Value k(kind), id(identifier), mine(bundleTypeDescription());
    if (hv::ContainerManager::shared().lookup(containerClass, identifier, &e)) {
        setError(error,
                 PVCreateAndLogError(
                     PVInstallerErrorDomain, 81, nullptr, PVLegacy("BundleIDConflictWithOtherIdentifier"),
                     "%@ with identifier %@ is already installed, so we can't install %@ with "
                     "that same identifier.",
                     &k, &id, &mine));
        return false;
    }
    if (PVIsContainerNotFoundError(e)) return true;
    setError(error, PVCreateAndLogError(
                        PVInstallerErrorDomain, 4, &e, nullptr,
                        "Unable to check if %@ with bundle identifier %@ is already installed.", &k, &id));
    return false;
}

bool PVExecutableBundle::_hasNoConflictWithSystemAppBundleIDs(const std::string& identifier,
                                                              const std::set<std::string>& list,
                                                              const char* kind, Error* error) const {
    if (!list.count(identifier)) return true;
    Value id(identifier), k(kind), mine(bundleTypeDescription());
    setError(error,
             PVCreateAndLogError(
                 PVInstallerErrorDomain, 81, nullptr, PVLegacy("BundleIDConflictWithOtherIdentifier"),
                 "Identifier %@ is a %@, so we can't install %@ with that same identifier.", &id, &k, &mine));
    return false;
}

bool PVExecutableBundle::_hasNoConflictWithNonContainerizedSystemApp(const std::string& identifier,
                                                                     Error* error) const {
    if (!PVGlobalConfiguration::sharedInstance().builtInApplicationBundleIDs().count(identifier)) return true;
    Value k("App"), id(identifier), mine(bundleTypeDescription());
    setError(error, PVCreateAndLogError(
                        PVInstallerErrorDomain, 81, nullptr, PVLegacy("BundleIDConflictWithOtherIdentifier"),
                        "%@ with identifier %@ is already installed, so we can't install %@ with that "
                        "same identifier.",
                        &k, &id, &mine));
    return false;
}

bool PVExecutableBundle::_hasNoConflictWithSystemAppsForSigningInfo(const PVCodeSigningInfo& info,
                                                                    Error* error) const {
    auto& c = PVGlobalConfiguration::sharedInstance();
    std::string id = identifier().value_or("");
    const Value* ent = info.entitlements() ? &*info.entitlements() : nullptr;
    auto checkServicesAndExtensions = [&] {
        return _hasNoConflictWithSystemAppBundleIDs(id, c.systemAppPlaceholderTavelServiceBundleIDs(),
                                                    "System App Tavel Service", error) &&
               _hasNoConflictWithSystemAppBundleIDs(id, c.systemAppPlaceholderPluginBundleIDs(),
                                                    "System App Extension", error);
    };
    Value d(description());
    if (bundleType() == PVBundleTypeSystemApp && PVHasSystemApplicationEntitlement(ent)) {
        PVLOG_NOTICE(
            "Exempting %@ from System App bundle ID conflict check because it has the System App entitlement",
            &d);
        return checkServicesAndExtensions();
    }
    // The placeholder of a deletable built-in app stands for that app (it is how the app is
    // demoted or given back) and carries no code: it is no other app taking the identifier.
    if (bundleType() == PVBundleTypeSystemApp && isPlaceholder() && isRemovableSystemApp()) {
        PVLOG_NOTICE("Exempting %@ from System App bundle ID conflict check because it is the placeholder of a "
                     "deletable system app",
                     &d);
        return checkServicesAndExtensions();
    }
    if (!_hasNoConflictWithSystemAppBundleIDs(id, c.systemAppPlaceholderBundleIDs(), "System App", error))
        return false;
    auto parent = std::dynamic_pointer_cast<PVExecutableBundle>(parentBundle());
    if (parent) {
        auto parentInfo = parent->codeSigningInfoByValidatingResources(false, false, false, false, nullptr);
        if (parentInfo && PVHasSystemApplicationEntitlement(
                              parentInfo->entitlements() ? &*parentInfo->entitlements() : nullptr)) {
            PVLOG_NOTICE(
                "Exempting %@ from System App Tavel Service & Extension bundle ID conflict checks because "
                "the parent bundle has the System App entitlement",
                &d);
            return true;
        }
    }
    return checkServicesAndExtensions();
}

bool PVExecutableBundle::hasNoConflictsWithOtherInstalledEntitiesForSigningInfo(const PVCodeSigningInfo& info,
                                                                                Error* error) {
    std::string bundleID = identifier().value_or("");
    const auto& signingID = info.codeInfoIdentifier();
    auto check = [&](const std::string& id, uint64_t cls, const char* kind) {
        return _checkIdentifierForConflict(id, cls, kind, error);
    };
    auto checkSigning = [&](uint64_t cls, const char* kind) {
        return !signingID || check(*signingID, cls, kind);
    };
    auto nonContainerized = [&] {
        return _hasNoConflictWithNonContainerizedSystemApp(bundleID, error) &&
               (!signingID || _hasNoConflictWithNonContainerizedSystemApp(*signingID, error));
    };
    switch (bundleType()) {
        case 1:
        case 2:
        case 3:
        case 4:
            return check(bundleID, hv::kVPNPluginData, "VPN Plugin") &&
                   _hasNoConflictWithSystemAppsForSigningInfo(info, error) &&
                   checkSigning(hv::kVPNPluginData, "VPN Plugin") &&
                   check(bundleID, hv::kExtensionData, "App Extension") &&
                   checkSigning(hv::kExtensionData, "App Extension");
        case 6:
            return check(bundleID, hv::kAppData, "App") &&
                   _hasNoConflictWithSystemAppsForSigningInfo(info, error) &&
                   checkSigning(hv::kAppData, "App") &&
                   check(bundleID, hv::kExtensionData, "App Extension") &&
                   checkSigning(hv::kExtensionData, "App Extension") && nonContainerized();
        case 7:
            return check(bundleID, hv::kAppData, "App") &&
                   _hasNoConflictWithSystemAppsForSigningInfo(info, error) &&
                   checkSigning(hv::kAppData, "App") && check(bundleID, hv::kVPNPluginData, "VPN plugin") &&
                   checkSigning(hv::kVPNPluginData, "VPN plugin") && nonContainerized();
        case 8:
        case 9:
        case 10:
            return true;
        default: {
            Value d(description());
            setError(error, PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, nullptr,
                                                "Don't know how to check bundle %@ for conflicts.", &d));
            return false;
        }
    }
}

// Watch apps -------------------------------------------------------------------------------

bool PVExecutableBundle::isTockitApp() const {
    return PVBooleanValue(infoValue("ZJTockitApp"), false);
}

std::optional<std::string> PVExecutableBundle::companionAppIdentifier() const {
    if (const std::string* s = infoString("ZJCompanionAppBundleIdentifier")) return *s;
    return std::nullopt;
}

std::optional<std::vector<std::string>> PVExecutableBundle::counterpartIdentifiers() const {
    uint8_t t = bundleType();
    if (t == 1 || t == 11) {
        const Value* v = infoValue("WZCounterpartIdentifiers");
        const Value::Array* a = v ? v->asArray() : nullptr;
        if (!a) return std::nullopt;
        if (PVArrayContainsOnlyClass(*a, Value::Kind::String)) {
            std::vector<std::string> out;
            for (const Value& s : *a) out.push_back(*s.asString());
            return out;
        }
    }
    auto companion = companionAppIdentifier();
    if (!companion) return std::nullopt;
    return std::vector<std::string>{*companion};
}

bool PVExecutableBundle::_hasResource(const std::string& name, const std::string& extension,
                                      const std::vector<URL>* localizations) const {
    // Resources are files of the bundle directory or of its localisation directories.
    std::string file = name + "." + extension;
    if (PVFileManager::defaultManager().itemExistsAtURL(bundleURL().appendingPathComponent(file)))
        return true;
    std::vector<URL> listed;
    if (!localizations) {
        listed = _localizationDirectories();
        localizations = &listed;
    }
    for (const URL& u : *localizations)
        if (PVFileManager::defaultManager().itemExistsAtURL(u.appendingPathComponent(file))) return true;
    return false;
}

std::vector<URL> PVExecutableBundle::_localizationDirectories() const {
    std::vector<URL> out;
    auto entries = PVFileManager::defaultManager().urlsForItemsInDirectoryAtURL(bundleURL(), true, nullptr);
    if (entries)
        for (const URL& u : *entries)
            if (u.pathExtension() == "lproj") out.push_back(u);
    return out;
}

uint8_t PVExecutableBundle::tockitVersion() {
    if (!isTockitApp()) {
        Value d(description());
        PVLOG_ERROR("Trying to fetch tockit version for non-tockit app %@", &d);
        return PVTockitVersion_None;
    }
    if (auto extensions = extensoBundlesWithError(nullptr))
        for (const auto& ext : *extensions)
            if (ext->isTockitExtension()) return PVTockitVersion_2_0;
    return PVTockitVersion_1_0;
}

std::shared_ptr<PVEmbeddedWatchBundle> PVExecutableBundle::tockitAppBundleForZJVersionOrEarler(
    uint8_t version, Error* error) {
    if (version == PVTockitVersion_2_0) {
        Error e;
        if (auto b = tockitV2AppBundleWithError(&e)) return b;
        if (!e.is(PVInstallerErrorDomain, 85)) {
            setError(error, e);
            return nullptr;
        }
        return tockitV1AppBundleWithError(error);
    }
    if (version == PVTockitVersion_1_0) return tockitV1AppBundleWithError(error);
    setError(error, PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, nullptr,
                                        "Unknown Tockit version enum value %hhu", version));
    return nullptr;
}

std::shared_ptr<PVEmbeddedWatchBundle> PVExecutableBundle::tockitV1AppBundleWithError(Error* error) {
    if (zj1AppBundle_) return zj1AppBundle_;
    if (zj1AppBundleError_) {
        setError(error, *zj1AppBundleError_);
        return nullptr;
    }
    Error e;
    auto extensions = extensoBundlesWithError(&e);
    if (extensions) {
        bool found = false;
        for (const auto& ext : *extensions) {
            if (!ext->isTockitExtension()) continue;
            found = true;
            zj1AppBundle_ = ext->tockitAppBundleWithError(&e);
            break;
        }
        if (!found) {
            Value id(identifier().value_or(""));
            e = PVCreateError(PVInstallerErrorDomain, 85, nullptr, nullptr,
                              "No Tockit 1.0 app bundle found for app %@", &id);
        }
    }
    if (zj1AppBundle_) return zj1AppBundle_;
    zj1AppBundleError_ = e;
    setError(error, e);
    return nullptr;
}

std::shared_ptr<PVEmbeddedWatchBundle> PVExecutableBundle::tockitV2AppBundleWithError(Error* error) {
    if (zj2AppBundle_) return zj2AppBundle_;
    if (zj2AppBundleError_) {
        setError(error, *zj2AppBundleError_);
        return nullptr;
    }
    auto fail = [&](Error e) {
        zj2AppBundleError_ = e;
        setError(error, std::move(e));
        return nullptr;
    };
    Value id(identifier().value_or(""));
    URL watch = bundleURL().appendingPathComponent("Watch", true);
    Error le;
    auto entries = PVFileManager::defaultManager().urlsForItemsInDirectoryAtURL(watch, true, &le);
    if (!entries) {
        if (le.is(PVPosixErrorDomain, ENOENT) || le.is(PVPosixErrorDomain, ENOTDIR))
            return fail(PVCreateError(PVInstallerErrorDomain, 85, nullptr, nullptr,
                                      "No Tockit 2.0 app bundle found for app %@", &id));
        Value w(watch.path());
        return fail(PVCreateAndLogError(PVInstallerErrorDomain, 92, &le, PVLegacy("InvalidTockitApp"),
                                        "Could not get contents of directory at %@", &w));
    }
    std::shared_ptr<PVEmbeddedWatchBundle> held;
    auto self = shared_from_this();
    for (const URL& entry : *entries) {
        if (entry.pathExtension() != "app") continue;
        if (held) {
            Value n(entry.lastPathComponent()), h(held->bundleName());
            return fail(
                PVCreateAndLogError(PVInstallerErrorDomain, 91, nullptr, PVLegacy("MultipleTockitTwoApps"),
                                    "Found Tockit 2.0 app named %@ when we already found %@", &n, &h));
        }
        Error ce;
        auto b = PVBundle::initWithParentBundle<PVEmbeddedWatchBundle>(self, "Watch",
                                                                       entry.lastPathComponent(), &ce);
        if (!b) {
            Value p(entry.path());
            return fail(PVCreateAndLogError(PVInstallerErrorDomain, 92, &ce, PVLegacy("InvalidTockitApp"),
                                            "Could not create bundle for tockit app at %@", &p));
        }
        if (!b->isApplicableToKnownPivoraVersion()) {
            Value p(entry.path());
            PVLOG_NOTICE("Ignoring Watch app at %@ because it's not compatible with a known Pivora version",
                         &p);
            continue;
        }
        held = b;
    }
    if (!held)
        return fail(PVCreateError(PVInstallerErrorDomain, 85, nullptr, nullptr,
                                  "No Tockit 2.0 app bundle found for app %@", &id));
    if (!held->isTockitApp()) {
        Value p(held->bundleURL().path());
        return fail(PVCreateAndLogError(
            PVInstallerErrorDomain, 92, nullptr, PVLegacy("InvalidTockitApp"),
            "Found Tockit 2.0 app at %@ but it does not have a ZJTockitApp key set to true "
            "in its Info.plist",
            &p));
    }
    zj2AppBundle_ = held;
    return held;
}

bool PVExecutableBundle::hasOnlyAllowedTockitAppInfoPlistKeysForTockitVersion(uint8_t version,
                                                                              Error* error) const {
    static const std::set<std::string> v1 = {"BuildMachineOSBuild",
                                             "QMBundleDevelopmentRegion",
                                             "QMBundleDisplayName",
                                             "QMBundleExecutable",
                                             "QMBundleIconFiles",
                                             "QMBundleIcons",
                                             "QMBundleIdentifier",
                                             "QMBundleInfoDictionaryVersion",
                                             "QMBundleInfoPlistURL",
                                             "QMBundleName",
                                             "QMBundleNumericVersion",
                                             "QMBundlePackageType",
                                             "QMBundlePrimaryIcon",
                                             "QMBundleResourceSpecification",
                                             "QMBundleShortVersionString",
                                             "QMBundleSignature",
                                             "QMBundleSupportedPlatforms",
                                             "QMBundleVersion",
                                             "DTCompiler",
                                             "DTPlatformBuild",
                                             "DTPlatformName",
                                             "DTPlatformVersion",
                                             "DTSDKBuild",
                                             "DTSDKName",
                                             "DTTesmar",
                                             "DTTesmarBuild",
                                             "MinimumOSVersion",
                                             "JXUserActivityTypes",
                                             "QEVAApplicationColors",
                                             "QEVAApplicationPrimaryColor",
                                             "PrincipalClass",
                                             "YKAppFonts",
                                             "YKApplicationDelegateClass",
                                             "YKDeviceFamily",
                                             "YKLaunchImageMinimumOSVersion",
                                             "YKLaunchImageName",
                                             "YKLaunchImageSize",
                                             "YKLaunchImages",
                                             "YKPrerenderedIcon",
                                             "YKSupportedInterfaceOrientations",
                                             "ZJCompanionAppBundleIdentifier",
                                             "ZJTockitApp"};
    static const std::set<std::string> v2 = [] {
        auto s = v1;
        s.insert({"QMBundleLocalizations", "YKBackgroundModes", "YKRequiredDeviceCapabilities",
                  "KLAlternativeAppNames"});
        return s;
    }();
    if (version != PVTockitVersion_1_0 && version != PVTockitVersion_2_0) {
        PVLOG_ERROR("Unknown tockit version value: %d", int(version));
        std::abort();
    }
    const auto& allowed = version == PVTockitVersion_1_0 ? v1 : v2;
    auto info = PVLoadInfoPlist(bundleURL(), nullptr);
    if (!info || !info->isDictionary()) {
        // An Info.plist that cannot be read proves nothing about its keys.
        Value p(bundleURL().path());
        setError(error, PVCreateAndLogError(
                            PVInstallerErrorDomain, 98, nullptr, PVLegacy("TockitAppInvalidInfoPlistKey"),
                            "Tockit v%d app at %@ has no readable Info.plist.", int(version), &p));
        return false;
    }
    for (const auto& [key, value] : *info->asDictionary()) {
        (void)value;
        if (!allowed.count(key)) {
            Value k(key);
            setError(error, PVCreateAndLogError(
                                PVInstallerErrorDomain, 99, nullptr, PVLegacy("TockitAppIllegalInfoPlistKey"),
                                "Tockit v%d app has disallowed Info.plist key: %@", int(version), &k));
            return false;
        }
    }
    return true;
}
