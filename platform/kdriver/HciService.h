#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/objects/Value.h"

// The kernel HCI driver's user client, as a user-space service of this process: the service
// "ZelkoBTHci" with its ten pipes of fixed-size items (five towards the controller, five from
// it) and its methods 0 open, 1 close, 2 write, 3 read, 4 transport reset.
//
// Its node in the device tree (DeviceTree.h) describes it: "pipes" (a dictionary "pipe0" ..
// "pipe9", each with "item_size" and "item_count"), and the controller behind it: either
// "controller-index" (a Linux HCI device, reached through an HCI user-channel socket) or
// "virtual-controller" (the path of a Unix stream socket carrying H4, as the virtual
// controller serves).
//
// Pipe item: length L (2 bytes, little-endian: bytes from offset 4 on), sequence number (1),
// 0 (1), then the H4 packet type and the HCI packet (L bytes). Items follow each other.
namespace platform::kdriver {

using kd_return_t = int32_t;
inline constexpr kd_return_t kKDReturnSuccess = 0;
inline constexpr kd_return_t KERN_FAILURE = 5;
inline constexpr kd_return_t kKDReturnNoMemory = 0x2BD;
inline constexpr kd_return_t kKDReturnBadArgument = 0x2C2;
inline constexpr kd_return_t kKDReturnIOError = 0x2CA;
inline constexpr kd_return_t kKDReturnNotOpen = 0x2CD;
inline constexpr kd_return_t kKDReturnNotReadable = 0x2CE;
inline constexpr kd_return_t kKDReturnNotWritable = 0x2CF;
inline constexpr kd_return_t kKDReturnOffline = 0x2D3;
inline constexpr kd_return_t kKDReturnNoSpace = 0x2C4;
inline constexpr kd_return_t kKDReturnDeviceError = 0x2D5;
inline constexpr kd_return_t kKDReturnAborted = 0x2EB;
inline constexpr kd_return_t kKDReturnNotFound = 0x2F0;

const char* kdReturnName(kd_return_t code);

inline constexpr const char* kHciServiceName = "ZelkoBTHci";
inline constexpr int kNumPipes = 10;

// One request of the write and read methods. The buffer address is a full pointer.
struct PipeDescriptor {
    uint8_t pipe;
    uint8_t count;  // items: 1 for a write, up to 255 for a read
    uint8_t pad[2];
    uint32_t byteCount;
    uint64_t address;
};
static_assert(sizeof(PipeDescriptor) == 16);

struct PipeResult {
    uint32_t items;
    int32_t status;
};
static_assert(sizeof(PipeResult) == 8);

using kd_connect_t = uint32_t;  // 0: none

enum : uint32_t {
    kMethodOpen = 0,
    kMethodClose = 1,
    kMethodWrite = 2,
    kMethodRead = 3,
    kMethodTransportReset = 4
};

// The service's "pipes" property, or nothing when the node or property is missing.
std::optional<platform::Value> serviceProperty(const char* service, const char* property);
// True once the device tree publishes the service.
bool serviceExists(const char* service);

kd_return_t KDServiceOpen(const char* service, uint32_t type, kd_connect_t* connection);
kd_return_t KDServiceClose(kd_connect_t connection);
// Method call with structure in and out; outSize in/out.
kd_return_t KDConnectCallMethod(kd_connect_t connection, uint32_t selector, const void* in, size_t inSize,
                                void* out, size_t* outSize);

}  // namespace platform::kdriver
