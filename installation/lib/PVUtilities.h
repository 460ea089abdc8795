#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/objects/Error.h"
#include "platform/objects/URL.h"
#include "platform/objects/Value.h"
#include "platform/queue/Queue.h"

// Small helpers that every installation component uses.

// File URLs.
std::string PVPathOfURL(const platform::URL& url);
platform::URL PVFileURL(const std::string& path, bool isDirectory);
bool PVIsFileURL(const platform::URL& url);
bool PVIsValidUTF8(std::string_view bytes);

// nothing stays nothing; a string as it is; anything else its description.
std::optional<std::string> PVStringifyObject(const platform::Value* object);
// True when every element is of the kind (an empty array too). Int and UInt count as one kind.
bool PVArrayContainsOnlyClass(const platform::Value::Array& array, platform::Value::Kind kind);
// The object's boolean value when it is a number (booleans included), else the default.
bool PVBooleanValue(const platform::Value* object, bool defaultValue);
// The integer value of a number (a real truncated) or of a string that starts with one (leading
// white space and a sign allowed, trailing text ignored); nothing for anything else, booleans
// included.
std::optional<int64_t> PVIntegerValue(const platform::Value& object);
// An array of the kind as it is, a single object of the kind as a one-element array, a set of
// the kind as an array of its members; nothing for anything else.
std::optional<platform::Value::Array> PVArrayifyThing(const platform::Value* object,
                                                      platform::Value::Kind kind);

// While any holder exists, the process's CPU-usage monitor is off.
void PVAssertHighResourceUsage();
void PVClearResourceAssertion();
bool PVCPUUsageMonitorIsSuspended();

// Lowercase hexadecimal SHA-256 of the file's contents, or nothing (logged).
std::optional<std::string> PVCreateSHA256Digest(const platform::URL& url);

// Runs the block on the queue inside a keep-alive transaction that spans the wait and the run.
void PVRunTransactionalTask(const std::shared_ptr<platform::queue::Queue>& queue,
                            std::function<void()> block);

// Writes the crash text of an exception that nobody caught and ends the process.
[[noreturn]] void PVCrashOnException(const std::exception& exception);
// The text that PVCrashOnException records (without ending the process).
std::string PVCrashTextForException(const std::exception& exception);

// String helpers.
std::string PVStringWithFileSystemRepresentation(const char* bytes, size_t length);
std::string PVStringWithFileSystemRepresentation(const char* bytes);
bool containsDotDotPathComponents(std::string_view path);
// The bundle's Info.plist, restricted to `keys` when given; nothing when it is missing or
// unreadable (logged). Loads are serialised.
std::optional<platform::Value> PVLoadInfoPlist(const platform::URL& bundleURL,
                                               const std::set<std::string>* keys);

// Property-list files holding a dictionary.
enum class PVPropertyListFormat { XML = 100, Binary = 200 };
enum PVWriteOptions { PVWriteAtomic = 1 };
std::optional<platform::Value> PV_dictionaryWithContentsOfURL(const platform::URL& url,
                                                              platform::Error* error);
bool PV_writeToURL(const platform::Value& dictionary, const platform::URL& url, PVPropertyListFormat format,
                   int options, platform::Error* error);
