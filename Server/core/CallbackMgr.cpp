/*
 * Starts, stops and feeds the serial queue under one lock, and checks a callback's handles just
 * before it runs.
 */
#include "Server/core/CallbackMgr.h"

CallbackMgr* CallbackMgr::instance() {
    static CallbackMgr* m = new CallbackMgr();
    return m;
}

void CallbackMgr::init() {
    MutexGuard g(lock_);
    queue_.start();
    SessionManager::instance()->addListener(this);
}

void CallbackMgr::shutdown() {
    MutexGuard g(lock_);
    queue_.stop();
    SessionManager::instance()->removeListener(this);
}

bool CallbackMgr::post(Task* task) {
    MutexGuard g(lock_);
    return queue_.post(task);
}

void CallbackTask::run() {
    auto* sm = SessionManager::instance();
    // Checked here, not when posting, since either handle may go while the task waits.
    if (!sm->isValidExternalHandle(session_)) return;
    if (!sm->isValidExternalHandle(object_)) return;
    invoke_();
}
