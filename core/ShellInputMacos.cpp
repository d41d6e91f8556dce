#include "Files.hpp"
#include "ShellInput.hpp"

#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace tarnvold::Shell {

// macOS has no memory-backed files: a pipe, written by a thread of its own so that an input
// larger than the pipe's buffer neither blocks the caller before the program starts nor is cut.
// A program that ends without reading it all ends the thread's write with EPIPE, not a signal.
int inputDescriptor(const std::string& input) {
    int ends[2];
    if (::pipe(ends) != 0) {
        return -1;
    }
    if (::fcntl(ends[0], F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(ends[1], F_SETFD, FD_CLOEXEC) != 0 ||
        ::fcntl(ends[1], F_SETNOSIGPIPE, 1) != 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        return -1;
    }
    std::thread([writeEnd = ends[1], input] {
        Files::writeAll(writeEnd, input);
        ::close(writeEnd);
    }).detach();
    return ends[0];
}

} // namespace tarnvold::Shell
