#pragma once

#include <cstddef>
#include <cstdint>

#include "Server/core/Session.h"

// The client callbacks. An RPC session gets each event as a one-way message on its callback
// port, sent from its reply queue; the in-process session is called directly. Callback and
// context values of RPC clients are their own 32-bit words, opaque here.
enum : uint32_t {
    kCallbackLocalDeviceStatus = 0xFA301,
    kCallbackLocalDeviceLETestStopped = 0xFA302,
    kCallbackLocalDeviceAFHMap = 0xFA303,
    kCallbackDiscoveryAgentStatus = 0xFA305,
    kCallbackDiscoveryAgentDevice = 0xFA306,
    kCallbackPairingAgentStatus = 0xFA307,
    kCallbackPairingAgentPincode = 0xFA308,
    kCallbackPairingAgentUserConfirmation = 0xFA30A,
    kCallbackPairingAgentPasskeyDisplay = 0xFA30B,
    kCallbackAccessoryEvent = 0xFA30C,
    kCallbackAccessoryTestData = 0xFA30D,
    kCallbackServiceEvent = 0xFA30E,
};

using BTCallback = uintptr_t;  // a function of the in-process client, or an RPC client's word
using BTContext = uintptr_t;

typedef void (*BTLocalDeviceStatusCallback)(BTLocalDevice, uint32_t event, uint32_t result, void* context);
typedef void (*BTLocalDeviceLETestStoppedCallback)(BTLocalDevice, uint32_t, uint32_t, void* context);
typedef void (*BTLocalDeviceAFHMapCallback)(BTLocalDevice, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                            void*);
typedef void (*BTDiscoveryAgentStatusCallback)(BTDiscoveryAgent, uint32_t, uint32_t, uint32_t, void* context);
typedef void (*BTDiscoveryAgentDeviceCallback)(BTDiscoveryAgent, uint32_t, uint32_t, uint32_t, void* context);
typedef void (*BTPairingAgentStatusCallback)(uint32_t, uint32_t, uint32_t, uint32_t, void* context);
typedef void (*BTPairingAgentPincodeCallback)(uint32_t, uint32_t, uint32_t, void* context);
typedef void (*BTPairingAgentUserConfirmationCallback)(uint32_t, uint32_t, uint32_t, uint32_t flag,
                                                       void* context);
typedef void (*BTPairingAgentPasskeyDisplayCallback)(uint32_t, uint32_t, uint32_t, void* context);
typedef void (*BTAccessoryEventCallback)(uint32_t, uint32_t, uint32_t, uint32_t, void* context);
typedef void (*BTAccessoryTestDataCallback)(BTAccessoryManager, BTDevice, uint32_t clientType,
                                            const uint8_t* data, size_t size, void* context);
typedef void (*BTServiceEventCallback)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, void* context);

void InvokeBTLocalDeviceStatusCallback(BTSession, BTCallback, BTLocalDevice, uint32_t event, uint32_t result,
                                       BTContext);
void InvokeBTLocalDeviceLETestStoppedCallback(BTSession, BTCallback, BTLocalDevice, uint32_t, uint32_t,
                                              BTContext);
void InvokeBTLocalDeviceAFHMapCallback(BTSession, BTCallback, BTLocalDevice, const uint32_t map[5],
                                       BTContext);
void InvokeBTDiscoveryAgentStatusCallback(BTSession, BTCallback, BTDiscoveryAgent, uint32_t, uint32_t,
                                          uint32_t, BTContext);
void InvokeBTDiscoveryAgentDeviceCallback(BTSession, BTCallback, BTDiscoveryAgent, uint32_t, uint32_t,
                                          uint32_t, BTContext);
void InvokeBTPairingAgentStatusCallback(BTSession, BTCallback, uint32_t, uint32_t, uint32_t, uint32_t,
                                        BTContext);
void InvokeBTPairingAgentPincodeCallback(BTSession, BTCallback, uint32_t, uint32_t, uint32_t, BTContext);
void InvokeBTPairingAgentUserConfirmationCallback(BTSession, BTCallback, uint32_t, uint32_t, uint32_t,
                                                  bool flag, BTContext);
void InvokeBTPairingAgentPasskeyDisplayCallback(BTSession, BTCallback, uint32_t, uint32_t, uint32_t,
                                                BTContext);
void InvokeBTAccessoryEventCallback(BTSession, BTCallback, uint32_t, uint32_t, uint32_t, uint32_t, BTContext);
void InvokeBTAccessoryTestDataCallback(BTSession, BTCallback, BTAccessoryManager, BTDevice,
                                       uint32_t clientType, const uint8_t* data, size_t size, BTContext);
void InvokeBTServiceEventCallback(BTSession, BTCallback, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                  BTContext);
