#pragma once

#include <functional>
#include <memory>

// Where connection events and reply handlers run. Until the shared work-queue library is
// available this is a small serial queue of our own; only these two names are used elsewhere.
namespace platform::tavel {

class SerialQueue;
using QueueRef = std::shared_ptr<SerialQueue>;

// A new serial queue with its own thread (label for debugging only).
QueueRef makeSerialQueue(const char* label);
// Runs `work` on `queue` (on a process-wide default queue when null), after earlier work.
void dispatchAsync(const QueueRef& queue, std::function<void()> work);

}  // namespace platform::tavel
