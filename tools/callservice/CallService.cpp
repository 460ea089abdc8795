/*
 * Keeps the telephone calls, the call history and the network state, and serves them over three
 * named services. CallState holds the data; its two entrances, handleRequest for clients and
 * control for typed commands, change it and return the notifications to send. Server owns one
 * CallState, checks who is asking, passes messages in and broadcasts what comes back to the
 * clients that said Hello. A call lives in calls_ from add() until end(), which turns it into a
 * history entry and writes the file. setStatus() only records notifications, so the entrances
 * publish once their changes are done.
 */
#include "tools/callservice/CallService.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "platform/objects/UUID.h"
#include "platform/paths/paths.h"
#include "platform/plist/PropertyList.h"
#include "platform/telephony/CallObserver.h"

namespace callservice {

using platform::tavel::Connection;
using platform::tavel::Object;
using platform::telephony::CallRecord;
namespace tel = platform::telephony;

namespace {

Object failure(const std::string& why) {
    Object o = Object::dictionary();
    o.set("kResult", Object::int64(1));
    o.set("kError", Object::string(why));
    return o;
}

Object success() {
    Object o = Object::dictionary();
    o.set("kResult", Object::int64(0));
    return o;
}

// An absent key reads as empty text, so a request without its kUUID fails in find() like one with
// an unknown UUID.
std::string argText(const Object& args, const char* key) {
    return std::string(args.getString(key).value_or(""));
}

// The limit counts bytes, not characters, and a text of exactly kMaxTextLength bytes still passes.
bool bounded(const std::string& s) {
    return s.size() <= tel::kMaxTextLength;
}

// Without a UUID the info carries no kUUID key at all; notifications about the network rather than
// a call are built that way.
CallState::Notification note(const char* name, const std::string& uuid = "") {
    CallState::Notification n{name};
    if (!uuid.empty()) n.info.set("kUUID", Object::string(uuid));
    return n;
}

// Indexed by the numeric call status, so the order here must follow the numbers of the status
// constants; listText() clamps what lies outside 0 to 6.
const char* const kStatusNames[] = {"none", "active", "held", "sending", "incoming", "ending", "ended"};

}  // namespace

// Maps a view's type to the entry statuses it shows. The words must be the ones end() writes into
// an entry, or the view stays empty. An unknown type gives nullopt rather than an empty list, so
// that control() can reject it while history() simply returns nothing.
std::optional<std::vector<std::string>> historyStatuses(std::string_view type) {
    if (type == "TelephonyIncoming") return std::vector<std::string>{"incoming"};
    if (type == "TelephonyOutgoing" || type == "Outgoing") return std::vector<std::string>{"outgoing"};
    if (type == "TelephonyMissed" || type == "TelephonyMissedUnread")
        return std::vector<std::string>{"missed"};
    if (type == "Telephony") return std::vector<std::string>{"incoming", "outgoing", "missed"};
    return std::nullopt;
}

// Only the history is restored, calls are not, so the first publish carries an empty list.
CallState::CallState(std::string historyPath) : historyPath_(std::move(historyPath)) {
    loadHistory();
    publish();
}

// A missing file, or one whose top level is not an array, leaves the history empty. A key missing
// from an entry becomes 0 or empty text, and the entry is still kept.
void CallState::loadHistory() {
    auto value = platform::plist::readFile(historyPath_);
    if (!value || !value->isArray()) return;
    for (const auto& item : *value->asArray()) {
        HistoryEntry e;
        e.legacyIdentifier = static_cast<uint32_t>(item.getInt("LegacyIdentifier").value_or(0));
        e.callerId = item.getString("CallerId") ? *item.getString("CallerId") : "";
        e.status = item.getString("Status") ? *item.getString("Status") : "";
        e.date = item.getInt("Date").value_or(0);
        e.label = item.getString("Label") ? *item.getString("Label") : "";
        e.providerIdentifier =
            item.getString("ProviderIdentifier") ? *item.getString("ProviderIdentifier") : "";
        // New identifiers continue above the largest one read, whatever the order in the file:
        // after entries 3 and 7 the next is at least 8.
        nextLegacyIdentifier_ = std::max(nextLegacyIdentifier_, e.legacyIdentifier + 1);
        history_.push_back(std::move(e));
    }
}

// Writes the whole history anew each time, oldest entry first, the order loadHistory() reads back
// and history() reverses. The keys must match those read there. On failure the reason stays in
// historyError_, from where control() reports it.
bool CallState::saveHistory() {
    platform::Value::Array items;
    for (const auto& e : history_)
        items.push_back(
            platform::Value::dictionary({{"LegacyIdentifier", static_cast<int64_t>(e.legacyIdentifier)},
                                         {"CallerId", e.callerId},
                                         {"Status", e.status},
                                         {"Date", e.date},
                                         {"Label", e.label},
                                         {"ProviderIdentifier", e.providerIdentifier}}));
    platform::paths::makeDirectories(historyPath_.substr(0, historyPath_.rfind('/')), 0755);
    platform::Error error;
    if (platform::plist::writeFile(historyPath_, platform::Value(std::move(items)),
                                   platform::plist::Format::XML, &error))
        return true;
    // The call itself is over either way; the history kept in memory still answers views, but
    // what would be lost at the next start is said, to the service's log and to the command.
    historyError_ =
        "the call history could not be written to " + historyPath_ + ": " + error.localizedDescription();
    std::fprintf(stderr, "callservice: %s\n", historyError_.c_str());
    return false;
}

// Replaces nothing in calls_; it hands observers the full list, each call with a flag that is true
// from the status ending onwards. Must run after a batch of status changes, since setStatus() does
// not call it.
void CallState::publish() const {
    std::vector<tel::Call> published;
    for (const auto& c : calls_) published.push_back({c.uuid, c.status >= tel::kCallStatusEnding});
    tel::CallObserver::publishCalls(published);
}

// Returns copies, newest first, because end() appends to history_. With entries 1 missed, 2
// outgoing and 3 missed, the type TelephonyMissed gives 3 and then 1.
std::vector<HistoryEntry> CallState::history(std::string_view type) const {
    std::vector<HistoryEntry> out;
    auto statuses = historyStatuses(type);
    if (!statuses) return out;
    // Most recent first.
    for (auto it = history_.rbegin(); it != history_.rend(); ++it)
        if (std::find(statuses->begin(), statuses->end(), it->status) != statuses->end()) out.push_back(*it);
    return out;
}

// The pointer goes into the vector calls_, so it holds only until the next add() or end(). Code
// that may end a call keeps the UUID and looks it up again.
CallRecord* CallState::find(const std::string& uuid) {
    for (auto& c : calls_)
        if (c.uuid == uuid) return &c;
    return nullptr;
}

// Appends a call under a fresh random UUID, without notifying or publishing; the callers do that.
// The reference is to the last element of calls_ and does not outlive another add() or end().
CallRecord& CallState::add(bool outgoing, int64_t status, const std::string& handle,
                           const std::string& name) {
    CallRecord c;
    c.uuid = platform::UUID::random().string();
    c.status = status;
    c.outgoing = outgoing;
    c.handle = handle;
    c.displayName = name;
    calls_.push_back(c);
    return calls_.back();
}

// An unchanged status records nothing, so repeating a change sends no second notification. It
// neither adds nor removes calls, which lets callers change statuses while looping over calls_ or
// holding pointers into it.
void CallState::setStatus(CallRecord& call, int64_t status, Notifications& out) {
    if (call.status == status) return;
    call.status = status;
    // The flag is set by active or held and survives ending and ended only if it was set before:
    // active to ended stays connected, incoming to ended does not.
    call.connected = status == tel::kCallStatusActive || status == tel::kCallStatusHeld ||
                     (call.connected && status >= tel::kCallStatusEnding);
    // Kept by UUID beside the call, for end() to tell an answered call from a missed one.
    if (call.connected) connected_[call.uuid] = true;
    out.push_back(note(tel::kCallStatusChanged, call.uuid));
}

// Ends one call for good: marks it ended, files it in the history, publishes it a last time and
// removes it. An unknown UUID does nothing. The removal shifts later calls in calls_, so callers
// first collect the UUIDs they want to end instead of looping over calls_ while ending.
void CallState::end(const std::string& uuid, Notifications& out) {
    CallRecord* call = find(uuid);
    if (!call) return;
    setStatus(*call, tel::kCallStatusEnded, out);
    HistoryEntry e;
    e.legacyIdentifier = nextLegacyIdentifier_++;
    e.callerId = call->handle;
    // Direction decides first: an outgoing call is filed as outgoing even if nobody picked up. An
    // incoming one counts as incoming once it was ever active or held, otherwise as missed.
    e.status = call->outgoing ? "outgoing" : connected_.count(uuid) ? "incoming" : "missed";
    e.date = static_cast<int64_t>(std::time(nullptr));
    e.label = call->displayName;
    // Only calls placed through Dial have a provider here; for others the field stays empty and
    // GetRecentCall leaves the key out.
    auto p = providers_.find(uuid);
    if (p != providers_.end()) e.providerIdentifier = p->second;
    history_.push_back(std::move(e));
    saveHistory();
    // The ended call is published once more so that observers see it end, then dropped.
    publish();
    // The uuid argument may refer to the text inside the call itself, as when Disconnect passes
    // c->uuid. Both maps must therefore be cleaned before calls_.erase destroys that text.
    connected_.erase(uuid);
    providers_.erase(uuid);
    calls_.erase(calls_.begin() + (call - calls_.data()));
    // A conference of one is no conference.
    size_t conferenced =
        std::count_if(calls_.begin(), calls_.end(), [](const CallRecord& c) { return c.conferenced; });
    if (conferenced == 1)
        for (auto& c : calls_) c.conferenced = false;
}

// Makes the call the active one. With A active, B held and C ringing, behaviour 2 leaves A and B
// held and C active, while behaviour 0 ends A and leaves B held. Calls already on hold are never
// touched.
void CallState::answer(CallRecord& call, int64_t behavior, Notifications& out) {
    // Behaviour 2 holds the calls in progress; any other ends them first.
    std::vector<std::string> others;
    for (auto& c : calls_)
        if (c.uuid != call.uuid && c.status == tel::kCallStatusActive) others.push_back(c.uuid);
    // Copied because end() below may move or shift the elements of calls_, after which the
    // reference call no longer names the same call. With A before C in the list, ending A puts C
    // in A's place; find(uuid) still reaches it.
    const std::string uuid = call.uuid;
    for (const auto& o : others) {
        if (behavior == 2)
            setStatus(*find(o), tel::kCallStatusHeld, out);
        else
            end(o, out);
    }
    setStatus(*find(uuid), tel::kCallStatusActive, out);
}

// Carries out one client request by name. The reply starts as success, and a branch either adds
// keys or replaces it with a failure. The returned notifications are the caller's to broadcast;
// calls are published here when there is at least one.
CallState::Notifications CallState::handleRequest(const std::string& name, const Object& args,
                                                  Object& reply) {
    Notifications out;
    reply = success();
    // Looks up the call the request names and, if there is none, puts the failure into the reply
    // itself. A branch then only has to do nothing on null.
    auto needCall = [&](const char* key = "kUUID") -> CallRecord* {
        CallRecord* c = find(argText(args, key));
        if (!c) reply = failure("no such call");
        return c;
    };
    if (name == "CopyCalls") {
        Object list = Object::array();
        for (const auto& c : calls_) list.append(c.toObject());
        reply.set("kCalls", std::move(list));
    } else if (name == "GetCapabilities") {
        reply.set("kCanHoldAndAnswer", Object::boolean(canHoldAndAnswer_));
    } else if (name == "Answer") {
        CallRecord* c = needCall();
        if (c && c->status != tel::kCallStatusIncoming)
            reply = failure("the call is not incoming");
        else if (c)
            answer(*c, args.getInt64("kBehavior").value_or(0), out);
    } else if (name == "Disconnect") {
        if (CallRecord* c = needCall()) end(c->uuid, out);
    } else if (name == "DisconnectCurrentAndActivateHeld") {
        // The UUIDs are gathered first, since each end() removes an element from the list being
        // read.
        std::vector<std::string> active;
        for (auto& c : calls_)
            if (c.status == tel::kCallStatusActive) active.push_back(c.uuid);
        if (active.empty()) reply = failure("no active call");
        for (const auto& u : active) end(u, out);
        for (auto& c : calls_)
            if (c.status == tel::kCallStatusHeld) setStatus(c, tel::kCallStatusActive, out);
    } else if (name == "Hold" || name == "Unhold") {
        CallRecord* c = needCall();
        const bool hold = name == "Hold";
        if (c && c->status != (hold ? tel::kCallStatusActive : tel::kCallStatusHeld))
            reply = failure(hold ? "the call is not active" : "the call is not held");
        else if (c && hold && !c->supportsHolding)
            reply = failure("the call cannot be held");
        else if (c) {
            const std::string uuid = c->uuid;
            // Taking a call off hold puts the active ones on hold first, so the call named becomes
            // the active one in their place.
            if (!hold)
                for (auto& o : calls_)
                    if (o.status == tel::kCallStatusActive) setStatus(o, tel::kCallStatusHeld, out);
            setStatus(*find(uuid), hold ? tel::kCallStatusHeld : tel::kCallStatusActive, out);
        }
    } else if (name == "Swap") {
        // Both groups are gathered before any status changes. Done in a single pass, a call just
        // put on hold could be taken for a held one and activated again. The pointers stay valid
        // because setStatus() leaves calls_ in place.
        std::vector<CallRecord*> active, held;
        for (auto& c : calls_) {
            if (c.status == tel::kCallStatusActive) active.push_back(&c);
            if (c.status == tel::kCallStatusHeld) held.push_back(&c);
        }
        if (active.empty() || held.empty()) {
            reply = failure("no active and held calls to swap");
        } else {
            for (auto* c : active) setStatus(*c, tel::kCallStatusHeld, out);
            for (auto* c : held) setStatus(*c, tel::kCallStatusActive, out);
        }
    } else if (name == "Group") {
        CallRecord* a = needCall();
        // The second lookup is made only if the first succeeded.
        CallRecord* b = a ? needCall("kOther") : nullptr;
        if (a && b && (a == b || !a->supportsGrouping || !b->supportsGrouping))
            reply = failure("cannot group");
        else if (a && b) {
            for (auto* c : {a, b}) {
                c->conferenced = true;
                setStatus(*c, tel::kCallStatusActive, out);
                // Joining a call that is already active changes no status, so setStatus() stays
                // silent; this notification tells clients that the call is now conferenced. A held
                // call yields both.
                out.push_back(note(tel::kCallStatusChanged, c->uuid));
            }
        }
    } else if (name == "Ungroup") {
        CallRecord* c = needCall();
        if (c && (!c->conferenced || !c->supportsUngrouping))
            reply = failure("the call is not in a conference");
        else if (c) {
            // The named call leaves the conference and keeps its status, while the other members
            // go on hold. From a conference of A and B, ungrouping A holds B, and B alone then
            // loses its mark as well.
            const std::string uuid = c->uuid;
            for (auto& o : calls_)
                if (o.uuid != uuid && o.conferenced) setStatus(o, tel::kCallStatusHeld, out);
            c = find(uuid);
            c->conferenced = false;
            size_t left = std::count_if(calls_.begin(), calls_.end(),
                                        [](const CallRecord& r) { return r.conferenced; });
            if (left == 1)
                for (auto& o : calls_) o.conferenced = false;
            out.push_back(note(tel::kCallStatusChanged, uuid));
        }
    } else if (name == "PlayDTMF") {
        CallRecord* c = needCall();
        auto key = args.getInt64("kKey");
        if (c && (c->status != tel::kCallStatusActive || !c->supportsDTMF || !key))
            reply = failure("cannot play a tone");
    } else if (name == "Dial") {
        // The texts come from a client and are kept with the call and its history entry, so their
        // length is checked before anything is added. An empty provider is accepted, an empty
        // handle is not.
        const std::string handle = argText(args, "kHandle"), provider = argText(args, "kProvider");
        if (handle.empty() || !bounded(handle) || !bounded(provider) ||
            !bounded(argText(args, "kAudioSource"))) {
            reply = failure("bad destination");
        } else {
            CallRecord& c = add(true, tel::kCallStatusSending, handle, "");
            // Stored by UUID until end() moves it into the history entry.
            providers_[c.uuid] = provider;
            const std::string uuid = c.uuid;
            out.push_back(note(tel::kCallStatusChanged, uuid));
            reply.set("kUUID", Object::string(uuid));
        }
    } else if (name == "GetOperatorStatus") {
        // An unset name is left out of the reply instead of being sent as empty text.
        if (!operatorName_.empty()) reply.set("kName", Object::string(operatorName_));
        reply.set("kSelectionMode", Object::string(manualSelection_ ? "manual" : "automatic"));
    } else if (name == "GetRegistrationStatus") {
        reply.set("kStatus", Object::string(registration_));
    } else if (name == "GetSignalStrength") {
        reply.set("kRSSI", Object::int64(rssi_));
        reply.set("kBars", Object::int64(bars_));
        reply.set("kGraded", Object::int64(graded_));
    } else if (name == "GetPhoneNumber") {
        // Slots run from 0 to 3. A valid slot without a number still succeeds, only without
        // kNumber, so clients can tell it from a slot that does not exist.
        auto index = args.getInt64("kIndex");
        if (!index || *index < 0 || *index > 3)
            reply = failure("no such slot");
        else if (!numbers_[*index].empty())
            reply.set("kNumber", Object::string(numbers_[*index]));
    } else if (name == "GetMobileEquipmentInfo") {
        reply.set("kSubscriberId", Object::string(subscriberId_));
        reply.set("kMobileId", Object::string(mobileId_));
    } else if (name == "GetCountryCode") {
        reply.set("kMCC", Object::string(mcc_));
        reply.set("kISO", Object::string(iso_));
    } else if (name == "GetTransmitState") {
        reply.set("kState", Object::string(transmitting_ ? "started" : "stopped"));
    } else if (name == "GetSystemCapabilities") {
        reply.set("kConferenceCallType", Object::string(conferenceType_));
    } else if (name == "SetECNR") {
        // Without a kOn value the present setting stays, and the request still succeeds.
        ecnr_ = args.getBool("kOn").value_or(ecnr_);
    } else {
        reply = failure("unknown request");
    }
    if (!out.empty()) publish();
    return out;
}

// One line a call, in the order the calls were added. A missing handle prints as a dash so that
// the words after the status keep their places.
std::string CallState::listText() const {
    std::string text;
    for (const auto& c : calls_) {
        text += c.uuid + " " + kStatusNames[std::clamp<int64_t>(c.status, 0, 6)] +
                (c.outgoing ? " outgoing" : " incoming");
        if (c.conferenced) text += " conferenced";
        text += " " + (c.handle.empty() ? std::string("-") : c.handle);
        if (!c.displayName.empty()) text += " \"" + c.displayName + "\"";
        text += "\n";
    }
    return text;
}

// Carries out one typed command. The result is 0 for done, 1 for refused and 2 for a command that
// does not fit the usage; text holds the output or the reason. The text must be empty on entry,
// because the history command appends to it.
CallState::Notifications CallState::control(const std::vector<std::string>& words, std::string& text,
                                            int& result) {
    Notifications out;
    result = 0;
    // Cleared so that a write failure from an earlier command or client request is not reported
    // for this one.
    historyError_.clear();
    auto refuse = [&](const std::string& why) {
        text = why;
        result = 1;
    };
    // A command the service does not know or whose operands do not fit: the tool's usage applies.
    auto malformed = [&](const std::string& why) {
        text = why;
        result = 2;
    };
    const std::string verb = words.empty() ? "" : words[0];
    const size_t n = words.size();
    for (const auto& w : words)
        if (!bounded(w)) {
            refuse("texts are at most " + std::to_string(tel::kMaxTextLength) + " bytes");
            return out;
        }
    // The call a command names, or the only call in the status it needs.
    auto pick = [&](size_t at, std::initializer_list<int64_t> statuses) -> CallRecord* {
        if (n > at) {
            CallRecord* c = find(words[at]);
            if (!c) refuse("no call " + words[at]);
            return c;
        }
        for (auto& c : calls_)
            if (std::find(statuses.begin(), statuses.end(), c.status) != statuses.end()) return &c;
        refuse("no call to " + verb);
        return nullptr;
    };
    if (verb == "incoming" && (n == 2 || n == 3)) {
        // A call that rings while another is in progress waits.
        CallRecord& c = add(false, tel::kCallStatusIncoming, words[1], n == 3 ? words[2] : "");
        out.push_back(note(tel::kCallStatusChanged, c.uuid));
        text = c.uuid;
    } else if (verb == "outgoing" && n == 2) {
        CallRecord& c = add(true, tel::kCallStatusSending, words[1], "");
        c.invitationSent = true;
        out.push_back(note(tel::kCallStatusChanged, c.uuid));
        out.push_back(note(tel::kCallInvitationSent, c.uuid));
        text = c.uuid;
    } else if (verb == "answer" && n <= 2) {
        // The user answers an incoming call, or the far end picks up an outgoing one.
        if (CallRecord* c = pick(1, {tel::kCallStatusIncoming, tel::kCallStatusSending})) {
            // An incoming call goes through the same answer() as a client's request, with
            // behaviour 2, so calls in progress are held and not ended.
            if (c->status == tel::kCallStatusIncoming)
                answer(*c, 2, out);
            else if (c->status == tel::kCallStatusSending) {
                // When the far end picks up, active calls go on hold just as for an answered call,
                // and clients also get the connected notification, which answering an incoming
                // call does not send.
                const std::string uuid = c->uuid;
                for (auto& o : calls_)
                    if (o.uuid != uuid && o.status == tel::kCallStatusActive)
                        setStatus(o, tel::kCallStatusHeld, out);
                setStatus(*find(uuid), tel::kCallStatusActive, out);
                out.push_back(note(tel::kCallConnected, uuid));
            } else
                refuse("the call is neither incoming nor outgoing");
        }
    } else if (verb == "alert" && n <= 2) {
        if (CallRecord* c = pick(1, {tel::kCallStatusSending})) {
            c->invitationSent = true;
            out.push_back(note(tel::kCallInvitationSent, c->uuid));
        }
    } else if (verb == "hangup" && n <= 2) {
        if (CallRecord* c = pick(1, {tel::kCallStatusActive, tel::kCallStatusSending,
                                     tel::kCallStatusIncoming, tel::kCallStatusHeld}))
            end(c->uuid, out);
    } else if ((verb == "hold" || verb == "unhold") && n <= 2) {
        const bool hold = verb == "hold";
        // Passed on as a client's request would be, so the same checks on status and holding
        // apply. Its failure text becomes this command's text.
        if (CallRecord* c = pick(1, {hold ? tel::kCallStatusActive : tel::kCallStatusHeld})) {
            Object reply;
            Object args = Object::dictionary();
            args.set("kUUID", Object::string(c->uuid));
            out = handleRequest(hold ? "Hold" : "Unhold", args, reply);
            if (reply.getInt64("kResult").value_or(1) != 0)
                refuse(std::string(reply.getString("kError").value_or("")));
        }
    } else if (verb == "signal" && (n == 2 || n == 4)) {
        // The graded strength and the bars reach the hands-free unit as one byte each, the RSSI
        // as a signed one.
        auto within = [](const std::string& w, int64_t low, int64_t high, int64_t& to) {
            int64_t v = 0;
            auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
            if (ec != std::errc() || end != w.data() + w.size() || v < low || v > high) return false;
            to = v;
            return true;
        };
        // Parsed into copies, so one bad operand changes nothing: signal 200 -70 300 fails on the
        // bars and leaves the strength and RSSI as they were. With GRADED alone, the other two
        // keep their values.
        int64_t graded = graded_, rssi = rssi_, bars = bars_;
        if (!within(words[1], 0, 255, graded) ||
            (n == 4 && (!within(words[2], -128, 127, rssi) || !within(words[3], 0, 255, bars)))) {
            malformed("signal GRADED [RSSI BARS]: GRADED and BARS are 0 to 255, RSSI -128 to 127");
            return out;
        }
        graded_ = graded;
        rssi_ = rssi;
        bars_ = bars;
        Notification s{tel::kSignalStrengthChanged};
        s.info.set("kGraded", Object::int64(graded_));
        out.push_back(std::move(s));
    } else if (verb == "operator" && (n == 2 || n == 3)) {
        if (n == 3 && words[2] != "manual" && words[2] != "automatic") {
            malformed("the selection is manual or automatic");
            return out;
        }
        // Compared before the new selection is stored. Going from automatic to manual sends both
        // notifications; giving manual again sends only the one for the name.
        const bool selectionChanged = n == 3 && (words[2] == "manual") != manualSelection_;
        operatorName_ = words[1];
        if (n == 3) manualSelection_ = words[2] == "manual";
        out.push_back(note(tel::kOperatorNameChanged));
        if (selectionChanged) out.push_back(note(tel::kNetworkSelected));
    } else if (verb == "registration" && n == 2) {
        if (words[1] != "home" && words[1] != "roaming" && words[1] != "searching" &&
            words[1] != "unregistered") {
            malformed("the registration is home, roaming, searching or unregistered");
            return out;
        }
        registration_ = words[1];
        out.push_back(note(tel::kRegistrationStatusChanged));
    } else if (verb == "transmit" && n == 2 && (words[1] == "started" || words[1] == "stopped")) {
        // Words other than these two fail the condition above and end in the last branch as wrong
        // operands.
        transmitting_ = words[1] == "started";
        Notification t{tel::kTransmitStateChanged};
        t.info.set("kState", Object::string(words[1]));
        out.push_back(std::move(t));
    } else if (verb == "number" && (n == 2 || n == 3)) {
        // Only a single digit counts, so 03 or 4 gives -1 and is rejected before it can index
        // numbers_. Leaving out the number clears the slot.
        int slot = words[1].size() == 1 && words[1][0] >= '0' && words[1][0] <= '3' ? words[1][0] - '0' : -1;
        if (slot < 0) {
            malformed("the slot is 0 to 3");
            return out;
        }
        numbers_[slot] = n == 3 ? words[2] : "";
    } else if (verb == "conference" && n == 2 && (words[1] == "3Party" || words[1] == "none")) {
        conferenceType_ = words[1];
        out.push_back(note(tel::kCallCapabilitiesChanged));
    } else if (verb == "list" && n == 1) {
        text = listText();
    } else if (verb == "history" && (n == 1 || n == 2)) {
        const std::string type = n == 2 ? words[1] : "Telephony";
        if (!historyStatuses(type)) {
            malformed("unknown history type " + type);
            return out;
        }
        for (const auto& e : history(type))
            text += std::to_string(e.legacyIdentifier) + " " + e.status + " " +
                    (e.callerId.empty() ? "-" : e.callerId) + "\n";
    } else {
        malformed("unknown command or wrong operands: " + verb);
    }
    // The command was carried out, but a call it ended is missing from the stored history.
    if (result == 0 && !historyError_.empty()) {
        text = "the call ended, but " + historyError_;
        result = 1;
    }
    // For hold and unhold handleRequest() has published already; publishing again just repeats the
    // same list.
    if (!out.empty()) publish();
    return out;
}

// ---- Server -------------------------------------------------------------------------------

Server::Server(std::string historyPath)
    : queue_(platform::queue::Queue::createSerial("com.zelko.telephony.callservice")),
      state_(std::move(historyPath)) {}

// stop() may have run before; its lists are then empty and the second run does nothing.
Server::~Server() {
    stop();
}

// All three listeners must be created before any is resumed, so no client is taken by a service
// that is only partly there. If one fails, stop() cancels those already made and error is left as
// the failed creation set it.
bool Server::start(std::string* error) {
    bool ok = true;
    queue_->sync([&] {
        for (const char* name : {tel::kCallServiceName, kHistoryServiceName, kControlServiceName}) {
            auto listener = Connection::createServiceListener(name, queue_, error);
            if (!listener) {
                ok = false;
                return;
            }
            // The handler keeps its own copy of the name, since it runs after the loop has ended.
            const std::string service = name;
            listener->setEventHandler([this, service](const Object& event) {
                auto client = event.asConnection();
                if (!client) return;
                if (service == kControlServiceName) {
                    // Held weakly, because a connection whose own handler owned it would never be
                    // released.
                    std::weak_ptr<Connection> weak = client;
                    client->setEventHandler([this, weak](const Object& e) {
                        auto c = weak.lock();
                        if (!c || !e.isDictionary()) return;
                        Object answer = platform::tavel::createReply(e);
                        std::string text;
                        // Stays 1 for a client that may not give commands.
                        int result = 1;
                        // Only the service's own user (or root) places and ends calls by hand.
                        if (c->isRootOrOwnUser()) {
                            std::vector<std::string> words;
                            // Without a kCommand array the words stay empty and control() answers
                            // with result 2. An element that is not text becomes an empty word, so
                            // the operands after it keep their positions.
                            if (const Object* list = e.get("kCommand"); list && list->asArray())
                                for (const auto& w : *list->asArray())
                                    words.emplace_back(w.asString().value_or(""));
                            // The subscribers are told before the sender gets its answer; handle()
                            // does it the other way round.
                            broadcast(state_.control(words, text, result));
                        } else {
                            text = "not allowed";
                        }
                        answer.set("kResult", Object::int64(result));
                        answer.set("kText", Object::string(text));
                        c->send(answer);
                    });
                    client->resume();
                    return;
                }
                accept(client, service == kHistoryServiceName);
            });
            listeners_.push_back(listener);
        }
        for (auto& l : listeners_) l->resume();
    });
    if (!ok) stop();
    return ok;
}

// Listeners are cancelled first so that no client is added while the subscribers are dropped. It
// is run on the queue, as the setup in start() is.
void Server::stop() {
    queue_->sync([&] {
        for (auto& l : listeners_) l->cancel();
        listeners_.clear();
        for (auto& [raw, weak] : subscribers_)
            if (auto c = weak.lock()) c->cancel();
        subscribers_.clear();
        views_.clear();
    });
}

// Used for call and history clients alike; the flag records which service the client came in by
// and stays fixed for the connection.
void Server::accept(const std::shared_ptr<Connection>& client, bool history) {
    // The raw pointer serves only as the key of the two maps and is never followed, so the entries
    // can be removed even when the weak pointer no longer locks. Other errors leave the
    // subscription and the view in place.
    const Connection* raw = client.get();
    std::weak_ptr<Connection> weak = client;
    client->setEventHandler([this, weak, raw, history](const Object& e) {
        if (e.isError()) {
            if (e.asError() == platform::tavel::ErrorKind::ConnectionInvalid) {
                subscribers_.erase(raw);
                views_.erase(raw);
            }
            return;
        }
        auto c = weak.lock();
        if (c && e.isDictionary()) handle(c, e, history);
    });
    client->resume();
}

void Server::handle(const std::shared_ptr<Connection>& from, const Object& message, bool history) {
    const std::string name(message.getString("kMsgId").value_or(""));
    const Object* argsPtr = message.get("kMsgArgs");
    // Missing arguments are treated as an empty dictionary, so each request falls back to its
    // defaults or refuses.
    const Object args = argsPtr && argsPtr->isDictionary() ? *argsPtr : Object::dictionary();
    // The calls, numbers and history are the user's: only entitled clients see them.
    if (!from->isEntitled(tel::kClientEntitlement)) {
        std::fprintf(stderr, "callservice: a client without %s was refused\n", tel::kClientEntitlement);
        // Ended at once, so that its requests fail now rather than wait for a reply.
        from->cancel();
        return;
    }
    if (history) {
        Object answer = platform::tavel::createReply(message);
        if (name == "Open") {
            View v;
            v.type = argText(args, "kArgType");
            v.offset = args.getUInt64("kArgOffset").value_or(0);
            v.count = args.getUInt64("kArgCount").value_or(0);
            if (!historyStatuses(v.type)) std::fprintf(stderr, "callservice: unknown history type\n");
            // A view belongs to its connection, and a second Open replaces the first. Open sends
            // no reply, even for an unknown type, whose list is empty.
            views_[from.get()] = v;
            return;
        }
        // The count is asked first because indexing the map directly would add a view for a client
        // that never opened one.
        const View view = views_.count(from.get()) ? views_[from.get()] : View{};
        const auto entries = state_.history(view.type);
        // The window is cut to what exists: with 10 entries, offset 8 and count 5, begin is 8 and
        // size is 2. An offset beyond the end gives size 0. It is computed anew for each request,
        // so it follows calls that end after Open.
        const uint64_t begin = std::min<uint64_t>(view.offset, entries.size());
        const uint64_t size = std::min<uint64_t>(view.count, entries.size() - begin);
        if (name == "GetSize") {
            answer.set("kValue", Object::uint64(size));
        } else if (name == "GetRecentCall") {
            // The index counts within the window. One outside it gets a reply without any of the
            // keys.
            auto index = args.getUInt64("kArgIndex");
            if (index && *index < size) {
                const HistoryEntry& e = entries[begin + *index];
                answer.set("kLegacyIdentifier", Object::uint64(e.legacyIdentifier));
                answer.set("kCallerId", Object::string(e.callerId));
                answer.set("kStatus", Object::string(e.status));
                answer.set("kDate", Object::int64(e.date));
                answer.set("kLabel", Object::string(e.label));
                if (!e.providerIdentifier.empty())
                    answer.set("kProviderIdentifier", Object::string(e.providerIdentifier));
            }
        }
        if (message.expectsReply()) from->send(answer);
        return;
    }
    if (name == "Hello") {
        // Only clients that said Hello receive notifications; others can still make requests.
        // Saying it again overwrites the same entry.
        subscribers_[from.get()] = from;
        if (message.expectsReply()) {
            Object answer = platform::tavel::createReply(message);
            answer.set("kResult", Object::int64(0));
            from->send(answer);
        }
        return;
    }
    Object reply;
    // The request is carried out even if the sender wants no reply. If it does, the answer goes
    // out before the notifications, so a client that dials learns the new UUID before it hears of
    // the call.
    auto notifications = state_.handleRequest(name, args, reply);
    if (message.expectsReply()) {
        Object answer = platform::tavel::createReply(message);
        for (const auto& [k, v] : *reply.asDictionary()) answer.set(k, v);
        from->send(answer);
    }
    broadcast(notifications);
}

// Sends in the order the changes were recorded, each message built once and shared by all
// subscribers. A client that is already gone is skipped here; its entry is removed by the handler
// set in accept() or by stop().
void Server::broadcast(const CallState::Notifications& notifications) {
    for (const auto& n : notifications) {
        Object args = Object::dictionary();
        args.set("kName", Object::string(n.name));
        args.set("kInfo", n.info);
        Object message = Object::dictionary();
        message.set("kMsgId", Object::string("Notification"));
        message.set("kMsgArgs", std::move(args));
        for (auto& [raw, weak] : subscribers_)
            if (auto c = weak.lock()) c->send(message);
    }
}

}  // namespace callservice
