/*
 * Reads one line from the controlling terminal with echo off, restoring the terminal's settings
 * before returning.
 */
#include "commands/PasswordPrompt.hpp"

#include <fcntl.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace tarnvold::PasswordPrompt {

std::optional<std::string> read(const char* prompt) {
    // Opening /dev/tty rather than standard input means piped input is never read as the password.
    const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (tty < 0) {
        return std::nullopt;
    }
    termios saved{};
    const bool haveTerminal = ::tcgetattr(tty, &saved) == 0;
    if (haveTerminal) {
        termios silent = saved;
        silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // ECHONL still echoes the line feed, so output after the prompt starts on a new line.
        silent.c_lflag |= ECHONL;
        ::tcsetattr(tty, TCSAFLUSH, &silent);
    }
    [[maybe_unused]] ssize_t ignored = ::write(tty, prompt, std::char_traits<char>::length(prompt));
    std::string line;
    bool complete = false;
    char c = 0;
    // One byte at a time, so nothing after the line feed is consumed; end of input or an error
    // also stops.
    while (::read(tty, &c, 1) == 1) {
        if (c == '\n') {
            complete = true;
            break;
        }
        line.push_back(c);
    }
    if (haveTerminal) {
        ::tcsetattr(tty, TCSAFLUSH, &saved);
    }
    ::close(tty);
    // Text cut off without a line feed is still returned. An empty line with its line feed gives
    // an empty string, not nothing.
    if (!complete && line.empty()) {
        return std::nullopt;
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

} // namespace tarnvold::PasswordPrompt
