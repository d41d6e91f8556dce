// What any program, of any user, sends as the first bytes of a connection, read by the kernel
// program that judges the name it asks for (its parser, compiled as plain C). The answer is one
// of the four; and a start that is refused as a whole is never let go at any point on the way
// to it, however the sender splits it: a part that the program lets go is forgotten, and what
// follows it passes unread.

#include "ConnectionName.h"
#include "Fuzz.hpp"
#include "ServerNameHarness.h"
#include "layers/connectionname/ConnectionNameMap.hpp"

#include <algorithm>
#include <vector>

using namespace tarnvold;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<std::uint64_t> entries =
        ConnectionNameMap::build({"polymarket.com", "bet365.co.uk", "casino"});
    const auto read = [&](std::size_t length) {
        return tarnvold_test_read_start(data, length, entries.data(), entries.size());
    };
    const int whole = read(size);
    fuzz::require(whole == TARNVOLD_READ_MORE || whole == TARNVOLD_READ_PASS ||
                      whole == TARNVOLD_READ_REFUSE || whole == TARNVOLD_READ_BOUND,
                  "one of the four readings");
    if (whole != TARNVOLD_READ_REFUSE && whole != TARNVOLD_READ_BOUND) {
        return 0;
    }
    // Every start of it short of the whole: at most 512 of them, the last ones all.
    const std::size_t step = std::max<std::size_t>(1, size / 512);
    for (std::size_t length = 1; length < size; length += length + 64 >= size ? 1 : step) {
        fuzz::require(read(length) != TARNVOLD_READ_PASS,
                      "a start refused as a whole is let go part of the way");
    }
    return 0;
}
