// Verification of minisign signatures (Ed25519) over an update package.
//
// The public key comes from the build configuration as Base64 of the whole two-line key file
// ("untrusted comment: ..." and the key line; usually 152 characters). A signature is the text of a
// signature file: an untrusted comment line, the signature line, a trusted comment line and the
// global signature line. Both signature forms are accepted: the legacy one ("Ed", over the package
// bytes) and the prehashed one ("ED", over the BLAKE2b-512 hash of the package). The global
// signature over the signature and the trusted comment is always checked, and the signature's key
// id must equal the public key's.
//
// Pure functions, callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace velutone::update {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

enum class SignatureForm { legacy, prehashed };

struct Signature {
    SignatureForm form = SignatureForm::prehashed;
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// Error: "the configured update public key is not valid: REASON".
std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_key_file);

// Error: "the package signature is malformed: REASON".
std::expected<Signature, std::string> parse_signature(std::string_view text);

// Errors: "the package signature was made with another key (key id X, expected Y)",
// "the package signature does not verify", "the trusted comment of the package signature does
// not verify".
std::expected<void, std::string> verify(std::span<const std::uint8_t> package, const PublicKey& key,
                                        const Signature& signature);

// The key id as minisign prints it: the little-endian 64-bit value in upper-case hex digits,
// without leading zeros.
std::string format_key_id(const KeyId& id);

}  // namespace velutone::update
