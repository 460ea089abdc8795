#pragma once

#include "platform/log/Log.h"

// The daemon's log handles, one per component, created before main runs and never
// released. All but Privacy are categories of the subsystem "com.zelko.bluetooth".
enum class LogCategory {
    A2DP,
    HXLP,
    Accessory,
    Audio,
    Core,
    Discovery,
    Handsfree,
    LE,
    LEGATT,
    LEScan,
    ScalablePipe,
    Remote,
    SDP,
    Security,
    Telephony,
    Tavel,
    PipeMgr,
    QuaspPairing,
    L2CAPChannel,
    Phonebook,
    Privacy,  // the regional-regulation logger
    HID,
    Braille,
    Count
};

constexpr const char* kBluetoothLogSubsystem = "com.zelko.bluetooth";

// Creates every handle (idempotent); runs at load time.
void createLogCategories();
platform::log::Log* logHandle(LogCategory category);
// The category name of a handle ("Server.Core"; "bluetooth" for the privacy logger).
const char* logCategoryName(LogCategory category);
