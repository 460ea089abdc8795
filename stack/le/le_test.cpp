#include "stack/le/le_test.h"

#include "stack/hci/hci_cmd.h"
#include "stack/runtime/debug.h"

namespace {

constexpr OI_UINT8 kReceiverRunning = 0x01;
constexpr OI_UINT8 kTransmitterRunning = 0x02;

struct LeTestState {
    OI_UINT8 pending;
    OI_UINT8 running;
    OI_UINT8 rxFrequency;
    OI_UINT8 txFrequency;
    OI_UINT8 length;
    OI_UINT8 payload;
    LE_TEST_END_CB endCallback;
} g;

void receiverStarted(OI_STATUS status) {
    if (status != OI_OK)
        OI_LOG_ERROR(OI_MODULE_LE, status, "Could not start RX test %!", status);
    else
        g.running |= kReceiverRunning;
    g.pending = 0;
}

void transmitterStarted(OI_STATUS status) {
    if (status != OI_OK)
        OI_LOG_ERROR(OI_MODULE_LE, status, "Could not start TX test %!", status);
    else
        g.running |= kTransmitterRunning;
    g.pending = 0;
}

void ended(OI_STATUS status, OI_UINT16 packets) {
    LE_TEST_END_CB callback = g.endCallback;
    if (status != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_LE, status, "Could not stop the test %!", status);
        g.pending = 0;
        g.endCallback = nullptr;
    } else {
        g = LeTestState{};
    }
    if (callback) callback(status, packets);
}

OI_STATUS startReceiver(OI_UINT8 frequency) {
    if (g.pending || (g.running & kReceiverRunning)) return OI_BUSY_FAIL;
    if (frequency >= 40) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_INVALID_PARAMETERS, "Invalid test frequency %d", frequency);
        return OI_STATUS_INVALID_PARAMETERS;
    }
    OI_STATUS s = OI_HCI_SendCommand(OI_HCI_CMD_LE_RECEIVER_TEST, receiverStarted, frequency);
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_LE, s, "Failed to start RX LE test %!", s);
        return s;
    }
    g.pending = 1;
    g.rxFrequency = frequency;
    return OI_OK;
}

OI_STATUS startTransmitter(OI_UINT8 frequency, OI_UINT8 length, OI_UINT8 payload) {
    if (g.pending || (g.running & kTransmitterRunning)) return OI_BUSY_FAIL;
    if (frequency >= 40) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_INVALID_PARAMETERS, "Invalid test frequency %d", frequency);
        return OI_STATUS_INVALID_PARAMETERS;
    }
    if (length >= 38) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_INVALID_PARAMETERS, "Invalid payload length %d", length);
        return OI_STATUS_INVALID_PARAMETERS;
    }
    if (payload >= 8) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_INVALID_PARAMETERS, "Invalid payload type %d", payload);
        return OI_STATUS_INVALID_PARAMETERS;
    }
    OI_STATUS s = OI_HCI_SendCommand(OI_HCI_CMD_LE_TRANSMITTER_TEST, transmitterStarted, frequency, length, payload);
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_LE, s, "Failed to start TX LE test %!", s);
        return s;
    }
    g.pending = 1;
    g.txFrequency = frequency;
    g.length = length;
    g.payload = payload;
    return OI_OK;
}

OI_STATUS end(LE_TEST_END_CB callback) {
    if (!g.running) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_FAIL, "No test started");
        return OI_FAIL;
    }
    OI_STATUS s = OI_HCI_SendCommand(OI_HCI_CMD_LE_TEST_END, ended);
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_LE, s, "Failed to stop LE test %!", s);
        return s;
    }
    g.pending = 1;
    g.endCallback = callback;
    return OI_OK;
}

}  // namespace

void LE_Test_FillHost(LE_HOST_SERVICES* services) {
    services->testStartReceiver = startReceiver;
    services->testStartTransmitter = startTransmitter;
    services->testEnd = end;
}

void LE_Test_Reset(void) {
    g = LeTestState{};
}
