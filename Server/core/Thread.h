#pragma once

#include <cstdint>
#include <string>

#include "Server/core/Locks.h"
#include "stack/runtime/osport.h"

// Base of the daemon's own named threads. A thread created with deleteWhenDone deletes
// itself once run() returns.
class Thread {
  public:
    Thread(const char* name, bool deleteWhenDone);
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    bool start();
    bool setTimeConstraint(uint32_t period, uint32_t computation, uint32_t constraint, bool preemptible);
    bool setPriority(int priority);
    OI_THREAD handle() const { return handle_; }
    const std::string& name() const { return name_; }

  protected:
    virtual void run() = 0;

  private:
    static void* threadMain(void* argument);
    std::string name_;
    bool deleteWhenDone_;
    RecursiveMutex startLock_;
    OI_THREAD handle_{};
};
