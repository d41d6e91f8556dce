#pragma once

namespace tarnvold::Installer {

// Whether the daemon is installed: its executable and its job file both exist.
bool isInstalled();

} // namespace tarnvold::Installer
