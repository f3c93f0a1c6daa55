// The updater against a loopback HTTPS server, with packages signed by the minisign tool.
#include "update/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/station.hpp"
#include "update/loopback_http_server.hpp"
#include "update/update_fixtures.hpp"

namespace velutone::update {
namespace {

namespace fs = std::filesystem;
using test::LoopbackHttpServer;
using test::minisign_sign;
using test::read_file;
using test::sha256_hex;
using test::SignForm;
using test::write_file;

// Both paths live on the same loopback server; package URLs in manifests are built from
// kPackagePath.
constexpr char kManifestPath[] = "/updates/latest.json";
constexpr char kPackagePath[] = "/releases/2.0.0/orvenna-velutone";
// The installed program is a shell script that prints 1.0.0; it is rewritten before each case, so
// every install starts from the same bytes.
const std::string kInstalled = "#!/bin/sh\necho 1.0.0\n";

// Keys, certificates and packages made once for the whole suite.
struct World {
    // dir is declared first, so it is built before and destroyed after the members whose files it
    // holds.
    test::TempDir dir;
    test::TestCertificates ca;
    test::MinisignKey release;
    test::MinisignKey other;
    std::string package;
    std::string legacy_signature;
    std::string prehashed_signature;
    std::string foreign_signature;

    // All three signatures cover the same package file; the foreign one uses the other key, so
    // only the key differs from the prehashed signature.
    World() {
        ca = test::make_test_certificates(dir.path());
        release = test::make_minisign_key(dir.path(), "release");
        other = test::make_minisign_key(dir.path(), "other");
        // A runnable new version, long enough to arrive in several chunks.
        package = "#!/bin/sh\necho 2.0.0\nexit 0\n#" + std::string(400000, 'p') + "\n";
        write_file(dir / "package", package);
        legacy_signature = minisign_sign(release, dir / "package", SignForm::legacy);
        prehashed_signature = minisign_sign(release, dir / "package", SignForm::prehashed);
        foreign_signature = minisign_sign(other, dir / "package", SignForm::prehashed);
    }
};

// The function-local static is built on the first call and shared by every test, so the keys are
// made and minisign runs only once per process.
World& world() {
    static World w;
    return w;
}

// The darwin-x86_64 entry carries "other" as its signature, so installing succeeds only when the
// linux-x86_64 entry is the one used.
std::string manifest(const std::string& version, const std::string& url,
                     const std::string& signature) {
    return nlohmann::json{{"version", version},
                          {"notes", "Klarere Töne"},
                          {"pub_date", "2026-03-01T12:00:00Z"},
                          {"platforms",
                           {{"linux-x86_64", {{"url", url}, {"signature", signature}}},
                            {"darwin-x86_64", {{"url", url}, {"signature", "other"}}}}}}
        .dump();
}

class UpdaterLoopback : public ::testing::Test {
  protected:
    // The refusal test also calls this between cases: it replaces the server and settings, and
    // create_directory just returns false when the folder already exists.
    void SetUp() override {
        auto& w = world();
        server_ = std::make_unique<LoopbackHttpServer>(w.ca.server_cert, w.ca.server_key);
        fs::create_directory(app_dir());
        write_file(installed(), kInstalled);
        ::chmod(installed().c_str(), 0755);
        // The CA bundle lets the updater verify the loopback server's certificate, and the release
        // key is given as the Base64 text the configuration holds.
        settings_ = {.endpoint = server_->url(kManifestPath),
                     .public_key = w.release.config_text(),
                     .current_version = "1.0.0",
                     .ca_bundle = w.ca.ca_cert.string()};
        // By default every test is offered 2.0.0 with the prehashed signature.
        serve_release("2.0.0", w.prehashed_signature);
    }

    fs::path app_dir() const { return dir_ / "app"; }
    fs::path installed() const { return app_dir() / "orvenna-velutone"; }

    // The package defaults to a copy of the suite's package; passing other bytes serves them under
    // the same signature.
    void serve_release(const std::string& version, const std::string& signature,
                       std::string package = world().package) {
        server_->set(kManifestPath,
                     {.body = manifest(version, server_->url(kPackagePath), signature)});
        server_->set(kPackagePath,
                     {.body = std::move(package), .content_type = "application/octet-stream"});
    }

    // A new Updater is made on each call from the current settings_, so changes a case makes to
    // settings_ take effect.
    Updater updater() const { return Updater(settings_, installed()); }

    // Checks and, when offered, installs; the error of whichever step failed.
    std::expected<bool, std::string> check_and_install() {
        const Updater u = updater();
        auto offer = u.check();
        if (!offer) {
            return std::unexpected(offer.error());
        }
        if (!*offer) {
            return false;
        }
        auto done =
            u.download_and_install(**offer, [&](const DownloadEvent& e) { events_.push_back(e); });
        if (!done) {
            return std::unexpected(done.error());
        }
        return true;
    }

    // Names in the application's folder other than the installed file.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(app_dir())) {
            if (entry.path() != installed()) {
                names.push_back(entry.path().filename().string());
            }
        }
        return names;
    }

    // Members are destroyed in reverse order, so the server stops before the temporary folder is
    // removed.
    test::TempDir dir_;
    std::unique_ptr<LoopbackHttpServer> server_;
    UpdaterSettings settings_;
    std::vector<DownloadEvent> events_;
};

// The expected shape is one started event carrying length, progress events with positive chunk
// sizes summing to total, then one finished event. The suite's package is 29 header bytes, 400000
// fill bytes and a newline, 400030 bytes in all.
void expect_ordered_events(const std::vector<DownloadEvent>& events,
                           std::optional<std::uint64_t> length, std::size_t total) {
    // Four events mean at least two progress events, which shows the body arrived in several
    // chunks.
    ASSERT_GE(events.size(), 4u) << "started, several chunks, finished";
    EXPECT_EQ(events.front().kind, DownloadEvent::Kind::started);
    EXPECT_EQ(events.front().content_length, length);
    EXPECT_EQ(events.back().kind, DownloadEvent::Kind::finished);
    std::uint64_t sum = 0;
    // The loop skips the first and last events, which the checks above already cover.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].kind, DownloadEvent::Kind::progress) << i;
        EXPECT_GT(events[i].chunk_length, 0u) << i;
        sum += events[i].chunk_length;
    }
    EXPECT_EQ(sum, total);
}

// A check alone must request only the manifest and must not fetch the package.
TEST_F(UpdaterLoopback, OffersANewerReleaseWithItsDetails) {
    auto offer = updater().check();
    ASSERT_TRUE(offer.has_value()) << offer.error();
    ASSERT_TRUE(offer->has_value());
    EXPECT_EQ((*offer)->version, "2.0.0");
    EXPECT_EQ((*offer)->current_version, "1.0.0");
    EXPECT_EQ((*offer)->notes, "Klarere Töne");
    EXPECT_EQ((*offer)->pub_date, "2026-03-01T12:00:00Z");
    EXPECT_EQ((*offer)->package.url, server_->url(kPackagePath));
    EXPECT_EQ(server_->requests(), std::vector<std::string>{kManifestPath});
}

TEST_F(UpdaterLoopback, InstallsAValidReleaseInBothSignatureForms) {
    const auto& w = world();
    // The installed file is rewritten on each pass because the previous pass replaced it with
    // 2.0.0.
    for (const std::string* signature : {&w.legacy_signature, &w.prehashed_signature}) {
        SCOPED_TRACE(signature == &w.legacy_signature ? "legacy" : "prehashed");
        write_file(installed(), kInstalled);
        events_.clear();
        serve_release("2.0.0", *signature);
        auto r = check_and_install();
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_TRUE(*r);
        EXPECT_EQ(sha256_hex(read_file(installed())), sha256_hex(w.package));
        // Running the file shows that the new version is in place and still executable.
        EXPECT_EQ(test::run_command(installed().string()).output, "2.0.0\n");
        struct stat st {};
        ASSERT_EQ(::stat(installed().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_TRUE(leftovers().empty());
        // This server sends a length, so the started event carries the package size.
        expect_ordered_events(events_, w.package.size(), w.package.size());
    }
}

TEST_F(UpdaterLoopback, ReportsAnUnknownLengthWhenTheServerSendsNone) {
    // With a chunked body there is no length to report, so started must carry nullopt while the
    // chunks still sum to the full size.
    server_->set(kPackagePath, {.body = world().package, .chunked = true});
    auto r = check_and_install();
    ASSERT_TRUE(r.has_value()) << r.error();
    expect_ordered_events(events_, std::nullopt, world().package.size());
}

TEST_F(UpdaterLoopback, FollowsHttpsRedirects) {
    server_->set("/moved.json", {.body = manifest("2.0.0", server_->url(kPackagePath),
                                                  world().prehashed_signature)});
    // The redirect target is an HTTPS address on the same server, so following it is allowed.
    server_->set(kManifestPath, {.status = 302, .location = server_->url("/moved.json")});
    auto r = check_and_install();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(read_file(installed()), world().package);
}

TEST_F(UpdaterLoopback, OffersNothingForTheSameOrAnOlderVersionOrA204) {
    // Each version ranks at or below the installed 1.0.0: build metadata does not count, a
    // prerelease ranks below its release, and both 0.x versions are lower.
    for (const char* version : {"1.0.0", "1.0.0+build.5", "1.0.0-rc.1", "0.9.9", "0.10.0"}) {
        serve_release(version, world().prehashed_signature);
        auto offer = updater().check();
        ASSERT_TRUE(offer.has_value()) << version << ": " << offer.error();
        EXPECT_FALSE(offer->has_value()) << version;
    }
    // A 204 with no content type also means no update.
    server_->set(kManifestPath, {.status = 204, .content_type = ""});
    auto offer = updater().check();
    ASSERT_TRUE(offer.has_value()) << offer.error();
    EXPECT_FALSE(offer->has_value());
    // Across all six checks, no package was requested.
    for (const auto& target : server_->requests()) {
        EXPECT_EQ(target, kManifestPath) << "no package is fetched";
    }
    EXPECT_EQ(read_file(installed()), kInstalled);
}

TEST_F(UpdaterLoopback, RefusesBadReleasesAndLeavesTheInstalledFileUntouched) {
    const auto& w = world();
    std::string tampered = w.package;
    // Byte 200015 of the 400030 bytes lies in the fill; flipping bit 0x20 turns 'p' into 'P',
    // which keeps the length and changes one bit.
    tampered[tampered.size() / 2] ^= 0x20;
    const std::string& sig = w.prehashed_signature;
    // Built without certificates, this server answers over plain HTTP; the last check requires
    // that nothing ever reached it.
    LoopbackHttpServer plain;
    plain.set(kManifestPath, {.body = manifest("2.0.0", plain.url(kPackagePath), sig)});

    // Each case changes the fresh fixture in arrange and names the error that check_and_install
    // must return.
    struct Case {
        std::string name;
        std::function<void()> arrange;
        // The expected message, or its start when it ends with "..."; ENDPOINT stands for the
        // manifest's address on this case's server.
        std::string error;
    };
    const std::vector<Case> cases = {
        {"tampered package", [&] { serve_release("2.0.0", sig, tampered); },
         "the package signature does not verify"},
        {"tampered legacy package", [&] { serve_release("2.0.0", w.legacy_signature, tampered); },
         "the package signature does not verify"},
        {"another key", [&] { serve_release("2.0.0", w.foreign_signature); },
         "the package signature was made with another key ..."},
        {"truncated signature", [&] { serve_release("2.0.0", sig.substr(0, sig.size() - 30)); },
         "the package signature is malformed: the global signature line is not 64 bytes of "
         "Base64"},
        {"signature cut to two lines",
         [&] { serve_release("2.0.0", sig.substr(0, sig.find("trusted comment"))); },
         "the package signature is malformed: it does not have four lines"},
        {"HTTP endpoint", [&] { settings_.endpoint = plain.url(kManifestPath); },
         "the update endpoint is not an HTTPS address: " + plain.url(kManifestPath)},
        {"HTTP package address",
         [&] {
             // The manifest itself arrives over HTTPS, but the package address it names is plain
             // HTTP.
             server_->set(kManifestPath, {.body = manifest("2.0.0", plain.url(kPackagePath), sig)});
         },
         "the package address is not an HTTPS address: " + plain.url(kPackagePath)},
        {"redirect to HTTP",
         [&] {
             // This refusal comes from the transfer layer, so its message is prefixed with the
             // endpoint address, as the ENDPOINT placeholder expects.
             server_->set(kManifestPath, {.status = 301, .location = plain.url(kManifestPath)});
         },
         "ENDPOINT: Refused redirect to \"" + plain.url(kManifestPath) +
             "\": only https addresses are allowed"},
        {"manifest answers 500",
         [&] { server_->set(kManifestPath, {.status = 500, .body = "oops"}); },
         "the update server answered HTTP 500"},
        {"manifest answers 404", [&] { server_->set(kManifestPath, {.status = 404}); },
         "the update server answered HTTP 404"},
        {"package answers 500",
         [&] { server_->set(kPackagePath, {.status = 500, .body = "oops"}); },
         "the package server answered HTTP 500"},
        {"manifest is not JSON",
         [&] {
             // A non-JSON body with a 200 status must fail at parsing, not at the status check.
             server_->set(kManifestPath,
                          {.body = "<html>maintenance</html>", .content_type = "text/html"});
         },
         "the release manifest is not valid JSON"},
        {"manifest without this platform",
         [&] { server_->set(kManifestPath, {.body = R"({"version":"2.0.0","platforms":{}})"}); },
         "the release manifest has no package for linux-x86_64"},
        {"manifest over the size limit",
         [&] { server_->set(kManifestPath, {.body = std::string(kMaxManifestBytes + 1, ' ')}); },
         "ENDPOINT: the body is larger than 65536 bytes"},
        {"server certificate from an unknown CA", [&] { settings_.ca_bundle.clear(); },
         "ENDPOINT: SSL certificate problem: ..."},
        {"no key configured", [&] { settings_.public_key.clear(); },
         "the configured update public key is not valid: no key is configured"},
        {"no endpoint configured", [&] { settings_.endpoint.clear(); },
         "no update endpoint is configured"},
    };
    // Each case starts from a new server, new settings and a rewritten installed file, so no case
    // sees another's changes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();  // a fresh server table, settings and installed file for each case
        c.arrange();
        // The hash is taken after arrange, so it matches the file that check_and_install finds.
        const std::string before = sha256_hex(read_file(installed()));
        auto r = check_and_install();
        // This first check gives a clear message when an install happened; the next one also rules
        // out a plain "nothing offered".
        ASSERT_FALSE(r.has_value() && *r) << "installed although it should be refused";
        ASSERT_FALSE(r.has_value());
        std::string expected = c.error;
        // 8 is the length of "ENDPOINT", and the address used is that of this case's new server.
        if (expected.starts_with("ENDPOINT")) {
            expected.replace(0, 8, server_->url(kManifestPath));
        }
        // A trailing "..." turns the expectation into a prefix check, for messages whose ends
        // vary, such as the certificate error.
        if (expected.ends_with("...")) {
            expected.resize(expected.size() - 3);
            EXPECT_TRUE(r.error().starts_with(expected)) << r.error();
        } else {
            EXPECT_EQ(r.error(), expected);
        }
        // A failed check or install must not change the installed file's bytes or leave temporary
        // files in its folder.
        EXPECT_EQ(sha256_hex(read_file(installed())), before);
        EXPECT_TRUE(leftovers().empty());
    }
    // Any request to the plain server fails this check, even one the updater later refused.
    EXPECT_TRUE(plain.requests().empty()) << "nothing is asked over plain HTTP";
}

}  // namespace
}  // namespace velutone::update
