/*
 * Brings the L2CAP modules up in dependency order and takes them down again, the module's init
 * flag being the state that tells whether they run. Start-up fills two callback tables, through
 * which the queue, the mode engines and the connection side call one another, before it starts the
 * transmit queues that use them. A step that fails returns its status at once and leaves the flag
 * clear.
 */
#include "stack/l2cap/l2cap_init.h"

#include "stack/l2cap/connectman.h"
#include "stack/l2cap/flow.h"
#include "stack/l2cap/l2cap_api.h"
#include "stack/l2cap/l2cap_queue.h"
#include "stack/l2cap/signalman.h"
#include "stack/l2cap/sar.h"
#include "stack/l2cap/signalman.h"
#include "stack/runtime/config.h"
#include "stack/runtime/debug.h"

OI_STATUS OI_L2CAP_Init(const OI_CONFIG_L2CAP* config) {
    // A record is taken only while the modules are down; on a running stack it is ignored and the
    // call still returns OI_OK.
    if (config && !OI_InitFlags_Get(OI_MODULE_L2CAP)) {
        OI_DBGPRINT(OI_MODULE_L2CAP, "OI_L2CAP_Init: configuration parameter is deprecated");
        OI_ConfigTable_SetConfig(config, OI_MODULE_L2CAP);
    }
    return OI_L2CAP_StartModules();
}

OI_STATUS OI_L2CAP_StartModules(void) {
    if (OI_InitFlags_Get(OI_MODULE_L2CAP)) return OI_OK;
    if (!OI_ConfigTable_GetConfig(OI_MODULE_L2CAP)) {
        OI_AssertCapture();
        return OI_STATUS_NOT_CONFIGURED;
    }
    // The PSM registry is made with the channel table.
    OI_STATUS s = OI_ChanMan_Init();
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, s, "OI_ChanMan_Init failed %!", s);
        return s;
    }
    s = OI_SignalMan_Init();
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, s, "OI_SignalMan_Init failed %!", s);
        return s;
    }
    s = Sar_Init();
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, s, "Sar_Init failed %!", s);
        return s;
    }
    // The queue's client table: the mode engines' side and the connection API's write completion.
    L2CAP_QUEUE_CLIENT client{};
    BT_L2CAP_Flow_FillQueueClient(&client);
    // Set after the fill, so these two entries stand whatever the fill wrote.
    client.completeWrite = OI_L2CAP_CompleteWrite;
    client.cancelWrite = OI_L2CAP_CancelWrite;
    BT_L2CAP_Queue_SetClient(&client);
    // What the mode engines ask of the connection side: closing a channel, the peer's features.
    L2CAP_FLOW_SERVICES services = *BT_L2CAP_Flow_Services();
    services.disconnect = OI_L2CAP_Disconnect;
    services.disconnectLe = OI_L2CAP_DisconnectLeChannel;
    services.peerExtendedFeatures = OI_ConnectMan_PeerExtendedFeatures;
    BT_L2CAP_Flow_SetServices(&services);
    // Comes last because it starts the TxLoop thread, which calls through the client table.
    s = Queue_Init();
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, s, "Queue_Init failed %!", s);
        return s;
    }
    OI_InitFlags_Set(OI_MODULE_L2CAP, TRUE);
    return OI_OK;
}

void OI_L2CAP_TerminateTxLoop(void) {
    // The queues go first: destroying one looks up its channel, so the channel table must still
    // exist.
    Queue_Terminate();
    BT_L2CAP_Recv_Terminate();
    OI_SignalMan_Terminate();
    OI_ConnectMan_Reset();
    OI_ChanMan_Terminate();
    BT_L2CAP_Flow_Reset();
    OI_InitFlags_Set(OI_MODULE_L2CAP, FALSE);
}
