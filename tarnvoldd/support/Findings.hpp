#pragma once

#include <string>
#include <vector>

namespace tarnvold {

// What a layer found that it did not cause itself, each a whole tamper line ("/etc/pf.conf: the
// anchor reference was missing or altered; restored"). The layers return them; the one who runs
// the layer reports them.
using Findings = std::vector<std::string>;

} // namespace tarnvold
