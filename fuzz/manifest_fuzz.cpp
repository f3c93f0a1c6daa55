// The updater's release manifest and semantic versions: the body as the update host could serve
// it; a valid manifest's version is compared with the running one and with itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/manifest.hpp"
#include "update/semver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velutone::update;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static const Semver running = *parse_semver("1.0.0");
    if (auto manifest = parse_manifest(text)) {
        (void)compare(manifest->version, running);
        if (compare(manifest->version, manifest->version) != std::strong_ordering::equal) {
            __builtin_trap();
        }
    }
    // The text as two versions split at the first line feed, ordered both ways.
    const std::size_t cut = text.find('\n');
    auto a = parse_semver(text.substr(0, cut));
    auto b = parse_semver(cut == std::string_view::npos ? text : text.substr(cut + 1));
    if (a && b && (compare(*a, *b) < 0) != (compare(*b, *a) > 0)) {
        __builtin_trap();  // the order must be antisymmetric
    }
    return 0;
}
