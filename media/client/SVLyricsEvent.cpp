#include "media/client/SVLyricsEvent.h"

#include "media/client/SonivoProtocol.pb.h"

void SVLyricsEvent::toProtocol(sonivo::protocol::LyricsEvent& out) const {
    out.set_token_identifier(tokenIdentifier);
    out.set_start_date(startDate);
    if (endDate) out.set_end_date(*endDate);
    else out.clear_end_date();
}

SVLyricsEvent SVLyricsEvent::fromProtocol(const sonivo::protocol::LyricsEvent& in) {
    SVLyricsEvent event;
    event.tokenIdentifier = in.token_identifier();
    event.startDate = in.start_date();
    if (in.has_end_date()) event.endDate = in.end_date();
    return event;
}

SVLyricsEvent SVLyricsEvent::endedAt(double date) const {
    SVLyricsEvent ended = *this;
    ended.endDate = date;
    return ended;
}
