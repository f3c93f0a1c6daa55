/*
 * Tests the update signature checks: parse_public_key reads the configured key, which is Base64 of
 * a two-line key file, parse_signature reads a four-line signature text in legacy or prehashed
 * form, and verify checks package bytes against both. The fixture makes two keys and signs a test
 * package through minisign_sign, so real signatures are checked next to tampered, relabelled and
 * malformed ones, each with its exact error text.
 */
#include "update/minisign.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "update/update_fixtures.hpp"

namespace velutone::update {
namespace {

using test::base64;
using test::minisign_sign;
using test::SignForm;

std::span<const std::uint8_t> bytes(const std::string& s) {
    // The span views s's storage and is valid only while s lives.
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Replaces line `index` (0-based) of a signature text.
std::string with_line(const std::string& text, std::size_t index, const std::string& line) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Only newline-terminated lines are collected; text after the last '\n' is dropped, and the
    // result always ends with '\n'.
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(text.substr(start, nl - start));
    }
    // at() throws for an index past the last line, so a case cannot silently edit nothing.
    lines.at(index) = line;
    std::string out;
    for (const auto& l : lines) {
        out += l + "\n";
    }
    return out;
}

class Minisign : public ::testing::Test {
  protected:
    void SetUp() override {
        key_ = test::make_minisign_key(dir_.path(), "release");
        other_ = test::make_minisign_key(dir_.path(), "other");
        // The literal is split so the hex escape ends after 7f; written as one literal, "\x7fELF"
        // would take the E into the escape.
        package_ = std::string(
                       "\x7f"
                       "ELF",
                       4) +
                   std::string(100000, '\x01') + "payload";
        test::write_file(file(), package_);
    }
    std::filesystem::path file() const { return dir_ / "package"; }
    PublicKey key() const {
        // EXPECT rather than ASSERT, since gtest's fatal assertions work only in functions
        // returning void.
        auto k = parse_public_key(key_.config_text());
        EXPECT_TRUE(k.has_value()) << k.error();
        return *k;
    }
    std::expected<void, std::string> check(const std::string& data, const std::string& sig_text) {
        // Parse errors come back in the same result type as verify's, so one result covers both
        // kinds of failure.
        auto sig = parse_signature(sig_text);
        if (!sig) {
            return std::unexpected(sig.error());
        }
        return verify(bytes(data), key(), *sig);
    }

    test::TempDir dir_;
    test::MinisignKey key_;
    test::MinisignKey other_;
    std::string package_;
};

TEST_F(Minisign, ConfiguredKeyIsTheBase64OfTheKeyFile) {
    const std::string config = key_.config_text();
    EXPECT_EQ(config.size(), 152u);
    const PublicKey k = key();
    // The key file's comment names the key id as the tool prints it.
    const std::string file = test::read_file(key_.public_file);
    EXPECT_EQ(file.substr(0, file.find('\n')),
              "untrusted comment: minisign public key " + format_key_id(k.key_id));
}

TEST_F(Minisign, VerifiesBothSignatureForms) {
    for (SignForm form : {SignForm::legacy, SignForm::prehashed}) {
        // Both forms sign the same file with the same trusted comment; parsing must report which
        // form was used and return the comment text.
        const std::string text = minisign_sign(key_, file(), form, "timestamp:1 file:package");
        auto sig = parse_signature(text);
        ASSERT_TRUE(sig.has_value()) << sig.error();
        EXPECT_EQ(sig->form,
                  form == SignForm::legacy ? SignatureForm::legacy : SignatureForm::prehashed);
        EXPECT_EQ(sig->trusted_comment, "timestamp:1 file:package");
        auto ok = verify(bytes(package_), key(), *sig);
        EXPECT_TRUE(ok.has_value()) << ok.error();
    }
}

TEST_F(Minisign, RefusesTamperedPackagesInBothForms) {
    for (SignForm form : {SignForm::legacy, SignForm::prehashed}) {
        const std::string text = minisign_sign(key_, file(), form);
        for (std::size_t at : {std::size_t{0}, package_.size() / 2, package_.size() - 1}) {
            std::string tampered = package_;
            // Flipping the lowest bit of the first, middle or last byte must fail in both forms,
            // as must dropping the last byte below.
            tampered[at] ^= 0x01;
            auto r = check(tampered, text);
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), "the package signature does not verify");
        }
        auto shorter = check(package_.substr(0, package_.size() - 1), text);
        ASSERT_FALSE(shorter.has_value());
        EXPECT_EQ(shorter.error(), "the package signature does not verify");
    }
}

TEST_F(Minisign, RefusesASignatureByAnotherKey) {
    const std::string text = minisign_sign(other_, file(), SignForm::prehashed);
    auto other_key = parse_public_key(other_.config_text());
    ASSERT_TRUE(other_key.has_value());
    auto r = check(package_, text);
    ASSERT_FALSE(r.has_value());
    // The message names both key ids through format_key_id.
    EXPECT_EQ(r.error(), "the package signature was made with another key (key id " +
                             format_key_id(other_key->key_id) + ", expected " +
                             format_key_id(key().key_id) + ")");
}

TEST_F(Minisign, RefusesAForeignSignatureCarryingOurKeyId) {
    // Another key's signature relabelled with our key id must still fail the Ed25519 check.
    const std::string ours = minisign_sign(key_, file(), SignForm::prehashed);
    const std::string theirs = minisign_sign(other_, file(), SignForm::prehashed);
    auto our_sig = parse_signature(ours);
    auto their_sig = parse_signature(theirs);
    ASSERT_TRUE(our_sig && their_sig);
    their_sig->key_id = our_sig->key_id;
    auto r = verify(bytes(package_), key(), *their_sig);
    ASSERT_FALSE(r.has_value());
    // The plain verification error, not the another-key message, shows that the relabelled id
    // passed the id comparison.
    EXPECT_EQ(r.error(), "the package signature does not verify");
}

TEST_F(Minisign, RefusesAnAlteredTrustedComment) {
    const std::string text = minisign_sign(key_, file(), SignForm::prehashed, "release 2.0.0");
    auto r = check(package_, with_line(text, 2, "trusted comment: release 9.9.9"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "the trusted comment of the package signature does not verify");
}

TEST_F(Minisign, RefusesMalformedSignatures) {
    const std::string text = minisign_sign(key_, file(), SignForm::prehashed);
    // The signature line starts after the first newline; the size assertion makes sure the cases
    // below start from 100 characters.
    const std::string sig_line = text.substr(text.find('\n') + 1, 100);
    ASSERT_EQ(sig_line.size(), 100u);
    struct Case {
        std::string text;
        std::string reason;
    };
    // The find from offset 20 skips the first line, whose "untrusted comment: " also contains the
    // phrase, so that cut keeps two lines; 96 Base64 characters decode to at most 72 bytes, "!" is
    // outside the alphabet, and the "Xx" line has 74 bytes but an unknown algorithm tag.
    const Case cases[] = {
        {"", "it does not have four lines"},
        {text.substr(0, text.size() / 2), "it does not have four lines"},
        {text.substr(0, text.find("trusted comment: ", 20)), "it does not have four lines"},
        {text + "extra line\n", "it does not have four lines"},
        {with_line(text, 0, "comment: x"), "the first line is not an untrusted comment"},
        {with_line(text, 2, "trusted: x"), "the third line is not a trusted comment"},
        {with_line(text, 1, sig_line.substr(0, 96)),
         "the signature line is not 74 bytes of Base64"},
        {with_line(text, 1, sig_line.substr(0, 99) + "!"),
         "the signature line is not 74 bytes of Base64"},
        {with_line(text, 1, sig_line + "AAAA"), "the signature line is not 74 bytes of Base64"},
        {with_line(text, 3, "AAAA"), "the global signature line is not 64 bytes of Base64"},
        {with_line(text, 1, base64("Xx" + std::string(72, '\0'))), "unknown signature algorithm"},
        {std::string(20000, 'a'), "too long"},
    };
    // The 20000-character text has no newline yet is refused as too long, so the size check runs
    // before the line split.
    for (const auto& c : cases) {
        auto sig = parse_signature(c.text);
        ASSERT_FALSE(sig.has_value()) << c.text;
        EXPECT_EQ(sig.error(), "the package signature is malformed: " + c.reason) << c.text;
    }
}

TEST_F(Minisign, AcceptsCrLfLinesAndAMissingFinalLineEnd) {
    std::string text = minisign_sign(key_, file(), SignForm::legacy);
    std::string crlf;
    for (char c : text) {
        // Each '\n' becomes "\r\n", so every line, the last included, ends in CRLF.
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    EXPECT_TRUE(check(package_, crlf).has_value());
    // Dropping the final '\n' leaves the last line without a line end, which must still parse.
    text.pop_back();
    EXPECT_TRUE(check(package_, text).has_value());
}

TEST(MinisignKey, FormatsKeyIdsAsTheToolDoes) {
    // The expected texts list the eight bytes from last to first in upper-case hex; the second
    // shows that a leading zero digit is left out, giving fifteen characters.
    EXPECT_EQ(format_key_id({0x1A, 0x19, 0x30, 0xB3, 0xA0, 0x1D, 0x77, 0x72}), "72771DA0B330191A");
    EXPECT_EQ(format_key_id({0x0E, 0x54, 0xAD, 0xF1, 0x3F, 0x1A, 0xAB, 0x0C}), "CAB1A3FF1AD540E");
}

TEST(MinisignKey, RefusesMalformedKeys) {
    const std::string key_line = "RWQaGTCzoB13cv9oSZX49QWbncqG9kdRsT870RE0uNLhl4M3b+JvEgR4";
    const std::string comment = "untrusted comment: minisign public key 72771DA0B330191A\n";
    // The well-formed key file is accepted first, so each case below fails only through its own
    // change.
    ASSERT_TRUE(parse_public_key(base64(comment + key_line + "\n")).has_value());
    struct Case {
        std::string config;
        std::string reason;
    };
    // A trailing "\n" after valid Base64 makes the text non-Base64, a 52-character key line
    // decodes to 39 bytes instead of 42, and "Xx" with 40 zero bytes has the right length but no
    // Ed25519 tag.
    const Case cases[] = {
        {"", "no key is configured"},
        {key_line, "not a two-line key file"},  // the bare key line, not the key file
        {base64(comment + key_line + "\n") + "\n", "not Base64"},
        {"not base64 at all!", "not Base64"},
        {base64(key_line + "\n"), "not a two-line key file"},
        {base64("comment\n" + key_line + "\n"), "not a two-line key file"},
        {base64(comment + key_line + "\nextra\n"), "not a two-line key file"},
        {base64(comment + key_line.substr(0, 52) + "\n"), "the key line is not 42 bytes of Base64"},
        {base64(comment + base64("Xx" + std::string(40, '\0')) + "\n"), "not an Ed25519 key"},
        {std::string(20000, 'A'), "too long"},
    };
    for (const auto& c : cases) {
        auto k = parse_public_key(c.config);
        ASSERT_FALSE(k.has_value()) << c.config;
        // The same prefix comes before every reason; an empty text is reported as no configured
        // key rather than as a format error.
        EXPECT_EQ(k.error(), "the configured update public key is not valid: " + c.reason)
            << c.config;
    }
}

}  // namespace
}  // namespace velutone::update
