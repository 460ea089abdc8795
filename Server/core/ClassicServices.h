#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Server/core/apps/LeServices.h"

// What the daemon core's links and sessions need of the classic managers above it (device,
// connection and service managers, the security and pairing managers, the HXLP profile, the
// chipset). Each manager installs its implementation when it starts; until then the base
// classes answer: no device, nothing paired or connected, nothing stored.

using BdAddr = std::array<uint8_t, 6>;

// Addresses as text, "%02X:%02X:%02X:%02X:%02X:%02X": parsing takes either case of hex digit
// and nothing before, between or after (text from other processes is held to the form).
bool parseBdAddrText(std::string_view text, BdAddr& out);
std::string bdAddrText(const BdAddr& address);

// The device manager and its devices, the connection and service managers, the local device.
class ClassicDeviceManagerApi {
  public:
    virtual ~ClassicDeviceManagerApi() = default;
    virtual bool deviceExists(const BdAddr&) { return false; }
    // The device of the address, made when unknown: false when there is none afterwards.
    virtual bool createDevice(const BdAddr&) { return false; }
    virtual bool isPaired(const BdAddr&) { return false; }
    virtual bool isConnected(const BdAddr&) { return false; }
    virtual std::string getName(const BdAddr&) { return {}; }
    // The remote name and when it was learnt (seconds since 1970).
    virtual void setName(const BdAddr&, const std::string&, double /*time*/) {}
    virtual void setUserDefinedName(const BdAddr&, const std::string&) {}
    virtual void setQuaspPairedName(const BdAddr&, const std::string&) {}
    virtual void setClassOfDevice(const BdAddr&, uint32_t) {}
    // `service` is one bit of a service mask.
    virtual void setServiceSupport(const BdAddr&, uint32_t /*service*/, int /*level*/, double /*time*/) {}
    virtual void connectServices(const BdAddr&, uint32_t /*mask*/) {}
    virtual void delayedConnectServices(const BdAddr&) {}
    virtual void disconnectServices(const BdAddr&, uint32_t /*mask*/) {}
    virtual bool isBlacklistModeEnabled() { return false; }
};

// The security manager's link keys and the pairing manager.
class ClassicSecurityApi {
  public:
    virtual ~ClassicSecurityApi() = default;
    virtual bool hasLinkKey(const BdAddr&) { return false; }
    virtual bool storeLinkKey(const BdAddr&, const std::array<uint8_t, 16>&, int /*keyType*/) { return false; }
    virtual void unpair(const BdAddr&) {}
};

// The HXLP profile's side of the companion link.
class HxlpProfileApi {
  public:
    virtual ~HxlpProfileApi() = default;
    virtual void setUnpairInitiatedByCompanion(const BdAddr&) {}
    virtual void classicPairStateReceived(const BdAddr&, uint8_t /*state*/) {}
    virtual void storeLinkKeyResultReceived(const BdAddr&, uint8_t /*result*/) {}
    virtual void primaryBudSideReceived(const BdAddr&, uint8_t /*side*/) {}
    virtual void companionLinkChanged(const LeDeviceId&, bool /*up*/) {}
    virtual void setInEarDetection(const BdAddr&, bool) {}
    virtual void setMicMode(const BdAddr&, uint8_t) {}
    // The whole value: a device with one action per bud holds the left one in bits 8-15.
    virtual void setDoubleTapAction(const BdAddr&, uint32_t) {}
    // The audio plug-in's report of which side owns the device's connection (address as text).
    virtual void setConnectionOwnership(const std::string& /*address*/, bool /*owns*/) {}
};

// The antenna-diversity vendor command's parameters, at the widths the command takes.
struct AntennaDiversityRequest {
    uint8_t action = 0, connHandle = 0, antennaDiversityEnable = 0;
    int8_t diversityRssiThreshold = 0, rssiSwitchThreshold = 0;
    uint8_t switchDecisionDuration = 0, deepFadingTimeout = 0, packetOnFavorite = 0;
    int8_t rssiFav = 0, rssiBak = 0, instantRssiFav = 0, instantRssiBak = 0;
};

class ChipsetApi {
  public:
    virtual ~ChipsetApi() = default;
    virtual void startBluetoothSync(const LeDeviceId&, uint16_t /*period*/) {}
    // The command's completion parameters go to `response`; `length` holds its size and
    // comes back as the number of bytes written.
    virtual int antennaDiversity(const AntennaDiversityRequest&, uint8_t* /*response*/, uint8_t& length,
                                 bool /*internalBuild*/) {
        length = 0;
        return 102;
    }
    // The raw RSSI of the classic link to an address; 0 or a stack status.
    virtual int readRawRssi(const BdAddr&, int8_t& /*rssi*/) { return 102; }
};

struct ClassicServices {
    ClassicDeviceManagerApi* devices;
    ClassicSecurityApi* security;
    HxlpProfileApi* hxlp;
    ChipsetApi* chipset;
};

// The installed implementations, with the defaults above for any not installed (null
// brings the default back; nothing installed is owned).
ClassicServices classicServices();
void installClassicDeviceManager(ClassicDeviceManagerApi*);
void installClassicSecurity(ClassicSecurityApi*);
// The slots nothing installed (their defaults answer), by name.
std::vector<std::string> uninstalledClassicServices();
void installHxlpProfile(HxlpProfileApi*);
void installChipset(ChipsetApi*);
