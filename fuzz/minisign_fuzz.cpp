// The updater's minisign readers: a public key (Base64 of the key file) and a signature file as
// the configuration and the update host could give them, and a check of a fixed package against
// both. The input is the key text, a line feed, then the signature text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velutone::update;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = text.find('\n');
    const std::string_view key_text = text.substr(0, cut);
    const std::string_view signature_text =
        cut == std::string_view::npos ? text : text.substr(cut + 1);
    auto key = parse_public_key(key_text);
    auto signature = parse_signature(signature_text);
    if (key) {
        (void)format_key_id(key->key_id);
    }
    if (key && signature) {
        static constexpr std::uint8_t kPackage[] = {'p', 'a', 'c', 'k', 'a', 'g', 'e'};
        (void)verify(kPackage, *key, *signature);
    }
    return 0;
}
