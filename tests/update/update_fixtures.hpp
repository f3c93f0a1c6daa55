// Test helpers for the updater: files, checksums, minisign keys and signatures made with the real
// minisign tool.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/process.hpp"

namespace velutone::test {

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

inline std::string sha256_hex(const std::string& data) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(data.data()),
                       data.size());
    std::string hex(digest.size() * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
    hex.pop_back();
    return hex;
}

inline std::string base64(const std::string& data) {
    std::string out(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()),
                      data.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();  // the terminating NUL
    return out;
}

inline void run_ok(const std::string& command) {
    const auto result = run_command(command);
    ASSERT_EQ(result.exit_code, 0) << command << "\n" << result.output;
}

// A minisign key pair without a password, in `dir` under `name`.pub / `name`.key.
struct MinisignKey {
    std::filesystem::path public_file;
    std::filesystem::path secret_file;

    // The public key as the build configuration holds it: Base64 of the whole key file.
    std::string config_text() const { return base64(read_file(public_file)); }
};

inline MinisignKey make_minisign_key(const std::filesystem::path& dir, const std::string& name) {
    MinisignKey key{dir / (name + ".pub"), dir / (name + ".key")};
    run_ok("minisign -G -f -W -p '" + key.public_file.string() + "' -s '" +
           key.secret_file.string() + "'");
    return key;
}

enum class SignForm { legacy, prehashed };

// Signs `file` with the minisign tool and answers the text of the signature file.
inline std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& file,
                                 SignForm form, const std::string& trusted_comment = "release") {
    const auto sig = file.string() + ".minisig";
    run_ok(std::string("minisign -S ") + (form == SignForm::legacy ? "-l " : "") + "-s '" +
           key.secret_file.string() + "' -m '" + file.string() + "' -x '" + sig + "' -t '" +
           trusted_comment + "'");
    return read_file(sig);
}

}  // namespace velutone::test
