#include "PfConfiguration.hpp"

#include <cerrno>
#include <cstring>

namespace pfctl {
namespace {

std::string syntaxError(const std::string& file, const ParseError& error) {
    return file + ":" + std::to_string(error.line) + ": " + error.reason +
           "\npfctl: Syntax error in config file: pf rules not loaded\n";
}

} // namespace

std::variant<PfState, LoadFailure> loadConfiguration(PfState base, const std::string& file,
                                                     std::string_view text,
                                                     const FileReader& read) {
    auto main = parseMain(text);
    if (const auto* error = std::get_if<ParseError>(&main)) {
        return LoadFailure{syntaxError(file, *error)};
    }
    base.main = std::get<MainConfig>(std::move(main));
    for (const auto& [anchor, path] : base.main.loads) {
        errno = 0;
        const auto anchorText = read(path);
        if (!anchorText) {
            return LoadFailure{"pfctl: cannot open " + path + ": " + std::strerror(errno) +
                               "\npfctl: pf rules not loaded\n"};
        }
        auto rules = parseRuleset(*anchorText);
        if (const auto* error = std::get_if<ParseError>(&rules)) {
            return LoadFailure{syntaxError(path, *error)};
        }
        base.anchors[anchor] = std::get<Ruleset>(std::move(rules));
    }
    return base;
}

} // namespace pfctl
