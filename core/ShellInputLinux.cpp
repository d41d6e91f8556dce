#include "Files.hpp"
#include "ShellInput.hpp"

#include <sys/mman.h>
#include <unistd.h>

namespace tarnvold::Shell {

// A memory-backed file: the whole input is in place before the program starts, and a program
// that never reads it holds up nobody.
int inputDescriptor(const std::string& input) {
    const int fd = ::memfd_create("input", MFD_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    if (!Files::writeAll(fd, input) || ::lseek(fd, 0, SEEK_SET) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace tarnvold::Shell
