#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A 16-byte universally unique identifier. Its text form is 8-4-4-4-12 hexadecimal digits,
// written in upper case; parsing accepts either case.
class UUID {
  public:
    using Bytes = std::array<uint8_t, 16>;

    UUID() = default;  // all zero
    explicit UUID(const Bytes& bytes) : bytes_(bytes) {}

    // A random (version 4) identifier.
    static UUID random();
    // Parses "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"; nothing else is accepted.
    static std::optional<UUID> parse(std::string_view text);
    // From exactly 16 raw bytes.
    static std::optional<UUID> fromBytes(const uint8_t* data, size_t size);

    const Bytes& bytes() const { return bytes_; }
    std::string string() const;
    bool isNull() const;

    friend bool operator==(const UUID&, const UUID&) = default;
    friend auto operator<=>(const UUID&, const UUID&) = default;

  private:
    Bytes bytes_{};
};

}  // namespace platform
