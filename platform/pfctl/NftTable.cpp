#include "NftTable.hpp"

#include "NftMirror.hpp"

#include <memory>
#include <nftables/libnftables.h>

namespace pfctl::NftTable {

std::string listing() {
    const std::unique_ptr<nft_ctx, decltype(&nft_ctx_free)> context(nft_ctx_new(NFT_CTX_DEFAULT),
                                                                    &nft_ctx_free);
    if (!context || nft_ctx_buffer_output(context.get()) != 0 ||
        nft_ctx_buffer_error(context.get()) != 0) {
        return "";
    }
    const std::string command = std::string("list table ") + mirrorTable;
    if (nft_run_cmd_from_buffer(context.get(), command.c_str()) != 0) {
        return "";
    }
    const char* output = nft_ctx_get_output_buffer(context.get());
    return output != nullptr ? output : "";
}

} // namespace pfctl::NftTable
