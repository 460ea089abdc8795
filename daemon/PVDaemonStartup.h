#pragma once

#include <memory>
#include <string>

#include "platform/queue/Queue.h"

namespace platform::tavel {
class Object;
}

// provisd's start-up before it serves anybody: the first-boot work (once per boot), the disk
// log, the staging-root wipe, the upgrade work after an OS upgrade and the disk-image mount
// events.
namespace PVDaemonStartup {

// The once-per-boot marker: the named semaphore "provisd.firstboot_check"; below a scratch
// root the name carries a suffix made from the root, so that daemons of different roots
// never share it.
std::string firstBootSemaphoreName();

// Everything up to the listener, on the calling (main) thread. The event queue of the mount
// events, or null when it could not be made.
std::shared_ptr<platform::queue::Queue> prepare();

// One event of the distributed-notification stream.
void handleMountEvent(const platform::tavel::Object& event);

}  // namespace PVDaemonStartup
