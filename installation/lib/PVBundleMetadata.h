#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/objects/Date.h"
#include "platform/objects/Error.h"
#include "platform/objects/URL.h"

// The install metadata kept beside each installed bundle ("BundleMetadata.plist" of its
// bundle container): when and under which OS build it was installed, how, and why a
// placeholder failed. Stored as a keyed archive whose root object is of class
// "PVBundleMetadata", so that every installation program reads what the others wrote.
class PVBundleMetadata {
  public:
    static constexpr const char* kClassName = "PVBundleMetadata";

    PVBundleMetadata() = default;

    // Nothing with the platform's no-such-file read error (not logged) for a missing file;
    // code 130 for an unreadable or undecodable file; nothing without an error when the
    // archive's root object is of another class.
    static std::optional<PVBundleMetadata> metadataFromURL(const platform::URL& url, platform::Error* error);
    bool serializeToURL(const platform::URL& url, platform::Error* error) const;
    // The record's fields as a dictionary (what the archive holds; how clients receive it),
    // and back; nothing when a field is of the wrong kind.
    platform::Value::Dictionary fields() const;
    static std::optional<PVBundleMetadata> fromFields(const platform::Value& fields);

    const std::optional<platform::Date>& installDate() const { return installDate_; }
    void setInstallDate(std::optional<platform::Date> d) { installDate_ = d; }
    const std::optional<std::string>& installBuildVersion() const { return installBuildVersion_; }
    void setInstallBuildVersion(std::optional<std::string> v) { installBuildVersion_ = std::move(v); }
    uint32_t installType() const { return installType_; }
    void setInstallType(uint32_t t) { installType_ = t; }
    uint32_t placeholderFailureReason() const { return placeholderFailureReason_; }
    void setPlaceholderFailureReason(uint32_t r) { placeholderFailureReason_ = r; }
    const std::optional<platform::Error>& placeholderFailureUnderlyingError() const {
        return placeholderFailureUnderlyingError_;
    }
    void setPlaceholderFailureUnderlyingError(std::optional<platform::Error> e) {
        placeholderFailureUnderlyingError_ = std::move(e);
    }
    uint32_t placeholderFailureUnderlyingErrorSource() const {
        return placeholderFailureUnderlyingErrorSource_;
    }
    void setPlaceholderFailureUnderlyingErrorSource(uint32_t s) {
        placeholderFailureUnderlyingErrorSource_ = s;
    }

    friend bool operator==(const PVBundleMetadata& a, const PVBundleMetadata& b);

  private:
    std::optional<platform::Date> installDate_;
    std::optional<std::string> installBuildVersion_;
    uint32_t installType_ = 0;
    uint32_t placeholderFailureReason_ = 0;
    std::optional<platform::Error> placeholderFailureUnderlyingError_;
    uint32_t placeholderFailureUnderlyingErrorSource_ = 0;
};
