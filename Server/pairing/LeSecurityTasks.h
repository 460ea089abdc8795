#pragma once

// Steps of the LE security manager that its pairing flows and its keychain persistence share.

#include "Server/core/apps/LeServices.h"
#include "Server/gatt/ByteBuffer.h"

namespace lesecurity {

// The controller's IRK list is changed by vendor commands, which never run under the manager's
// mutex: each change is a task of its own on the LE queue.
void postIrkListRemoval(const LeDeviceAddress& address);
void postIrkListAddition(const LeDeviceAddress& address, const ByteBuffer& irk);
// The device of the address's LE link, else of the address, or the null identifier.
LeDeviceId deviceOfLink(const LeDeviceAddress& address);
bool isNullDevice(const LeDeviceId& device);

}  // namespace lesecurity
