#include "Credential.hpp"
#include "PasswordGenerator.hpp"
#include "Paths.hpp"
#include "commands/Commands.hpp"
#include "daemon/CredentialStore.hpp"
#include "jobs/LaunchdGuard.hpp"
#include "seal/Integrity.hpp"
#include "support/Directories.hpp"
#include "support/Log.hpp"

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

// Everything but the credential: the lists merged and sealed, the job files written.
void installTheRest(const Installation& installation) {
    // Installing again must not undo the owner's own additions: the shipped lists just copied
    // in are merged with what was sealed, and nothing is sealed that has lost entries.
    for (const std::string& finding : Integrity::sealGrowing(Integrity::Layout::of(installation))) {
        Log::info("install: " + finding);
    }
    // Written only: loading the jobs is the install script's business.
    LaunchdGuard::writeDaemonPlist(installation);
    LaunchdGuard::writeWatchdogPlist(installation);
}

} // namespace

int install(const Arguments& arguments) {
    const Installation installation = Installation::system();
    ensureDirectories(installation);
    // The guardian's password is replaced by nobody, root included: whoever installs again keeps
    // it, valid or damaged. Removing the installation is the one way to a new password.
    if (CredentialStore::present(installation)) {
        installTheRest(installation);
        std::fputs("tarnvoldd: a guardian credential already exists and was kept; the guardian's "
                   "password stays in force\n",
                   stderr);
        return installKeptCredential;
    }
    std::optional<std::string> password;
    if (std::find(arguments.begin(), arguments.end(), "--stdin-password") != arguments.end()) {
        password = readLine();
        if (!password || password->empty()) {
            // A password that nobody would ever see must not be made up in its place.
            std::fputs("tarnvoldd: --stdin-password read no password from standard input\n",
                       stderr);
            return 1;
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
    if (!CredentialStore::save(installation, credential)) {
        std::fprintf(stderr, "tarnvoldd: cannot save the guardian credential to %s\n",
                     installation.path(Paths::credentialFile).c_str());
        return 1;
    }
    installTheRest(installation);
    if (generated) {
        printBanner(*password);
    }
    return 0;
}

} // namespace tarnvold::Commands
