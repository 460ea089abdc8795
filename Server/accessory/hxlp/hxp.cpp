#include "Server/accessory/hxlp/hxp.h"

void HXP_Init(void) {}
OI_STATUS HXP_Connect(const BD_ADDR*, OI_UINT16, const HXP_CONNECT_PARAMS*) { return OI_STATUS_NOT_IMPLEMENTED; }
OI_STATUS HXP_Disconnect(OI_UINT32) { return OI_STATUS_NOT_IMPLEMENTED; }
OI_STATUS HXP_Send(OI_UINT32, const OI_BYTE*, OI_UINT16) { return OI_STATUS_NOT_IMPLEMENTED; }
OI_UINT16 HXP_BuildFrame(const HXP_FRAME*, OI_BYTE*, OI_UINT16) { return 0; }
OI_STATUS HXP_ParseFrame(const OI_BYTE*, OI_UINT16, HXP_FRAME*) { return OI_STATUS_NOT_IMPLEMENTED; }
OI_UINT32 HXP_ConnectionCount(void) { return 0; }
OI_UINT32 HXP_ChannelCount(void) { return 0; }
OI_UINT32 HXP_QueuedFrameCount(void) { return 0; }
OI_UINT8 HXP_ConnectionState(OI_UINT32) { return 0; }
void HXP_ResetAll(void) {}
