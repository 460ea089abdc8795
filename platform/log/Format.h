#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// The log's format engine: printf-style formats with the log's markers.
//
//   %{public}s, %{private}s    privacy of one value; a private value prints as "<private>"
//                              unless private data is shown. An unmarked value is public.
//   %{name}u, %{private,name}.6P
//                              a named annotation: the value goes to the formatter registered
//                              under that name (unknown names print the value as usual).
//   %.6P, %.*P                 bytes at a pointer (the precision is the byte count), as hex.
//   %@                         a `const platform::Value*`, as its description ("(null)" for
//                              nullptr); an error object goes in as a Value holding it.
//
// The standard conversions (d i u o x X c s p f F e E g G a A %) take the standard flags,
// width, precision and length modifiers (hh h l ll L j z t). %n is never written through.
// A conversion the engine does not know ends the argument list: the rest of the format is
// copied as it is rather than reading arguments of unknown type.
namespace platform::log {

// One argument as an annotation's formatter sees it.
struct FormatArgument {
    enum class Kind { Signed, Unsigned, Floating, String, Pointer, Bytes, Object };
    Kind kind = Kind::Signed;
    char conversion = 0;         // the conversion letter of the format ('u', 'P', ...)
    int64_t signedValue = 0;     // Signed (already narrowed by hh/h)
    uint64_t unsignedValue = 0;  // Unsigned (already narrowed by hh/h)
    long double floatingValue = 0;
    const char* string = nullptr;   // String
    const void* pointer = nullptr;  // Pointer, Bytes, Object
    size_t length = 0;              // Bytes: the byte count from the precision
};

using Formatter = std::function<std::string(const FormatArgument&)>;

// Registers (or replaces) the formatter of an annotation name such as "bluetooth:OI_STATUS".
// Thread-safe; formatters may be called from any thread. "BOOL" (YES/NO) and "bool"
// (true/false) are built in.
void registerFormatter(std::string name, Formatter formatter);
void unregisterFormatter(const std::string& name);

// Formats with the given privacy choice.
std::string vformat(bool showPrivate, const char* format, va_list args);
std::string format(bool showPrivate, const char* format, ...);

}  // namespace platform::log
