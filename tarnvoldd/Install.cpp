#include "Commands.hpp"
#include "Credential.hpp"
#include "CredentialStore.hpp"
#include "Directories.hpp"
#include "Integrity.hpp"
#include "LaunchdGuard.hpp"
#include "Log.hpp"
#include "PasswordGenerator.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

namespace tarnvold::Commands {
namespace {

// One line of standard input without its line ending; nothing at the end of input.
std::optional<std::string> readLine() {
    std::string line;
    if (!std::getline(std::cin, line)) {
        return std::nullopt;
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

void printBanner(const std::string& password) {
    const std::string banner =
        "\n"
        "  GUARDIAN PASSWORD (shown once, never stored in plaintext):\n"
        "\n"
        "      " +
        password +
        "\n"
        "\n"
        "  Give it to someone you trust. If you keep it, this tool is decoration.\n"
        "\n";
    std::fwrite(banner.data(), 1, banner.size(), stdout);
}

} // namespace

int install(const Arguments& arguments) {
    ensureDirectories();
    std::optional<std::string> password;
    if (std::find(arguments.begin(), arguments.end(), "--stdin-password") != arguments.end()) {
        password = readLine();
        if (password && password->empty()) {
            password.reset();
        }
    }
    const bool generated = !password;
    Credential credential;
    try {
        if (generated) {
            password = PasswordGenerator::generate(5, 5);
        }
        credential = Credential::make(*password);
    } catch (const CredentialError& error) {
        // Nothing has been written: the previous credential, if any, stays valid.
        std::fprintf(stderr, "tarnvoldd: cannot create the guardian credential (%s)\n",
                     error.what());
        return 1;
    }
    CredentialStore::save(credential);
    // Installing again must not undo the owner's own additions: the shipped lists just copied
    // in are merged with what was sealed, and nothing is sealed that has lost entries.
    for (const std::string& finding : Integrity::sealGrowing()) {
        Log::info("install: " + finding);
    }
    // Written only: loading the jobs is the install script's business.
    LaunchdGuard::writeDaemonPlist();
    LaunchdGuard::writeWatchdogPlist();
    if (generated) {
        printBanner(*password);
    }
    return 0;
}

} // namespace tarnvold::Commands
