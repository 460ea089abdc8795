#include "Server/core/Thread.h"

Thread::Thread(const char* name, bool deleteWhenDone)
    : name_(name ? name : ""), deleteWhenDone_(deleteWhenDone) {}

Thread::~Thread() = default;

bool Thread::start() {
    MutexGuard guard(startLock_);
    return OI_Thread_CreateDetached(&handle_, &Thread::threadMain, this) == TRUE;
}

void* Thread::threadMain(void* argument) {
    auto* self = static_cast<Thread*>(argument);
    // The body never runs before start() has stored the handle.
    self->startLock_.lock();
    self->startLock_.unlock();
    if (!self->name_.empty()) OI_Thread_SetName(self->name_.c_str());
    // Read before the body: an object that is not deleted here may be deleted by its owner
    // as soon as the body has signalled that it is done.
    bool deleteWhenDone = self->deleteWhenDone_;
    self->run();
    if (deleteWhenDone) delete self;
    return nullptr;
}

bool Thread::setTimeConstraint(uint32_t period, uint32_t computation, uint32_t constraint, bool preemptible) {
    return OI_Thread_SetTimeConstraint(handle_, period, computation, constraint,
                                       preemptible ? TRUE : FALSE) == TRUE;
}

bool Thread::setPriority(int priority) {
    return OI_Thread_SetPriority(handle_, priority) == TRUE;
}
