#pragma once

#include <optional>
#include <string>

// The guardian's password, typed at the controlling terminal.
namespace tarnvold::PasswordPrompt {

// Asks on the controlling terminal with echo off. Nothing when there is no terminal or no line.
std::optional<std::string> read(const char* prompt);

} // namespace tarnvold::PasswordPrompt
