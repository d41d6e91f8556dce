#include "NftTable.hpp"

#include "NftMirror.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <nftables/libnftables.h>
#include <sched.h>
#include <thread>

namespace pfctl::NftTable {
namespace {

using Context = std::unique_ptr<nft_ctx, decltype(&nft_ctx_free)>;

Context makeContext() {
    Context context(nft_ctx_new(NFT_CTX_DEFAULT), &nft_ctx_free);
    if (context &&
        (nft_ctx_buffer_output(context.get()) != 0 || nft_ctx_buffer_error(context.get()) != 0)) {
        context.reset();
    }
    return context;
}

std::string listWith(nft_ctx* context, const std::string& table) {
    const std::string command = "list table " + table;
    if (nft_run_cmd_from_buffer(context, command.c_str()) != 0) {
        return "";
    }
    const char* output = nft_ctx_get_output_buffer(context);
    return output != nullptr ? output : "";
}

} // namespace

std::string listing(const std::string& table) {
    const Context context = makeContext();
    return context ? listWith(context.get(), table) : "";
}

std::vector<std::string> tables() {
    std::vector<std::string> names;
    const Context context = makeContext();
    if (!context || nft_run_cmd_from_buffer(context.get(), "list tables") != 0) {
        return names;
    }
    const char* output = nft_ctx_get_output_buffer(context.get());
    const std::string text = output != nullptr ? output : "";
    // One line each: "table FAMILY NAME".
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.starts_with("table ")) {
            names.push_back(line.substr(6));
        }
    }
    return names;
}

std::optional<std::string> load(const std::string& script) {
    const Context context = makeContext();
    if (!context) {
        return std::string("cannot start libnftables");
    }
    if (nft_run_cmd_from_buffer(context.get(), script.c_str()) != 0) {
        const char* text = nft_ctx_get_error_buffer(context.get());
        return std::string("nftables refused the rules: ") + (text != nullptr ? text : "");
    }
    return std::nullopt;
}

std::optional<std::string> listingOf(const std::string& script, std::string& error,
                                     const std::string& table) {
    std::optional<std::string> result;
    // A network namespace belongs to the thread that makes it: a thread of its own keeps the
    // caller's threads in the machine's namespace, and the namespace goes when the thread ends.
    std::thread worker([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            error = std::string("cannot make a network namespace: ") + std::strerror(errno);
            return;
        }
        const Context context = makeContext();
        if (!context) {
            error = "cannot start libnftables";
            return;
        }
        if (nft_run_cmd_from_buffer(context.get(), script.c_str()) != 0) {
            const char* text = nft_ctx_get_error_buffer(context.get());
            error = std::string("nftables refused the rules: ") + (text != nullptr ? text : "");
            return;
        }
        result = listWith(context.get(), table);
    });
    worker.join();
    return result;
}

} // namespace pfctl::NftTable
