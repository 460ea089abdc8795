#include "stack/classic/devmgr_neighbours.h"

#include "stack/classic/classic_reset.h"

namespace {

const OI_DEVMGR_NEIGHBOURS noNeighbours{};
const OI_DEVMGR_NEIGHBOURS* neighbours = &noNeighbours;
const TS_SERVICES noSwitch{};
const TS_SERVICES* transportSwitch = &noSwitch;

}  // namespace

void OI_DEVMGR_SetNeighbours(const OI_DEVMGR_NEIGHBOURS* table) {
    neighbours = table ? table : &noNeighbours;
}

const OI_DEVMGR_NEIGHBOURS* OI_DEVMGR_Neighbours(void) {
    return neighbours;
}

void TS_Register(const TS_SERVICES* services) {
    transportSwitch = services ? services : &noSwitch;
}

void TS_ConnectionComplete(OI_STATUS status, const BD_ADDR* addr, OI_HCI_CONNECTION* link) {
    if (transportSwitch->connectionComplete) transportSwitch->connectionComplete(status, addr, link);
}

void TS_LinkDisconnected(OI_HCI_CONNECTION* link, OI_STATUS reason) {
    if (transportSwitch->linkDisconnected) transportSwitch->linkDisconnected(link, reason);
}

OI_STATUS TS_HandleChannelForceDisconnect(OI_HCI_CONNECTION* link) {
    return transportSwitch->handleChannelForceDisconnect ? transportSwitch->handleChannelForceDisconnect(link)
                                                         : OI_OK;
}

void TS_ChannelCreatedDuringEncryption(OI_HCI_CONNECTION* link, OI_UINT16 cid) {
    if (transportSwitch->channelCreatedDuringEncryption)
        transportSwitch->channelCreatedDuringEncryption(link, cid);
}

void OI_DEVMGR_NeighboursResetAll(void) {
    neighbours = &noNeighbours;
    transportSwitch = &noSwitch;
}
