#pragma once

#include "layers/processes/ListedPrograms.hpp"
#include "support/Findings.hpp"

#include <string>
#include <sys/types.h>
#include <vector>

namespace tarnvold {

// The fourth layer: VPN clients, proxies and anonymising programs are killed on sight. A
// process is killed with SIGKILL when its executable path contains a pattern, compared without
// regard to letter case; a program that the dynamic loader runs ("ld.so /usr/sbin/openvpn") is
// judged by the program, a script by the script that its interpreter runs (the argument that
// names a file whose "#!" line names the running interpreter). The daemon itself and process 1 are
// never touched, nor on macOS anything under "/System/" or "/usr/libexec/", which the system
// protects there (on Linux root can put anything in those directories). Called from the enforcer's
// queue only.
namespace ProcessSweeper {

// A finding for each process killed, "terminated <path>" with its executable path (for a program
// the loader runs, the program's; for a script, the script's), in the order examined. With
// programs, a process whose executable holds the bytes of a listed program found on this
// machine is killed too, whatever its name: "terminated <path> (the same program as <listed>)".
Findings sweep(const std::vector<std::string>& patterns, ListedPrograms* programs = nullptr);

// Every running process id above 0.
std::vector<pid_t> runningPIDs();

// Whether a process with this executable path is to be killed for these lower-cased patterns.
bool matches(const std::string& path, const std::vector<std::string>& lowerCasePatterns);

} // namespace ProcessSweeper
} // namespace tarnvold
