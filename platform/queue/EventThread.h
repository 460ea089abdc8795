#pragma once

#include <memory>

#include "platform/runloop/RunLoop.h"

namespace platform::queue {

// The run loop of the process's one event thread, which watches the descriptors and timers
// of every event source and delayed block and hands their work to the target queues.
// Created on first use and never destroyed.
std::shared_ptr<runloop::RunLoop> eventLoop();

}  // namespace platform::queue
