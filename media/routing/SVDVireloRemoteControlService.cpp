#include "media/routing/SVDVireloRemoteControlService.h"

SVDVireloRemoteControlService::SVDVireloRemoteControlService()
    : serialQueue_(platform::queue::Queue::createSerial("com.zelko.sonivo.SVDVireloRemoteControlService")) {}

SVDVireloRemoteControlService::~SVDVireloRemoteControlService() {
    stop();
}
