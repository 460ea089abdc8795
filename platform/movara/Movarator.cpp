#include "platform/movara/Movarator.h"

#include <dlfcn.h>

#include "platform/log/Format.h"

namespace platform::movara {

Movarator::~Movarator() = default;

void Movarator::log(const void* caller, int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlog(caller, level, format, args);
    va_end(args);
}

void Movarator::vlog(const void* caller, int level, const char* format, va_list args) {
    std::string line = platform::log::vformat(true, format, args);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!log_) {
        early_.push_back({caller, level, std::move(line)});
        return;
    }
    log_(caller, level, line);
}

void Movarator::setLogFunction(LogFunction log) {
    std::lock_guard<std::mutex> lock(mutex_);
    log_ = std::move(log);
    if (!log_) return;
    for (const auto& line : early_) log_(line.caller, line.level, line.text);
    early_.clear();
}

RunResult runPlugin(const std::string& path, const HostFlags& flags, const LogFunction& log, std::string* why) {
    auto fail = [why](std::string reason) {
        if (why) *why = std::move(reason);
        return RunResult::NotLoaded;
    };
    // RTLD_LOCAL: the plug-in's own copies of the libraries it was linked with stay its own.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* e = ::dlerror();
        return fail(e ? e : "cannot load " + path);
    }
    auto create = reinterpret_cast<CreatePrincipalObjectFunction>(::dlsym(handle, kCreatePrincipalObjectSymbol));
    if (!create) {
        ::dlclose(handle);
        return fail(path + " has no entry point " + kCreatePrincipalObjectSymbol);
    }
    RunResult result = RunResult::NotLoaded;
    {
        std::unique_ptr<Movarator> migrator(create());
        if (!migrator) {
            ::dlclose(handle);
            return fail(path + " made no principal object");
        }
        migrator->setHostFlags(flags);
        migrator->setLogFunction(log);
        result = migrator->performMigration() ? RunResult::Succeeded : RunResult::Failed;
    }
    // Not unloaded: threads the plug-in left running (work it handed to services and no
    // longer waits for) may still run its code until the host exits.
    return result;
}

}  // namespace platform::movara
