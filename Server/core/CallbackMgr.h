#pragma once

#include <cstdint>
#include <functional>

#include "Server/core/Locks.h"
#include "Server/core/SessionManager.h"
#include "Server/core/WorkQueue.h"
#include "Server/managers/StackEventListener.h"

// Runs the events that managers send back to sessions on one serial queue, so events of one
// manager reach a session in the order they were posted.
// It listens to sessions and to the stack (the stack manager's component adds it to the stack
// listeners); neither changes delivery.
class CallbackMgr : public SessionEventListener, public StackEventListener {
  public:
    static CallbackMgr* instance();
    virtual void init();
    virtual void shutdown();
    // Deletes the (auto-delete) task when the queue is not running: the event is lost.
    bool post(Task* task);
    WorkQueue& queue() { return queue_; }

    void sessionAttached(uint32_t) override {}
    void sessionDetached(uint32_t) override {}

  private:
    CallbackMgr() : queue_("BT CallbackMgr") {}
    RecursiveMutex lock_;
    WorkQueue queue_;
};

// A callback event for one session: delivered only while the session and the object handle
// are still known.
class CallbackTask : public Task {
  public:
    CallbackTask(uint32_t session, uint32_t object, std::function<void()> invoke)
        : Task(true), session_(session), object_(object), invoke_(std::move(invoke)) {}
    void run() override;

  private:
    uint32_t session_;
    uint32_t object_;
    std::function<void()> invoke_;
};
