#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/queue/Queue.h"
#include "platform/tavel/Connection.h"
#include "platform/tavel/Object.h"

// The media system's AVRCP service: what a Bluetooth daemon asks of the playing media (commands,
// settings, the track, browsing) and the changes it is told of. Requests are
// {"kMsgId": name, "kMsgArgs": {...}}; replies {"kMsgStatus": AVRCP status, "kMsgArgs": {...}};
// events {"kMsgId": name, "kMsgArgs": {...}}. Here the service is a small player of its own
// (a playlist, a play state, repeat and shuffle) that its user drives with avrcpctl.
namespace platform::audio::avrcp {

inline constexpr const char* kServiceName = "com.zelko.Kavrix.avrcp";
inline constexpr const char* kControlServiceName = "com.zelko.Kavrix.avrcp.control";
// The daemon believes only a service whose process holds this; the service answers only
// clients that hold kClientEntitlement (the user's now-playing data and remote control).
inline constexpr const char* kServiceEntitlement = "com.zelko.private.avrcp.service";
inline constexpr const char* kClientEntitlement = "com.zelko.private.avrcp.allowed";

// AVRCP statuses the service answers with.
inline constexpr int64_t kStatusInvalidParameter = 1;
inline constexpr int64_t kStatusInternalError = 3;
inline constexpr int64_t kStatusSuccess = 4;
inline constexpr int64_t kStatusDoesNotExist = 9;
inline constexpr int64_t kStatusRangeOutOfBounds = 11;
inline constexpr int64_t kStatusInvalidPlayerId = 17;

struct Track {
    uint64_t uid = 0;
    std::string title, artist, album, genre;
    double durationMs = 0;
};

// The player and what requests and the user do to it. Every change returns the events it
// causes, in order.
class Player {
  public:
    struct Event {
        std::string name;
        platform::tavel::Object args = platform::tavel::Object::dictionary();
    };
    using Events = std::vector<Event>;

    Player();

    // A client's request: fills the reply's status and arguments.
    Events handleRequest(const std::string& name, const platform::tavel::Object& args, int64_t& status,
                         platform::tavel::Object& results);
    // The user's command (words as typed): fills a text and the result (0 done, 1 refused).
    Events control(const std::vector<std::string>& words, std::string& text, int& result);

    // Service values: play state 0 stopped, 1 playing, 2 paused, 3 seeking forward, 4 back;
    // repeat 1 off, 2 one, 3 all; shuffle 1 off, 2 albums, 3 all.
    int64_t state() const { return state_; }
    const Track& current() const { return tracks_[index_]; }

  private:
    Events setState(int64_t state);
    Events setIndex(size_t index);
    Events command(int64_t command);
    double position() const;
    platform::tavel::Object elementArgs(const Track& t) const;
    platform::tavel::Object attributeArgs(const Track& t, const platform::tavel::Object* ids) const;

    std::vector<Track> tracks_;
    size_t index_ = 0;
    int64_t state_ = 0;
    int64_t repeat_ = 1, shuffle_ = 1;
    int64_t playerId_ = 1;
    std::string playerName_ = "Music";
    double positionMs_ = 0;
    int64_t playingSince_ = 0;  // monotonic ms while playing
    uint64_t nextUid_ = 1;
    // Test aid: the next reply to a request of this name carries this status instead.
    std::map<std::string, int64_t> failNext_;
};

// Serves a Player on kServiceName and its user's commands on kControlServiceName. Each line
// of what happens ("request NAME KEYS", "SendCommand N SOURCE", "event NAME", "refused ...")
// goes to `report` on the service's queue.
class Server {
  public:
    explicit Server(std::function<void(const std::string&)> report);
    ~Server();
    bool start(std::string* error);
    void stop();
    // A user's command as from avrcpctl; the answer's text and result.
    void control(const std::vector<std::string>& words, std::string& text, int& result);

  private:
    void handle(const std::shared_ptr<platform::tavel::Connection>& from, const platform::tavel::Object& message);
    void broadcast(const Player::Events& events);

    std::function<void(const std::string&)> report_;
    std::shared_ptr<platform::queue::Queue> queue_;
    Player player_;
    std::vector<std::shared_ptr<platform::tavel::Connection>> listeners_;
    std::map<const platform::tavel::Connection*, std::weak_ptr<platform::tavel::Connection>> clients_;
};

}  // namespace platform::audio::avrcp
