/*
 * Connects the metric hooks of lower components to the Metrics instance and gives the coexistence
 * slot its start function. Each hook looks the instance up when it is called, so installing the
 * hooks creates no Metrics object, and an event that arrives before Metrics::init is dropped
 * there.
 */
#include "Server/platform/clients/PlatformClients.h"

#include "Server/core/Managers.h"
#include "Server/core/MetricEvent.h"
#include "Server/platform/Platform.h"
#include "Server/platform/clients/CoexManagerClient.h"
#include "Server/platform/clients/Metrics.h"

void installPlatformClientsComponent() {
    setMetricSubmitter([](const MetricEvent& event) { Metrics::instance()->submitMetricEvent(event); });
    MetricReceivers receivers;
    receivers.firmwareError = [](uint32_t kind, uint32_t detail) {
        Metrics::instance()->submitFirmwareError(kind, detail);
    };
    receivers.linkInfo = [](const LinkInfoMetricRecord& report) { Metrics::instance()->submitQobLinkInfo(report); };
    receivers.quaspPairingEvent = [](uint32_t kind) { Metrics::instance()->submitQuaspPairingEvent(kind); };
    receivers.quaspPairingCount = [](uint32_t kind, uint64_t count) {
        Metrics::instance()->submitQuaspPairingCount(kind, count);
    };
    // Hands over the whole set at once, so a receiver must be assigned above this line.
    setMetricReceivers(std::move(receivers));
    Platform::setScriptReplyReporter([](const char* text, int32_t result, const char* script) {
        Metrics::instance()->submitHardwareFailure(text, result, script);
    });
    // Started once; the client lives until the process ends.
    setManagerHooks(ManagerSlot::CoexistenceFacade, {[] { startCoexManagerClient(); }, {}});
}
