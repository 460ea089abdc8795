// What the call service and the call-history service may answer: a reply body as it comes off
// the wire, read as a call list (twice, the second refresh on top of the first, as calls come
// and go), as a history record, and every text in it (and the raw input) as a phone number.
// A list must keep distinct non-zero indices; a number must hold dial characters only.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "Server/handsfree/CallHistoryClient.h"
#include "Server/handsfree/Communicator.h"
#include "Server/handsfree/PhoneNumber.h"
#include "platform/tavel/Wire.h"
#include "platform/telephony/CallService.h"

namespace {

using platform::tavel::Object;

void checkNumber(std::string_view text) {
    PhoneNumber n(text);
    for (char c : n.getNumber())
        if (!((c >= '0' && c <= '9') || c == '#' || c == '*' || c == '+' || c == ',' || c == ';' || c == '?'))
            std::abort();
    if (n.getType() == PhoneNumber::kTypeInternational ? n.getFormatted() != "+" + n.getNumber()
                                                       : n.getFormatted() != n.getNumber())
        std::abort();
    n.getDisplayText();
}

void checkList(const CallList& list) {
    std::set<uint32_t> indices;
    for (const auto& c : list)
        if (c.index == 0 || !indices.insert(c.index).second) std::abort();
    list.describeCallList();
}

void visitTexts(const Object& o, int depth) {
    if (depth > 8) return;
    if (auto s = o.asString()) checkNumber(*s);
    if (const auto* a = o.asArray())
        for (const auto& item : *a) visitTexts(item, depth + 1);
    if (const auto* d = o.asDictionary())
        for (const auto& [k, v] : *d) visitTexts(v, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    checkNumber(std::string_view(reinterpret_cast<const char*>(data), size));
    std::vector<int> fds;
    Object reply;
    std::string error;
    if (!platform::tavel::wire::decode(data, size, fds, reply, error)) return 0;
    std::vector<platform::telephony::CallRecord> records;
    if (const Object* calls = reply.get("kCalls"); calls && calls->asArray())
        for (const auto& item : *calls->asArray())
            if (auto r = platform::telephony::CallRecord::fromObject(item)) records.push_back(*r);
    CallList first = Communicator::callListFromRecords(records, {});
    checkList(first);
    checkList(Communicator::callListFromRecords(records, first));
    RecentCall recent = RecentCall::fromReply(reply);
    checkNumber(recent.callerId);
    visitTexts(reply, 0);
    return 0;
}
