/*
 * Declares the binary and XML property-list readers and writers and the error helpers that go with
 * them. readFailed() and writeFailed() each fix one error code and build the error through fail().
 * uidValue() tells a keyed-archive reference apart from an ordinary value.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/objects/Error.h"
#include "platform/objects/Value.h"

// The two encodings behind PropertyList.h.
namespace platform::plist::codec {

inline constexpr std::string_view kUIDKey = "CF$UID";

std::optional<Value> parseBinary(std::string_view bytes, Error* error);
std::optional<Value> parseXML(std::string_view bytes, Error* error);
bool writeBinary(const Value& value, std::string& out, Error* error);
bool writeXML(const Value& value, std::string& out, Error* error);

// A null `error` means the caller wants no details, so the message is dropped.
inline void fail(Error* error, int64_t code, std::string message) {
    if (error) *error = Error::make(Error::kGeneralDomain, code, std::move(message));
}
inline void readFailed(Error* error, std::string message) {
    fail(error, Error::kPropertyListReadCorrupt, std::move(message));
}
inline void writeFailed(Error* error, std::string message) {
    fail(error, Error::kPropertyListWriteInvalid, std::move(message));
}

// The value of a keyed-archive reference ({"CF$UID": n}), if `v` is one.
std::optional<uint64_t> uidValue(const Value& v);

}  // namespace platform::plist::codec
