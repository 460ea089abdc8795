#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Server/core/BluetoothUUID.h"
#include "platform/tavel/Object.h"

// The client message shape of the three message services, and the argument readers every
// message handler takes its arguments with. Readers answer 0, or 3 for a wrong type.
constexpr const char* kRKMsgId = "kRKMsgId";
constexpr const char* kRKMsgArgs = "kRKMsgArgs";
constexpr const char* kRKMsgArgResult = "kRKMsgArgResult";

using TavelUuid = std::array<uint8_t, 16>;
using TavelBytes = std::optional<std::vector<uint8_t>>;  // null object: left unset

int readInt64(const platform::tavel::Object& object, int64_t& out);
// No text a client gives is longer than an attribute value or a local name: a longer string is
// refused (3) before it is copied, whatever the message.
constexpr size_t kTavelMaxStringLength = 1024;
int readString(const platform::tavel::Object& object, std::string& out);
// A name a client goes by (check-in names, restore identifiers): at most a bundle identifier's
// length.
constexpr size_t kTavelMaxNameLength = 255;
int readName(const platform::tavel::Object& object, std::string& out);
int readDataOrNull(const platform::tavel::Object& object, TavelBytes& out);
int readUuid(const platform::tavel::Object& object, TavelUuid& out);
int readBluetoothUuid(const platform::tavel::Object& object, BluetoothUUID& out);
int readObject(const platform::tavel::Object& object, const platform::tavel::Object*& out);
int readUuidArray(const platform::tavel::Object& object, std::vector<TavelUuid>& out);
int readBluetoothUuidArray(const platform::tavel::Object& object, std::vector<BluetoothUUID>& out);

// One (key, reader, destination) triple of readMessageArgs.
struct TavelArg {
    const char* key;
    std::function<int(const platform::tavel::Object&)> read;
};
template <typename T>
TavelArg tavelArg(const char* key, int (*reader)(const platform::tavel::Object&, T&), T& destination) {
    return {key, [reader, &destination](const platform::tavel::Object& o) { return reader(o, destination); }};
}
// Reads the arguments in order; the first reader failure is the result. A missing key gives
// 3 (with a fault log) when `requireAll`, else it is skipped. Arguments that are absent or
// not a dictionary give 3.
int readMessageArgs(const platform::tavel::Object* arguments, bool requireAll,
                    const std::vector<TavelArg>& args);

std::optional<TavelUuid> uuidForKey(const platform::tavel::Object& dictionary, const char* key);
std::optional<std::string> stringForKey(const platform::tavel::Object& dictionary, const char* key);

// The message id (its low 16 bits) and arguments of a client message.
std::optional<uint16_t> tavelMessageId(const platform::tavel::Object& message);
const platform::tavel::Object* tavelMessageArgs(const platform::tavel::Object& message);
platform::tavel::Object tavelClientMessage(int64_t id,
                                           platform::tavel::Object arguments = platform::tavel::Object());
