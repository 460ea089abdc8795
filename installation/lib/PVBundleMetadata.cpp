#include "installation/lib/PVBundleMetadata.h"

#include "installation/lib/PVErrors.h"
#include "platform/plist/FileIO.h"
#include "platform/plist/KeyedArchive.h"

using platform::Value;

namespace {

constexpr const char* kInstallDate = "installDate";
constexpr const char* kInstallBuildVersion = "installBuildVersion";
constexpr const char* kInstallType = "installType";
constexpr const char* kReason = "placeholderFailureReason";
constexpr const char* kUnderlyingError = "placeholderFailureUnderlyingError";
constexpr const char* kUnderlyingErrorSource = "placeholderFailureUnderlyingErrorSource";

// A decoded number field: 0 when absent, nothing when of another kind or out of range.
std::optional<uint32_t> number(const Value& object, const char* key) {
    const Value* v = object.get(key);
    if (!v) return 0u;
    std::optional<uint64_t> n = v->asUInt();
    if (!n || *n > UINT32_MAX) return std::nullopt;
    return uint32_t(*n);
}

}  // namespace

bool operator==(const PVBundleMetadata& a, const PVBundleMetadata& b) {
    return a.installDate_ == b.installDate_ && a.installBuildVersion_ == b.installBuildVersion_ &&
           a.installType_ == b.installType_ && a.placeholderFailureReason_ == b.placeholderFailureReason_ &&
           a.placeholderFailureUnderlyingError_ == b.placeholderFailureUnderlyingError_ &&
           a.placeholderFailureUnderlyingErrorSource_ == b.placeholderFailureUnderlyingErrorSource_;
}

std::optional<PVBundleMetadata> PVBundleMetadata::metadataFromURL(const platform::URL& url,
                                                                  platform::Error* error) {
    const std::string path = url.path();
    platform::Error readError;
    std::optional<std::string> bytes = platform::plist::readWholeFile(path, &readError);
    if (!bytes) {
        if (readError.is(platform::Error::kGeneralDomain, platform::Error::kFileReadNoSuchFile)) {
            if (error) *error = std::move(readError);
        } else {
            platform::Error e = PVCreateAndLogError(PVInstallerErrorDomain, 130, &readError, nullptr,
                                                    "Failed to read bundle metadata from %s", path.c_str());
            if (error) *error = std::move(e);
        }
        return std::nullopt;
    }
    auto undecodable = [&](const platform::Error* underlying) -> std::optional<PVBundleMetadata> {
        platform::Error e = PVCreateAndLogError(PVInstallerErrorDomain, 130, underlying, nullptr,
                                                "Failed to read bundle metadata from %s", path.c_str());
        if (error) *error = std::move(e);
        return std::nullopt;
    };
    // Decoding builds plain values only, so no class outside the archive format is ever
    // instantiated; the root's class is checked below.
    platform::Error decodeError;
    std::optional<Value> root = platform::plist::unarchive(*bytes, &decodeError);
    if (!root) return undecodable(&decodeError);
    const std::string* className = platform::plist::archiveClassName(*root);
    if (!className || *className != kClassName) return std::nullopt;

    std::optional<PVBundleMetadata> m = fromFields(*root);
    if (!m) return undecodable(nullptr);
    return m;
}

std::optional<PVBundleMetadata> PVBundleMetadata::fromFields(const Value& fields) {
    PVBundleMetadata m;
    if (const Value* d = fields.get(kInstallDate)) {
        if (!d->isDate()) return std::nullopt;
        m.installDate_ = *d->asDate();
    }
    if (const Value* s = fields.get(kInstallBuildVersion)) {
        if (!s->isString()) return std::nullopt;
        m.installBuildVersion_ = *s->asString();
    }
    if (const Value* e = fields.get(kUnderlyingError)) {
        if (!e->isError()) return std::nullopt;
        m.placeholderFailureUnderlyingError_ = *e->asError();
    }
    std::optional<uint32_t> type = number(fields, kInstallType), reason = number(fields, kReason),
                            source = number(fields, kUnderlyingErrorSource);
    if (!type || !reason || !source) return std::nullopt;
    m.installType_ = *type;
    m.placeholderFailureReason_ = *reason;
    m.placeholderFailureUnderlyingErrorSource_ = *source;
    return m;
}

Value::Dictionary PVBundleMetadata::fields() const {
    Value::Dictionary fields{
        {kInstallType, Value(uint64_t(installType_))},
        {kReason, Value(uint64_t(placeholderFailureReason_))},
        {kUnderlyingErrorSource, Value(uint64_t(placeholderFailureUnderlyingErrorSource_))},
    };
    if (installDate_) fields[kInstallDate] = Value(*installDate_);
    if (installBuildVersion_) fields[kInstallBuildVersion] = *installBuildVersion_;
    if (placeholderFailureUnderlyingError_) fields[kUnderlyingError] = Value(*placeholderFailureUnderlyingError_);
    return fields;
}

bool PVBundleMetadata::serializeToURL(const platform::URL& url, platform::Error* error) const {
    const std::string path = url.path();
    platform::Error e;
    std::optional<std::string> bytes =
        platform::plist::archivedData(platform::plist::archiveObject(kClassName, fields()), &e);
    if (!bytes || !platform::plist::writeFileAtomically(path, *bytes, &e, 0644)) {
        platform::Error out =
            PVCreateAndLogError(PVInstallerErrorDomain, 4, &e, nullptr,
                                "Failed to write serialized PVBundleMetadata to %s", path.c_str());
        if (error) *error = std::move(out);
        return false;
    }
    return true;
}
