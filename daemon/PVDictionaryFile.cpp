#include "daemon/PVDictionaryFile.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "installation/lib/PVErrors.h"
#include "installation/lib/PVFileManager.h"
#include "installation/lib/PVLogging.h"
#include "platform/plist/PropertyList.h"

std::optional<platform::Value::Dictionary> PVDictionaryFile::read(const platform::URL& file) {
    auto value = platform::plist::readFile(file.path());
    if (!value || !value->isDictionary()) return std::nullopt;
    return *value->asDictionary();
}

void PVDictionaryFile::store(const platform::URL& file,
                             const std::optional<platform::Value::Dictionary>& table,
                             const char* writeFailure) {
    if (!table || table->empty()) {
        remove(file);
        return;
    }
    platform::Error e;
    std::error_code ec;
    std::filesystem::create_directories(file.deletingLastPathComponent().path(), ec);
    if (!platform::plist::writeFile(file.path(), platform::Value(*table), platform::plist::Format::XML, &e)) {
        platform::Value d(PVErrorDescription(e));
        PVLOG_ERROR("%s: %@", writeFailure, &d);
    }
}

void PVDictionaryFile::remove(const platform::URL& file) {
    platform::Error e;
    if (!PVFileManager::defaultManager().removeItemAtURL(file, &e))
        PVLOG_ERROR("Failed to unlink no longer needed install map: %s", strerror(int(e.code())));
}
