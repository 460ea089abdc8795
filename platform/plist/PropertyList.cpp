/*
 * Reads and writes property lists by choosing between the binary and XML codecs and adding the
 * file handling around them. The overloads taking or giving Value::Data and the file functions all
 * go through the string forms of parse() and serialize(), so the choice of codec is made once for
 * each direction.
 */
#include "platform/plist/PropertyList.h"

#include "platform/plist/Codecs.h"
#include "platform/plist/FileIO.h"

namespace platform::plist {

std::optional<Value> parse(std::string_view bytes, Error* error, Format* format) {
    bool binary = bytes.substr(0, 6) == "bplist";
    // Set before parsing, so the caller learns which form was tried even when the parse fails.
    if (format) *format = binary ? Format::Binary : Format::XML;
    return binary ? codec::parseBinary(bytes, error) : codec::parseXML(bytes, error);
}

std::optional<Value> parse(const Value::Data& bytes, Error* error, Format* format) {
    return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), error, format);
}

std::optional<std::string> serialize(const Value& value, Format format, Error* error) {
    std::string out;
    bool ok =
        format == Format::Binary ? codec::writeBinary(value, out, error) : codec::writeXML(value, out, error);
    if (!ok) return std::nullopt;
    return out;
}

std::optional<Value::Data> serializeData(const Value& value, Format format, Error* error) {
    auto s = serialize(value, format, error);
    if (!s) return std::nullopt;
    return Value::Data(s->begin(), s->end());
}

std::optional<Value> readFile(const std::string& path, Error* error, Format* format) {
    auto bytes = readWholeFile(path, error, kMaxFileSize);
    if (!bytes) return std::nullopt;
    // Parsed into a local error so that the path can be added to its user info while the domain
    // and code are kept.
    Error parseError;
    auto v = parse(*bytes, &parseError, format);
    if (!v && error) {
        Value::Dictionary info = parseError.userInfo();
        info.insert_or_assign(Error::kFilePathKey, Value(path));
        *error = Error(parseError.domain(), parseError.code(), std::move(info));
    }
    return v;
}

bool writeFile(const std::string& path, const Value& value, Format format, Error* error, unsigned mode) {
    auto bytes = serialize(value, format, error);
    // Serialising comes first, so a value that cannot be stored fails before the file is touched.
    return bytes && writeFileAtomically(path, *bytes, error, mode);
}

}  // namespace platform::plist
