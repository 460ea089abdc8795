#pragma once

#include <optional>
#include <string>

namespace sonivo::protocol {
class LyricsEvent;
}

// Lyrics a remote shows for the playing item: open until an event with the same token
// identifier and an end date closes it.
struct SVLyricsEvent {
    std::string tokenIdentifier;
    double startDate = 0;  // seconds since the reference date
    std::optional<double> endDate;

    void toProtocol(sonivo::protocol::LyricsEvent& out) const;
    static SVLyricsEvent fromProtocol(const sonivo::protocol::LyricsEvent& in);
    // The event that closes this one: same token, ended at `date`.
    SVLyricsEvent endedAt(double date) const;
};
