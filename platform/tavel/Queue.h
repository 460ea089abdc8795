#pragma once

#include <memory>

#include "platform/queue/Queue.h"

namespace platform::tavel {

// Where connection events and reply handlers run.
using QueueRef = std::shared_ptr<platform::queue::Queue>;

}  // namespace platform::tavel
