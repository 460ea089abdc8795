#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/objects/Error.h"
#include "platform/objects/Value.h"

// Property lists in the XML form and the binary "bplist00" form.
//
// How the value kinds are stored:
//   bool, integers, real, string, data, date, array, dictionary: the native plist types. An
//     unsigned integer above INT64_MAX is written as a 128-bit binary integer (or decimal
//     text in XML) and reads back as UInt; every other integer reads back as Int (which
//     equals a UInt of the same number).
//   set: the binary set marker; XML has no set, so it is written as an array.
//   UUID: its upper-case 8-4-4-4-12 text (a string); URL: its absolute text (a string). They
//     read back as strings.
//   keyed-archive object references: a dictionary whose only key is "CF$UID" with an integer
//     is the XML form of a reference and is written as the binary UID type; a binary UID reads
//     back as that dictionary.
//   null: read from the binary null marker; never written (neither form has a null value).
//   error: not storable; writing one fails.
// Dates in XML keep whole seconds only (the XML form holds no fraction).
//
// Limits on input: nesting deeper than kMaxDepth, a reference cycle, counts or offsets that
// point outside the data, malformed UTF-8/UTF-16 and anything else malformed give an error in
// the general domain with code kPropertyListReadCorrupt, never a crash. Memory use is bounded
// by a small multiple of the input size.
namespace platform::plist {

enum class Format { XML, Binary };

inline constexpr size_t kMaxDepth = 512;
// A binary list (or keyed archive) may refer to one object from many places. Input that
// would expand to more elements than this, counting a shared object at every place it
// occurs, is refused, so that walking a parsed value (comparing, hashing, writing XML) stays
// proportional to a sane size.
inline constexpr uint64_t kMaxExpandedElements = uint64_t(1) << 24;
// Files larger than this are refused by readFile() rather than read into memory.
inline constexpr size_t kMaxFileSize = size_t(256) << 20;

// Parses either form (told apart by the "bplist00" header). On failure returns nothing and
// sets *error when error is not null. *format, when given, receives the form that was read.
std::optional<Value> parse(std::string_view bytes, Error* error = nullptr, Format* format = nullptr);
std::optional<Value> parse(const Value::Data& bytes, Error* error = nullptr, Format* format = nullptr);

// Serialises a value. Fails (code kPropertyListWriteInvalid) for null or error values, for
// nesting deeper than kMaxDepth, and for strings that are not valid UTF-8.
std::optional<std::string> serialize(const Value& value, Format format, Error* error = nullptr);
std::optional<Value::Data> serializeData(const Value& value, Format format, Error* error = nullptr);

// Reads and parses a file. A missing file gives the general domain's code kFileReadNoSuchFile,
// other read failures kFileReadUnknown, both with the POSIX error as underlying error;
// a parse failure gives kPropertyListReadCorrupt. The error carries the path under
// Error::kFilePathKey.
std::optional<Value> readFile(const std::string& path, Error* error = nullptr, Format* format = nullptr);

// Serialises and writes a file atomically (see writeFileAtomically()).
bool writeFile(const std::string& path, const Value& value, Format format, Error* error = nullptr,
               unsigned mode = 0644);

}  // namespace platform::plist
