#pragma once

#include "Server/core/messaging/TavelGattRequest.h"
#include "platform/tavel/Object.h"

// The largest attribute value (characteristic value or descriptor) an app may publish.
constexpr size_t kMaxAttributeValueLength = 512;
constexpr int64_t kTavelResultBuiltinService = 905;

// The service an app describes in its add-service message, as GATT attribute objects with
// the app's own IDs: 0, or 3 for any missing or mistyped key, a descriptor the daemon makes
// itself, a presentation format that is not 7 bytes or a value over 512 bytes.
int serviceFromTavel(const platform::tavel::Object* arguments, GattService& service);
