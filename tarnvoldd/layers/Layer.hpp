#pragma once

#include "Blocklist.hpp"
#include "Config.hpp"
#include "Messages.hpp"
#include "support/Findings.hpp"

#include <string>
#include <vector>

namespace tarnvold {

// What one step of a layer found and did, for the enforcer to log.
struct LayerReport {
    Findings tampering; // tamper lines: what someone else changed, and what was done about it
    Findings notices;   // information lines: worth saying, no tampering
    Findings errors;    // error lines: what could not be done
    // Whether the step wrote or made much (a large file, a map of every listed name): memory
    // worth giving back afterwards.
    bool wroteMuch = false;
};

// One armed tick as a layer sees it.
struct LayerTick {
    // The lists as last verified against the seal; the same object that prepare was given.
    const Blocklist& lists;
    // The settings as last verified against the seal.
    const Config& settings;
    // The first ticks after a start, when what a layer finds of its own files is the
    // installation's own first write rather than tampering.
    bool starting = false;
};

// One layer of the block (the names, the packet filter, the connection names, the browsers'
// policies, the processes). The enforcer holds a list of them and drives each through this
// interface, on its queue only: it never needs to know what a layer is made of. Each layer is
// made for one installation and keeps what it needs from one tick to the next itself.
class Layer {
public:
    virtual ~Layer() = default;

    // Makes what the layer needs from lists whose bytes changed (an index, a map, a rendered
    // block): called before the first apply and again only after a change, never for a steady
    // tick. lists stays valid until the next prepare.
    virtual void prepare(const Blocklist& lists);
    // Puts the layer in place as the lists and settings say, reading back what is in force: an
    // armed tick.
    virtual LayerReport apply(const LayerTick& tick) = 0;
    // Takes the block away for an unlock window. What a window leaves in place (the browsers'
    // policies) stays.
    virtual LayerReport lift();
    // Takes everything of the layer away: the uninstall.
    virtual LayerReport remove();
    // Reads from where the layer acts (files, the kernel) whether it is in force, changing
    // nothing: at the start, before the first tick.
    virtual void check();
    // Writes whether the layer is in force, as its last step found it, into a status.
    virtual void show(Status& status) const;
};

} // namespace tarnvold
