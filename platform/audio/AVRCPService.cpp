/*
 * Runs a small in-memory media player and serves it over two listeners, one for client requests
 * and one for commands typed by its user. Both kinds of message reach Server on its serial queue.
 * Server hands them to Player, which changes its state and returns the events this caused, and
 * broadcast() then sends those to the registered clients. Player has no locks and knows nothing of
 * connections: it relies on Server touching it only on that queue, so start(), stop() and
 * control() enter the queue with sync before using shared state.
 */
#include "platform/audio/AVRCPService.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>

using platform::tavel::Connection;
using platform::tavel::Object;

namespace platform::audio::avrcp {

namespace {

// The steady clock keeps play positions right when the wall time is changed. Only differences
// between two readings mean anything.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Player::Event event(const char* name) {
    return Player::Event{name, Object::dictionary()};
}

// Accepts a word only if strtoll consumes all of it: "12" gives 12, "12x" gives nothing. The empty
// word is turned away first, because strtoll would stop at its terminator and pass it off as 0.
std::optional<int64_t> number(const std::string& word) {
    if (word.empty()) return std::nullopt;
    char* end = nullptr;
    const long long v = std::strtoll(word.c_str(), &end, 10);
    if (*end) return std::nullopt;
    return v;
}

const char* stateName(int64_t s) {
    static const char* const kNames[] = {"stopped", "playing", "paused", "forwarding", "rewinding"};
    return s >= 0 && s <= 4 ? kNames[s] : "unknown";
}

}  // namespace

// Uids come from nextUid_, so these are 1, 2 and 3 and the next track added gets 4. Nothing takes
// tracks out of the list, so it stays non-empty and current() can index it without a check.
Player::Player() {
    tracks_ = {
        {nextUid_++, "Morning Light", "The Arbours", "Low Tide", "Folk", 215000},
        {nextUid_++, "Second Street", "The Arbours", "Low Tide", "Folk", 187000},
        {nextUid_++, "Harbour Wall", "Ines Calloway", "Breakwater", "Jazz", 254000},
    };
}

// While playing, the position is the stored base plus the time since playingSince_: a base of
// 30000 and 5000 ms of play give 35000. In the other states, seeking included, the base stands
// still. The result isn't limited to the track's length; GetPlayStatus does that.
double Player::position() const {
    return state_ == 1 ? positionMs_ + static_cast<double>(nowMs() - playingSince_) : positionMs_;
}

Player::Events Player::setState(int64_t state) {
    // Asking for the present state is no change: no event, and the running position is left alone.
    if (state == state_) return {};
    // Must come before playingSince_ and state_ are overwritten, as position() reads both. Pausing
    // 4000 ms after starting at 10000 stores 14000 here; with state_ set first, those 4000 ms
    // would be lost.
    positionMs_ = position();
    if (state == 1) playingSince_ = nowMs();
    // Stopping rewinds, so it has to follow the line that stores the reached position.
    if (state == 0) positionMs_ = 0;
    state_ = state;
    Event e = event("PlaybackStateDidChange");
    e.args.set("kPlaybackState", Object::int64(state_));
    return {e};
}

// Moves to a track and restarts it from 0. Choosing the current track again still rewinds it but
// returns no event, since the track is the same. An index past the end changes nothing.
Player::Events Player::setIndex(size_t index) {
    if (index >= tracks_.size()) return {};
    const bool changed = index != index_;
    index_ = index;
    positionMs_ = 0;
    // position() adds the time since this mark while playing, so without a new mark the new track
    // would begin with the old one's elapsed time.
    playingSince_ = nowMs();
    if (!changed) return {};
    Event e = event("TrackDidChange");
    e.args.set("kUid", Object::int64(static_cast<int64_t>(tracks_[index_].uid)));
    return {e};
}

// Turns a command code into state or track changes and collects their events. Codes without a
// case, among them the -1 used for a missing argument, do nothing, and the request still counts as
// a success.
Player::Events Player::command(int64_t c) {
    Events out;
    auto add = [&out](Events more) { out.insert(out.end(), more.begin(), more.end()); };
    switch (c) {
        case 0:
            add(setState(1));
            break;
        case 1:
            add(setState(2));
            break;
        case 4:  // next; past the end only with repeat all
            if (index_ + 1 < tracks_.size())
                add(setIndex(index_ + 1));
            else if (repeat_ == 3)
                add(setIndex(0));
            break;
        case 5:
            // On the first track this stays at index 0, which only rewinds it.
            add(setIndex(index_ > 0 ? index_ - 1 : 0));
            break;
        case 8:
            add(setState(3));
            break;
        case 10:
            add(setState(4));
            break;
        // Ending either seek goes to playing, even if the player was paused or stopped before the
        // seek began.
        case 9:
        case 11:
            add(setState(1));
            break;
        default:
            break;
    }
    return out;
}

// The queue index is taken from index_ and not from t, so the result is right only for the current
// track, which is what the caller passes. It counts from 1.
Object Player::elementArgs(const Track& t) const {
    Object r = Object::dictionary();
    r.set("kTitle", Object::string(t.title));
    r.set("kArtist", Object::string(t.artist));
    r.set("kAlbum", Object::string(t.album));
    r.set("kGenre", Object::string(t.genre));
    r.set("kQueueIndex", Object::int64(static_cast<int64_t>(index_ + 1)));
    r.set("kQueueCount", Object::int64(static_cast<int64_t>(tracks_.size())));
    r.set("kDuration", Object::real(t.durationMs));
    return r;
}

// Builds the attributes of any track, all as strings, numbers too. With ids holding 1 and 7, the
// first built-in track gives kTitle "Morning Light" and kPlayingTime "215000".
Object Player::attributeArgs(const Track& t, const Object* ids) const {
    // The track is looked up by uid because t need not be the current one. The number counts from
    // 1, and 0 would mean that no track matched.
    size_t number = 0;
    for (size_t i = 0; i < tracks_.size(); ++i)
        if (tracks_[i].uid == t.uid) number = i + 1;
    const std::pair<int64_t, std::pair<const char*, std::string>> all[] = {
        {1, {"kTitle", t.title}},
        {2, {"kArtist", t.artist}},
        {3, {"kAlbum", t.album}},
        {4, {"kTrackNumber", std::to_string(number)}},
        {5, {"kTrackCount", std::to_string(tracks_.size())}},
        {6, {"kGenre", t.genre}},
        {7, {"kPlayingTime", std::to_string(static_cast<int64_t>(t.durationMs))}},
    };
    Object r = Object::dictionary();
    for (const auto& [id, kv] : all) {
        // No list, a value that isn't an array and an empty array all mean that every attribute is
        // wanted.
        bool wanted = !ids || !ids->asArray() || ids->asArray()->empty();
        if (!wanted)
            for (const Object& x : *ids->asArray())
                if (x.asInt64() == id) wanted = true;
        if (wanted) r.set(kv.first, Object::string(kv.second));
    }
    return r;
}

// Each branch starts from success and an empty dictionary and overwrites only what differs. The
// returned events are for all registered clients, while status and r belong to the one reply.
Player::Events Player::handleRequest(const std::string& name, const Object& args, int64_t& status, Object& r) {
    status = kStatusSuccess;
    r = Object::dictionary();
    Events out;
    if (name == "SendCommand") {
        out = command(args.getInt64("kCommand").value_or(-1));
    } else if (name == "GetSettings" || name == "RegisterForSettingsChanges") {
        r.set("kRepeatMode", Object::int64(repeat_));
        r.set("kShuffleMode", Object::int64(shuffle_));
    } else if (name == "GetElementAttributes") {
        r = elementArgs(current());
    } else if (name == "GetPlayStatus") {
        r.set("kTrackDuration", Object::real(current().durationMs));
        // position() runs on past the end of a track, as nothing here moves to the next one by
        // itself, so the reported value is held at the duration.
        r.set("kTrackPosition", Object::real(std::min(position(), current().durationMs)));
        r.set("kPlaybackState", Object::int64(state_));
    } else if (name == "SetSettings") {
        const int64_t repeat = args.getInt64("kRepeatMode").value_or(-1);
        const int64_t shuffle = args.getInt64("kShuffleMode").value_or(-1);
        bool changed = false;
        // A missing mode reads as -1 and fails the range check, as other bad values do, and that
        // mode is then left alone without an error. The event below carries both modes even if
        // just one changed.
        if (repeat >= 1 && repeat <= 3 && repeat != repeat_) repeat_ = repeat, changed = true;
        if (shuffle >= 1 && shuffle <= 3 && shuffle != shuffle_) shuffle_ = shuffle, changed = true;
        if (changed) {
            Event e = event("SettingsDidChange");
            e.args.set("kRepeatMode", Object::int64(repeat_));
            e.args.set("kShuffleMode", Object::int64(shuffle_));
            out.push_back(e);
        }
    } else if (name == "RegisterForPlaybackStateChanges") {
        r.set("kPlaybackState", Object::int64(state_));
    } else if (name == "RegisterForTrackChanges") {
        r.set("kUid", Object::int64(static_cast<int64_t>(current().uid)));
    } else if (name == "RegisterForChanges") {
    } else if (name == "RegisterForPlayerChanges") {
        r.set("kPlayerId", Object::int64(playerId_));
    } else if (name == "SetAddressedPlayer" || name == "SetBrowsedPlayer") {
        // The argument is an optional: a missing id compares unequal to playerId_ and is refused
        // like a wrong one.
        if (args.getInt64("kPlayerId") != playerId_) {
            status = kStatusInvalidPlayerId;
        } else if (name == "SetBrowsedPlayer") {
            Object folders = Object::array();
            folders.append(Object::string(playerName_));
            r.set("kFolders", std::move(folders));
            r.set("kNumItems", Object::int64(static_cast<int64_t>(tracks_.size())));
        }
    } else if (name == "ChangePath") {
        // One flat folder: there is nowhere to go.
        status = kStatusDoesNotExist;
    } else if (name == "GetFolderItems") {
        // Scope 0 lists players; every other value, a missing one included, lists the tracks.
        const int64_t scope = args.getInt64("kScope").value_or(-1);
        const int64_t start = args.getInt64("kStartItem").value_or(0);
        const int64_t end = args.getInt64("kEndItem").value_or(0);
        Object items = Object::array();
        if (scope == 0) {
            // There is one player, at index 0, so a later start is out of range. The entry is
            // still built below, but items are put in the reply only on success.
            if (start > 0) status = kStatusRangeOutOfBounds;
            Object p = Object::dictionary();
            p.set("kPlayerId", Object::int64(playerId_));
            p.set("kPlaybackState", Object::int64(state_));
            p.set("kIsBrowsable", Object::boolean(false));
            p.set("kName", Object::string(playerName_));
            items.append(std::move(p));
        } else if (start < 0 || start >= static_cast<int64_t>(tracks_.size()) || end < start) {
            status = kStatusRangeOutOfBounds;
        } else {
            const Object* ids = args.get("kAttributeIDs");
            // The end index is inclusive and cut to the list: with three tracks, 1 to 9 yields
            // indexes 1 and 2.
            for (int64_t i = start; i <= end && i < static_cast<int64_t>(tracks_.size()); ++i) {
                Object e = Object::dictionary();
                e.set("kIsFolder", Object::boolean(false));
                e.set("kUid", Object::int64(static_cast<int64_t>(tracks_[i].uid)));
                e.set("kName", Object::string(tracks_[i].title));
                // Attributes are added only when the request names the key. Present but empty, it
                // brings all seven.
                if (ids) e.set("kAttributes", attributeArgs(tracks_[i], ids));
                items.append(std::move(e));
            }
        }
        if (status == kStatusSuccess) r.set("kItems", std::move(items));
    } else if (name == "GetItemAttributes" || name == "PlayItem") {
        // A missing uid becomes 0, which no track has because uids start at 1, so it ends as "does
        // not exist".
        const uint64_t uid = static_cast<uint64_t>(args.getInt64("kUid").value_or(0));
        auto it = std::find_if(tracks_.begin(), tracks_.end(), [uid](const Track& t) { return t.uid == uid; });
        if (it == tracks_.end()) {
            status = kStatusDoesNotExist;
        } else if (name == "GetItemAttributes") {
            r = attributeArgs(*it, args.get("kAttributeIDs"));
        } else {
            // Track first, then state, so clients hear of the new track before they hear that it
            // plays. If the player is already playing, setState() adds nothing.
            out = setIndex(static_cast<size_t>(it - tracks_.begin()));
            auto more = setState(1);
            out.insert(out.end(), more.begin(), more.end());
        }
    } else if (name == "Search") {
        // Counts titles containing the text, with case mattering: among the built-in tracks "t"
        // finds two, "Light" one. An empty text would be found in every title, so it is made to
        // count none.
        const std::string text(args.getString("kSearchString").value_or(""));
        int64_t n = 0;
        for (const Track& t : tracks_)
            if (!text.empty() && t.title.find(text) != std::string::npos) ++n;
        r.set("kNumItems", Object::int64(n));
    } else {
        status = kStatusInvalidParameter;
    }
    // Applied after the request has run: its changes and events stand, and only the reply is
    // replaced. The entry is erased, so it works once, and it also covers names that no branch
    // knows.
    if (auto f = failNext_.find(name); f != failNext_.end()) {
        status = f->second;
        r = Object::dictionary();
        failNext_.erase(f);
    }
    return out;
}

// Runs one typed command on the same state that requests use. The result stays 0 unless refuse()
// sets it to 2; text then holds the reason, otherwise the answer, if the verb has one.
Player::Events Player::control(const std::vector<std::string>& words, std::string& text, int& result) {
    result = 0;
    Events out;
    const std::string verb = words.empty() ? "" : words[0];
    // Every refusal here is a command that does not fit: the tool's usage applies.
    auto refuse = [&](const std::string& why) {
        result = 2;
        text = why;
    };
    // A missing word reads as empty, so table lookups and number() reject it without each branch
    // checking the count.
    auto arg = [&](size_t i) { return i < words.size() ? words[i] : std::string(); };
    if (verb == "play") {
        out = setState(1);
    } else if (verb == "pause") {
        out = setState(2);
    } else if (verb == "stop") {
        out = setState(0);
    } else if (verb == "next") {
        out = command(4);
    } else if (verb == "previous") {
        out = command(5);
    } else if (verb == "repeat" || verb == "shuffle") {
        static const std::map<std::string, int64_t> kRepeat = {{"off", 1}, {"one", 2}, {"all", 3}};
        static const std::map<std::string, int64_t> kShuffle = {{"off", 1}, {"albums", 2}, {"all", 3}};
        const auto& table = verb == "repeat" ? kRepeat : kShuffle;
        auto it = table.find(arg(1));
        // refuse() returns nothing, so the comma lets one statement both refuse and return the
        // still empty events.
        if (it == table.end()) return refuse(verb == "repeat" ? "repeat off|one|all" : "shuffle off|albums|all"), out;
        (verb == "repeat" ? repeat_ : shuffle_) = it->second;
        // Unlike SetSettings, this sends the event even when the mode already had that value.
        Event e = event("SettingsDidChange");
        e.args.set("kRepeatMode", Object::int64(repeat_));
        e.args.set("kShuffleMode", Object::int64(shuffle_));
        out.push_back(e);
    } else if (verb == "add") {
        if (words.size() < 2) return refuse("add TITLE [ARTIST [ALBUM [GENRE [SECONDS]]]]"), out;
        Track t{nextUid_++, arg(1), arg(2), arg(3), arg(4), 0};
        // Seconds become milliseconds: "215" gives 215000. Without a valid number the track is
        // still added, with a duration of 0.
        if (auto s = number(arg(5))) t.durationMs = static_cast<double>(*s) * 1000;
        tracks_.push_back(t);
        // The answer is the new uid, which GetItemAttributes and PlayItem take as kUid.
        text = std::to_string(t.uid);
        out.push_back(event("PlaybackQueueDidChange"));
    } else if (verb == "title") {
        if (words.size() < 2) return refuse("title TEXT"), out;
        // The rest of the line: titles have blanks.
        std::string title = words[1];
        for (size_t i = 2; i < words.size(); ++i) title += " " + words[i];
        tracks_[index_].title = title;
    } else if (verb == "player") {
        auto id = number(arg(1));
        if (!id) return refuse("player ID"), out;
        playerId_ = *id;
        Event e = event("PlayerDidChange");
        e.args.set("kPlayerId", Object::int64(playerId_));
        out.push_back(e);
    } else if (verb == "fail") {
        auto status = number(arg(2));
        if (arg(1).empty() || !status) return refuse("fail REQUEST STATUS"), out;
        // The request name isn't checked against the known ones. A second call for the same name
        // replaces the pending status.
        failNext_[arg(1)] = *status;
    } else if (verb == "event") {
        // Any event by hand, with integer arguments KEY=VALUE.
        if (arg(1).empty()) return refuse("event NAME [KEY=NUMBER...]"), out;
        // The event is queued only once every pair has parsed, so one bad pair refuses the whole
        // command. Each word is split at its first '=', and "a=1=2" fails because "1=2" is no
        // number.
        Event e{arg(1), Object::dictionary()};
        for (size_t i = 2; i < words.size(); ++i) {
            const auto eq = words[i].find('=');
            auto v = eq == std::string::npos ? std::nullopt : number(words[i].substr(eq + 1));
            if (!v) return refuse("event NAME [KEY=NUMBER...]"), out;
            e.args.set(words[i].substr(0, eq), Object::int64(*v));
        }
        out.push_back(e);
    } else if (verb == "status") {
        const Track& t = current();
        // For a new player this reads "stopped 1/3 uid 1 repeat 1 shuffle 1 player 1: Morning
        // Light - The Arbours".
        text = std::string(stateName(state_)) + " " + std::to_string(index_ + 1) + "/" +
               std::to_string(tracks_.size()) + " uid " + std::to_string(t.uid) + " repeat " +
               std::to_string(repeat_) + " shuffle " + std::to_string(shuffle_) + " player " +
               std::to_string(playerId_) + ": " + t.title + " - " + t.artist;
    } else if (verb == "list") {
        for (size_t i = 0; i < tracks_.size(); ++i)
            text += (i == index_ ? "* " : "  ") + std::to_string(tracks_[i].uid) + " " + tracks_[i].title + " - " +
                    tracks_[i].artist + "\n";
    } else {
        refuse("unknown command or wrong operands: " + verb);
    }
    return out;
}

// ---- Server ------------------------------------------------------------------------------

Server::Server(std::function<void(const std::string&)> report)
    : report_(std::move(report)), queue_(platform::queue::Queue::createSerial("com.zelko.Kavrix.avrcp")) {}

Server::~Server() {
    // The handlers hold a plain this, so the connections are cancelled before the members go.
    stop();
}

// Creates both listeners before resuming either, so nobody is served if the second can't be made.
// The failure is only noted inside the sync block; stop() enters the queue itself and so runs
// after it, cancelling a listener already created.
bool Server::start(std::string* error) {
    bool ok = true;
    queue_->sync([&] {
        for (const char* name : {kServiceName, kControlServiceName}) {
            auto listener = Connection::createServiceListener(name, queue_, error);
            if (!listener) {
                ok = false;
                return;
            }
            // Compared as strings, since comparing two char pointers would compare addresses.
            const bool isControl = name == std::string(kControlServiceName);
            listener->setEventHandler([this, isControl](const Object& event) {
                auto client = event.asConnection();
                if (!client) return;
                // The client holds its handler, so a strong pointer in the handler would keep the
                // connection alive through itself. The raw pointer serves only as a map key and is
                // never dereferenced.
                std::weak_ptr<Connection> weak = client;
                const Connection* raw = client.get();
                client->setEventHandler([this, weak, raw, isControl](const Object& e) {
                    if (e.isError()) {
                        // Other errors leave the client registered. Control connections are never
                        // in the map, so for them the erase does nothing.
                        if (e.asError() == platform::tavel::ErrorKind::ConnectionInvalid) clients_.erase(raw);
                        return;
                    }
                    auto c = weak.lock();
                    if (!c || !e.isDictionary()) return;
                    if (!isControl) return handle(c, e);
                    std::string text;
                    // 1 remains the result for a caller who isn't allowed; control() overwrites it
                    // for the others.
                    int result = 1;
                    // Only the service's own user (or root) drives the player by hand.
                    if (c->isRootOrOwnUser()) {
                        std::vector<std::string> words;
                        // A word that isn't a string becomes an empty one, so the later words keep
                        // their places.
                        if (const Object* list = e.get("kCommand"); list && list->asArray())
                            for (const auto& w : *list->asArray()) words.emplace_back(w.asString().value_or(""));
                        // Already on the service's queue.
                        broadcast(player_.control(words, text, result));
                    } else {
                        text = "not allowed";
                    }
                    // Here the events have gone out before the answer; handle() does it the other
                    // way round.
                    Object answer = platform::tavel::createReply(e);
                    answer.set("kResult", Object::int64(result));
                    answer.set("kText", Object::string(text));
                    c->send(answer);
                });
                client->resume();
            });
            listeners_.push_back(listener);
        }
        for (auto& l : listeners_) l->resume();
    });
    if (!ok) stop();
    return ok;
}

// Listeners go first so that no new client comes in while the known ones are cancelled. Everything
// is cleared, so a second call, such as the destructor's after an explicit stop, finds nothing to
// do.
void Server::stop() {
    queue_->sync([&] {
        for (auto& l : listeners_) l->cancel();
        listeners_.clear();
        for (auto& [raw, weak] : clients_)
            if (auto c = weak.lock()) c->cancel();
        clients_.clear();
    });
}

// Enters the queue because the caller may be on any thread. The answer and the broadcast are
// complete on return.
void Server::control(const std::vector<std::string>& words, std::string& text, int& result) {
    queue_->sync([&] { broadcast(player_.control(words, text, result)); });
}

void Server::handle(const std::shared_ptr<Connection>& from, const Object& message) {
    const std::string name(message.getString("kMsgId").value_or(""));
    // What is playing, and the remote control of it, are the user's: entitled clients only.
    if (!from->isEntitled(kClientEntitlement)) {
        report_("refused a client without " + std::string(kClientEntitlement));
        // Ended at once, so that its requests fail now rather than wait for a reply.
        from->cancel();
        return;
    }
    // A client is registered by its first entitled request, whatever its name, and receives events
    // from then on. Until it has sent one, it hears nothing.
    clients_[from.get()] = from;
    const Object* argsPtr = message.get("kMsgArgs");
    // Anything but a dictionary is replaced by an empty one, so the loop below can dereference it
    // and the lookups simply find nothing.
    const Object args = argsPtr && argsPtr->isDictionary() ? *argsPtr : Object::dictionary();
    // Only the argument names go into this line, as in "request SetSettings
    // kRepeatMode,kShuffleMode".
    std::string keys;
    for (const auto& [k, v] : *args.asDictionary()) keys += (keys.empty() ? "" : ",") + k;
    report_("request " + name + (keys.empty() ? "" : " " + keys));
    if (name == "SendCommand")
        report_("SendCommand " + std::to_string(args.getInt64("kCommand").value_or(-1)) + " " +
                std::string(args.getString("kSource").value_or("-")));
    if (name == "SetSettings")
        report_("SetSettings " + std::to_string(args.getInt64("kRepeatMode").value_or(-1)) + " " +
                std::to_string(args.getInt64("kShuffleMode").value_or(-1)));
    int64_t status = kStatusSuccess;
    Object results;
    Player::Events events = player_.handleRequest(name, args, status, results);
    // The request has run whether or not a reply is wanted. The reply is sent before the
    // broadcast, so the client gets its answer ahead of the events it caused.
    if (message.expectsReply()) {
        Object answer = platform::tavel::createReply(message);
        answer.set("kMsgStatus", Object::int64(status));
        answer.set("kMsgArgs", std::move(results));
        from->send(answer);
    }
    broadcast(events);
}

// Sends each event to every registered client, the one that caused it included; the RegisterFor
// requests don't filter anything. Clients that no longer exist are skipped. Must run on the queue,
// which guards clients_.
void Server::broadcast(const Player::Events& events) {
    for (const auto& e : events) {
        report_("event " + e.name);
        Object message = Object::dictionary();
        message.set("kMsgId", Object::string(e.name));
        message.set("kMsgArgs", e.args);
        for (auto& [raw, weak] : clients_)
            if (auto c = weak.lock()) c->send(message);
    }
}

}  // namespace platform::audio::avrcp
