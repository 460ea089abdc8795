#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/machrpc/Routine.h"

// The text form of tethrad's call-service routines for the command line: routines by name,
// arguments typed by their fields, results and reply values printed by name.
namespace tethradctl {

// The routine id of a name ("BTLocalDeviceGetPowerState"), or of a number in the table.
std::optional<uint32_t> routineByName(const std::string& name);

// One line per routine: its name, the arguments it takes, what it answers and the
// entitlement it needs.
std::string routineList();
// The arguments a routine takes, as its usage line shows them ("DEVICE WORD").
std::string routineUsage(uint32_t id);

// Handles the tool fills in for "@session", "@device", "@agent" (the discovery or pairing agent the
// session's last BTDiscoveryAgentCreate or BTPairingAgentCreate made), "@manager" (the accessory
// manager BTAccessoryManagerGetDefault answered) and "@found" (the first device of the last device
// list a routine answered, or the device BTDeviceFromAddress, BTDeviceFromIdentifier or
// BTAccessoryManagerRegisterDevice answered) arguments.
struct Handles {
    std::optional<uint32_t> session;
    std::optional<uint32_t> device;
    std::optional<uint32_t> agent;
    std::optional<uint32_t> manager;
    std::optional<uint32_t> found;
};

// The device a successful reply of routine `id` names for "@found", if any.
std::optional<uint32_t> foundDevice(uint32_t id, const platform::machrpc::FieldValues& reply);

// Reads the arguments of routine `id` from words: a number for a word (decimal, 0x hex, or
// negative), "@session" or "@device" for the handles, n numbers joined by commas for n words,
// a text for a string, hexadecimal digits (or "-" for none) for bytes. Ports are not written:
// the caller fills in `callbackPort`. False with `error` on a bad or missing argument.
bool parseArguments(uint32_t id, const std::vector<std::string>& words, const Handles& handles,
                    const std::shared_ptr<platform::machrpc::Port>& callbackPort,
                    platform::machrpc::FieldValues& out, std::string& error);

// A callback message the daemon sent to a session's port: "callback 0x<id>" and the 32-bit
// words of its body after the NDR record.
std::string callbackLine(const platform::machrpc::Message& message);

// What a result code means ("success", "bad argument or not entitled", ...).
std::string resultName(int32_t code);
// "BTLocalDeviceGetPowerState: 0 (success)" and one indented line per reply value.
std::string formatResult(uint32_t id, int32_t code, const platform::machrpc::FieldValues& reply);

}  // namespace tethradctl
