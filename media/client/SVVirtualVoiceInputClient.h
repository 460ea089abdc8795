#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "media/client/SVVirtualVoiceInputDevice.h"
#include "platform/queue/Queue.h"
#include "platform/tavel/Object.h"

// A process's side of virtual voice input: it registers a microphone with the daemon (through
// the shared service), hears the recording state that an endpoint asks of it, and removes it.

// The identifier the daemon gave the device, 0 with `error` set (a media-remote error number)
// when it was refused or the daemon did not answer.
uint32_t SVVirtualVoiceInputRegisterDevice(const SVVirtualVoiceInputDeviceDescriptor& descriptor,
                                           int64_t* error = nullptr);
// False when the daemon refused (not this process's device) or did not answer.
bool SVVirtualVoiceInputUnregisterDevice(uint32_t deviceID);
// Hands one buffer of the device's audio, with its host time and gain, to the daemon, which
// passes it to the recording endpoints. Sent without waiting; audio of a device that is not
// this process's is dropped by the daemon.
void SVVirtualVoiceInputProcessAudioData(uint32_t deviceID, const std::vector<uint8_t>& buffer, uint64_t time,
                                         float gain);

// The messages the three functions above send; the daemon's own remotes hand them to its server
// in its process.
platform::tavel::Object SVVirtualVoiceInputDeviceConnectedMessage(
    const SVVirtualVoiceInputDeviceDescriptor& descriptor);
platform::tavel::Object SVVirtualVoiceInputDeviceDisconnectedMessage(uint32_t deviceID);
platform::tavel::Object SVVirtualVoiceInputAudioDataMessage(uint32_t deviceID,
                                                            const std::vector<uint8_t>& buffer, uint64_t time,
                                                            float gain);

using SVVirtualVoiceInputRecordingStateCallback = std::function<void(uint32_t state)>;
// Calls `callback` on `queue` with each recording state reported for the device; an empty
// callback removes the device's callback. Connects the shared service, so the daemon's
// notifications reach this process.
void SVVirtualVoiceInputSetRecordingStateCallback(uint32_t deviceID, std::shared_ptr<platform::queue::Queue> queue,
                                                  SVVirtualVoiceInputRecordingStateCallback callback);
