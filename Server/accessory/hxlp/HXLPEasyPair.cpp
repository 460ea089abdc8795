// Easy pair with the companion: the accessory manager's branch brings the agent and these
// operations; until it lands the companion link is only tracked as down and nothing is paired.

#include "Server/accessory/hxlp/EasyPairAgent.h"
#include "Server/accessory/hxlp/HXLPProfile.h"
#include "Server/accessory/hxlp/HXLPProfileInternal.h"

void HXLPProfile::companionLinkConnected(const LeDeviceId&) {}
void HXLPProfile::companionLinkDisconnected(const LeDeviceId&) {}
void HXLPProfile::handlePairStateResponse(Device*, uint8_t) {}
void HXLPProfile::handleLinkKeyStoreResult(Device*, uint8_t) {}
void HXLPProfile::handlePairStatusResponse(const BD_ADDR&, const BD_ADDR&, uint8_t) {}
void HXLPProfile::handleEasyPairResponse(const BD_ADDR&, const BD_ADDR&, uint8_t) {}
void HXLPProfile::setUnpairInitiatedByCompanion(bool byCompanion) { unpairByCompanion = byCompanion; }
bool HXLPProfile::easyUnpair(Device*) { return false; }
void HXLPProfile::startEasyPairAgent(HXLPConnection&) {}
void HXLPProfile::startEasyPairAgents() {}
int HXLPProfile::sendPairStateRequest(const BD_ADDR&, const BD_ADDR&) { return 0; }
int HXLPProfile::sendStoreLinkKeyRequest(const BD_ADDR&, const BD_ADDR&, const uint8_t*, uint8_t) { return 0; }
void HXLPProfile::easyPairFinished(const BD_ADDR&, const BD_ADDR&, int) {}
