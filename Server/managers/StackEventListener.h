#pragma once

// What the stack manager tells its listeners, in the order a start and a stop run.
class StackEventListener {
  public:
    virtual ~StackEventListener() = default;
    // The core stack is up; the state is not yet STACK_READY.
    virtual void stackWillStart() {}
    // STACK_READY and configured.
    virtual void stackDidStart() {}
    // A stop began; the stack still runs.
    virtual void stackWillStop() {}
    // STACK_OFF; the host stack no longer runs.
    virtual void stackDidStop() {}
};
