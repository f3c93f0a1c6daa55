/*
 * Parses minisign public keys and signature files into fixed-size arrays and verifies packages
 * with libsodium. lines_of splits the text, and decode_base64 decodes its Base64 lines to an exact
 * length. In each decoded line, the first two bytes name the algorithm, the next eight are the key
 * id, and the rest is the key or signature. verify checks the key ids, then the signature over the
 * package or its hash, then the global signature over the signature and the trusted comment.
 */
#include "update/minisign.hpp"

#include <fmt/format.h>
#include <sodium.h>
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace velutone::update {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// Bound on the key text and on a signature file, checked before any decoding.
constexpr std::size_t kMaxTextLength = 16 * 1024;

void ensure_sodium() {
    // sodium_init is thread-safe and idempotent; it fails only when no entropy source exists,
    // which verification does not need.
    static const int once = sodium_init();
    (void)once;
}

// Strict Base64 (standard alphabet, padded) of exactly `size` bytes.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text, std::size_t size) {
    std::vector<std::uint8_t> out(size + 1);
    std::size_t len = 0;
    const char* end = nullptr;
    // No characters are ignored, and end must reach the end of the text, so whitespace or trailing
    // text fails; len must then equal size exactly.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size() || len != size) {
        return std::nullopt;
    }
    out.resize(size);
    return out;
}

// Splits at '\n'; a '\r' before it and one final line end are dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
    // Only one final line end is dropped: "a\r\nb\n" gives "a" and "b", while "a\n\n" gives "a"
    // and an empty line.
    if (text.ends_with('\n')) {
        text.remove_suffix(1);
    }
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        const auto nl = text.find('\n', start);
        // Passing npos as the count takes the rest of the text for the last line.
        auto line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (nl == std::string_view::npos) {
            return lines;
        }
        start = nl + 1;
    }
}

// Reads exactly N bytes from src; callers pass offsets into vectors decoded to the matching
// length.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& dst, const std::uint8_t* src) {
    std::memcpy(dst.data(), src, N);
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_key_file) {
    auto fail = [](std::string_view why) {
        return std::unexpected(
            fmt::format("the configured update public key is not valid: {}", why));
    };
    if (base64_key_file.empty()) {
        return fail("no key is configured");
    }
    if (base64_key_file.size() > kMaxTextLength) {
        return fail("too long");
    }
    // Base64 decodes to fewer bytes than its text, so a buffer of the text's length is large
    // enough.
    std::vector<char> file(base64_key_file.size());
    std::size_t file_len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(),
                          base64_key_file.data(), base64_key_file.size(), nullptr, &file_len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != base64_key_file.data() + base64_key_file.size()) {
        return fail("not Base64");
    }
    const auto lines = lines_of(std::string_view(file.data(), file_len));
    if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
        return fail("not a two-line key file");
    }
    // Key line layout: 2 algorithm bytes, 8 key id bytes, then 32 Ed25519 public key bytes.
    const auto raw = decode_base64(lines[1], 2 + 8 + 32);
    if (!raw) {
        return fail("the key line is not 42 bytes of Base64");
    }
    if ((*raw)[0] != 'E' || (*raw)[1] != 'd') {
        return fail("not an Ed25519 key");
    }
    PublicKey key;
    copy_into(key.key_id, raw->data() + 2);
    copy_into(key.key, raw->data() + 10);
    return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view text) {
    auto fail = [](std::string_view why) {
        return std::unexpected(fmt::format("the package signature is malformed: {}", why));
    };
    if (text.size() > kMaxTextLength) {
        return fail("too long");
    }
    const auto lines = lines_of(text);
    if (lines.size() != 4) {
        return fail("it does not have four lines");
    }
    if (!lines[0].starts_with(kUntrusted)) {
        return fail("the first line is not an untrusted comment");
    }
    if (!lines[2].starts_with(kTrusted)) {
        return fail("the third line is not a trusted comment");
    }
    // Signature line layout: 2 algorithm bytes, 8 key id bytes, then 64 signature bytes.
    const auto raw = decode_base64(lines[1], 2 + 8 + 64);
    if (!raw) {
        return fail("the signature line is not 74 bytes of Base64");
    }
    const auto global = decode_base64(lines[3], 64);
    if (!global) {
        return fail("the global signature line is not 64 bytes of Base64");
    }
    Signature sig;
    // "Ed" signs the package bytes and "ED" signs their hash; both are checked against the same
    // public key.
    if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
        sig.form = SignatureForm::legacy;
    } else if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
        sig.form = SignatureForm::prehashed;
    } else {
        return fail("unknown signature algorithm");
    }
    copy_into(sig.key_id, raw->data() + 2);
    copy_into(sig.signature, raw->data() + 10);
    // Stored without its prefix; verify appends exactly this text to the signature bytes.
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    copy_into(sig.global_signature, global->data());
    return sig;
}

std::expected<void, std::string> verify(std::span<const std::uint8_t> package, const PublicKey& key,
                                        const Signature& signature) {
    // libsodium must be initialised before its crypto functions are called.
    ensure_sodium();
    // The key ids are compared first, so a package signed with another key reports both ids rather
    // than a bare verification failure.
    if (signature.key_id != key.key_id) {
        return std::unexpected(
            fmt::format("the package signature was made with another key (key id {}, expected {})",
                        format_key_id(signature.key_id), format_key_id(key.key_id)));
    }
    // crypto_generichash_BYTES_MAX is 64, so the prehashed form hashes with unkeyed 64-byte
    // BLAKE2b.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    std::span<const std::uint8_t> message = package;
    if (signature.form == SignatureForm::prehashed) {
        crypto_generichash(hash.data(), hash.size(), package.data(), package.size(), nullptr, 0);
        message = hash;
    }
    if (crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(),
                                    key.key.data()) != 0) {
        return std::unexpected("the package signature does not verify");
    }
    // The global message is the 64 signature bytes followed by the trusted comment text.
    std::vector<std::uint8_t> global_message(signature.signature.begin(),
                                             signature.signature.end());
    global_message.insert(global_message.end(), signature.trusted_comment.begin(),
                          signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), global_message.data(),
                                    global_message.size(), key.key.data()) != 0) {
        return std::unexpected("the trusted comment of the package signature does not verify");
    }
    return {};
}

std::string format_key_id(const KeyId& id) {
    std::uint64_t value = 0;
    // Runs from the last byte down, so byte 0 ends up least significant: bytes 01 02 00 00 00 00
    // 00 00 give 0x0201, printed "201".
    for (std::size_t i = id.size(); i-- > 0;) {
        value = (value << 8) | id[i];
    }
    return fmt::format("{:X}", value);
}

}  // namespace velutone::update
