#include "platform/cli/ServiceCommand.h"

#include <chrono>
#include <cstdio>

#include "platform/tavel/Connection.h"
#include "platform/tavel/Socket.h"

namespace platform::cli {

using platform::tavel::Object;

int runServiceCommand(const Program& program, const std::string& service, Object command) {
    auto connection = platform::tavel::Connection::createServiceConnection(service);
    connection->setEventHandler([](const Object&) {});
    connection->resume();
    Object answer = connection->sendWithReplySync(command, std::chrono::seconds(10));
    connection->cancel();
    if (!answer.isDictionary()) return program.failure(platform::tavel::socket::unservedServiceText(service));
    std::string text(answer.getString("kText").value_or(""));
    const int64_t result = answer.getInt64("kResult").value_or(kExitFailed);
    if (result == kExitUsage) return program.usageError(text);
    if (result != kExitDone) return program.failure(text);
    if (!text.empty() && text.back() != '\n') text += '\n';
    std::fputs(text.c_str(), stdout);
    return kExitDone;
}

}  // namespace platform::cli
