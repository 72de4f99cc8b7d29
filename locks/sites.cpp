/*
 * Wraps a Symbolizer in a callable; the lambda's shared pointer keeps it alive, and copies share
 * that one instance.
 */
#include "sites.hpp"

#include <memory>

#include "elf_symbols.hpp"

namespace forkprobe {

std::function<std::string(const std::string& object, std::uint64_t offset)> function_names() {
    auto symbols = std::make_shared<Symbolizer>();
    return [symbols](const std::string& object, std::uint64_t offset) {
        return symbols->function_at(object, offset).text();
    };
}

} // namespace forkprobe
