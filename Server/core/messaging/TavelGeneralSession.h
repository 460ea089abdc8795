#pragma once

#include <cstdint>
#include <array>
#include <memory>

#include "Server/core/messaging/TavelSession.h"

// The session of one connection to the general message service: controller-level requests
// of privileged clients (the antenna-diversity vendor command with its statistics, the raw
// RSSI and the transmit power level of a classic link). Every request is answered with a
// reply made from the request itself. No check-in, no state.
class TavelGeneralSession : public TavelSession {
  public:
    TavelGeneralSession(uint64_t sessionNumber, std::shared_ptr<platform::tavel::Connection> connection,
                        std::shared_ptr<platform::queue::Queue> clientQueue);
    ~TavelGeneralSession() override;

    // Installs the session class on the general service.
    static void install();
    // Requests of the transmit-power read still waiting for the controller (for tests).
    static size_t pendingTransmitPowerRequests();

  protected:
    void handleMessage(const platform::tavel::Object& message) override;
    void connectionClosed(bool) override {}

  private:
    using Handler = void (TavelGeneralSession::*)(const platform::tavel::Object& message);
    Handler handlerForMessage(uint16_t id) const;
    void handleAntennaDiversity(const platform::tavel::Object& message);
    void handleReadRSSI(const platform::tavel::Object& message);
    void handleReadTransmitPowerLevel(const platform::tavel::Object& message);
    // 7-9 and 11-16 need nothing of this controller: a waiting sender is answered 0.
    void acceptWithoutWork(const platform::tavel::Object& message);
    // Every request of this service is for system clients only; any other is answered 3.
    bool mayUseService(const platform::tavel::Object& message);

    bool internalBuild_;
};

// An argument reader for device addresses: data of exactly 6 bytes.
int readTavelAddress(const platform::tavel::Object& object, std::array<uint8_t, 6>& out);
