#pragma once

#include <string>

// The client library's user-visible texts by key, with "%@" in a format replaced by one
// argument. An unknown key is its own text.
std::string SVLocalizedString(const std::string& key);
std::string SVLocalizedStringWithFormat(const std::string& key, const std::string& argument);
