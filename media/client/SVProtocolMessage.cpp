/*
 * Turns protocol messages into length-prefixed protobuf frames and cuts a received byte stream
 * back into messages. A receiver passes what it read to append() and then calls next() until it
 * stops returning Message, since one read can complete several frames. The reader tracks consumed
 * bytes with an offset into its buffer, and a bad frame puts it in a failed state that it does not
 * leave.
 */
#include "media/client/SVProtocolMessage.h"

SVProtocolMessage SVProtocolMessage::reply(const SVProtocolMessage& request, int64_t error) {
    // The encryption type is not taken from the request: the reply starts with none and an empty
    // payload.
    SVProtocolMessage out;
    out.type = request.type;
    out.identifier = request.identifier;
    out.error = error;
    return out;
}

std::string SVProtocolMessage::serialize() const {
    sonivo::protocol::ProtocolMessage envelope;
    envelope.set_type(type);
    envelope.set_identifier(identifier);
    envelope.set_encryption_type(encryptionType);
    envelope.set_error_code(error);
    envelope.set_payload(payload);
    return envelope.SerializeAsString();
}

std::optional<SVProtocolMessage> SVProtocolMessage::parse(const uint8_t* bytes, size_t size) {
    // This bound also keeps the size within the int that ParseFromArray() takes.
    if (size > kSVProtocolMaxFrameSize) return std::nullopt;
    sonivo::protocol::ProtocolMessage envelope;
    if (!envelope.ParseFromArray(bytes, static_cast<int>(size))) return std::nullopt;
    SVProtocolMessage out;
    out.type = envelope.type();
    out.identifier = envelope.identifier();
    out.encryptionType = envelope.encryption_type();
    out.error = envelope.error_code();
    out.payload = envelope.payload();
    return out;
}

std::string SVProtocolMessage::description() const {
    return "<SVProtocolMessage type=" + std::to_string(type) + " identifier=" + identifier +
           " encryptionType=" + std::to_string(encryptionType) + " error=" + std::to_string(error) +
           " payload=" + std::to_string(payload.size()) + " bytes>";
}

std::string SVProtocolFrameEncode(const SVProtocolMessage& message) {
    std::string body = message.serialize();
    if (body.size() > kSVProtocolMaxFrameSize) return {};
    std::string frame(kSVProtocolFrameHeaderSize, '\0');
    // The highest byte goes first: a body of 300 bytes (0x012C) gets the header 00 00 01 2C.
    for (size_t i = 0; i < 4; ++i) frame[i] = static_cast<char>(body.size() >> (8 * (3 - i)));
    return frame + body;
}

void SVProtocolFrameReader::append(const uint8_t* bytes, size_t size) {
    if (failed_ || size == 0) return;
    // Drop what was consumed before growing, so the buffer holds at most one partial frame
    // and what the last read added.
    if (offset_ > 0 && offset_ >= buffer_.size() / 2) {
        // Waiting until at least half the buffer is consumed means that erase() moves no more
        // bytes than it drops, give or take one.
        buffer_.erase(0, offset_);
        offset_ = 0;
    }
    buffer_.append(reinterpret_cast<const char*>(bytes), size);
}

SVProtocolFrameReader::Result SVProtocolFrameReader::next(SVProtocolMessage& out, std::string& error) {
    if (failed_) {
        error = "the stream already failed";
        return Result::Error;
    }
    size_t available = buffer_.size() - offset_;
    if (available < kSVProtocolFrameHeaderSize) return Result::NeedMore;
    const auto* p = reinterpret_cast<const uint8_t*>(buffer_.data() + offset_);
    size_t length = static_cast<size_t>(p[0]) << 24 | static_cast<size_t>(p[1]) << 16 |
                    static_cast<size_t>(p[2]) << 8 | p[3];
    // Checked before waiting for the body, so an oversized length fails at once instead of letting
    // the buffer grow towards it.
    if (length > kSVProtocolMaxFrameSize) {
        failed_ = true;
        error = "frame of " + std::to_string(length) + " bytes is over the maximum of " +
                std::to_string(kSVProtocolMaxFrameSize);
        return Result::Error;
    }
    // The subtraction cannot wrap, since a whole header is known to be there. Nothing is consumed
    // yet, so the next call reads the same header again.
    if (available - kSVProtocolFrameHeaderSize < length) return Result::NeedMore;
    auto message = SVProtocolMessage::parse(p + kSVProtocolFrameHeaderSize, length);
    if (!message) {
        failed_ = true;
        error = "frame of " + std::to_string(length) + " bytes holds no protocol message";
        return Result::Error;
    }
    offset_ += kSVProtocolFrameHeaderSize + length;
    if (offset_ == buffer_.size()) {
        buffer_.clear();
        offset_ = 0;
    }
    out = std::move(*message);
    return Result::Message;
}
