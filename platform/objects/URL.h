#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A URL kept as its absolute text. File URLs ("file:///a/b") are what the system mostly
// uses, so they get the path helpers; other schemes are carried as text.
class URL {
  public:
    URL() = default;

    // Any absolute URL text ("scheme:..."); nothing when it has no scheme.
    static std::optional<URL> parse(std::string_view text);
    // A file URL for an absolute path (a relative one is taken from the current directory).
    // Directory URLs end in "/".
    static URL fileURL(std::string_view path, bool isDirectory = false);

    const std::string& string() const { return text_; }
    std::string scheme() const;
    bool isFileURL() const;
    // The decoded file-system path of a file URL, without a trailing "/" (except for "/");
    // empty for other schemes.
    std::string path() const;
    bool hasDirectoryPath() const;

    URL appendingPathComponent(std::string_view component, bool isDirectory = false) const;
    URL deletingLastPathComponent() const;
    std::string lastPathComponent() const;
    std::string pathExtension() const;

    bool empty() const { return text_.empty(); }
    friend bool operator==(const URL&, const URL&) = default;
    friend auto operator<=>(const URL&, const URL&) = default;

  private:
    explicit URL(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

}  // namespace platform
