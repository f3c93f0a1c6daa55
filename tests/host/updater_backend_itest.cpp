// The updater plugin's backend over the update module, against a loopback HTTPS server.
#include "host/updater_backend.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/station.hpp"
#include "update/loopback_http_server.hpp"
#include "update/update_fixtures.hpp"

namespace velutone::host::updater {
namespace {

using test::read_file;
using test::write_file;

// Builds a loopback HTTPS setup for each test: a test CA, a release signing key, a package that is
// a shell script printing 1.1.0, its signature, a manifest pointing at /pkg, and an installed
// script printing 1.0.0 that an install must replace.
class UpdaterBackend : public ::testing::Test {
  protected:
    void SetUp() override {
        ca_ = test::make_test_certificates(dir_.path());
        key_ = test::make_minisign_key(dir_.path(), "release");
        // The padding sits after a shell comment mark, so the script still runs while the download
        // is large enough to report progress.
        package_ = "#!/bin/sh\necho 1.1.0\n#" + std::string(100000, 'x') + "\n";
        write_file(dir_ / "package", package_);
        signature_ = test::minisign_sign(key_, dir_ / "package", test::SignForm::prehashed);
        server_ = std::make_unique<test::LoopbackHttpServer>(ca_.server_cert, ca_.server_key);
        // /broken.json answers 500, so a check can show it moves on to the next endpoint.
        server_->set("/broken.json", {.status = 500});
        manifest_ =
            nlohmann::json{
                {"version", "1.1.0"},
                {"notes", nullptr},
                {"pub_date", "2026-05-01T00:00:00Z"},
                {"platforms",
                 {{"linux-x86_64", {{"url", server_->url("/pkg")}, {"signature", signature_}}}}}}
                .dump();
        server_->set("/updates/latest.json", {.body = manifest_});
        server_->set("/pkg", {.body = package_});
        // Made executable so the file can be run as the installed program; after an install the
        // test runs the replacement.
        write_file(installed(), "#!/bin/sh\necho 1.0.0\n");
        ::chmod(installed().c_str(), 0755);
    }

    std::filesystem::path installed() const { return dir_ / "orvenna-velutone"; }

    std::unique_ptr<Backend> backend(std::vector<std::string> paths) const {
        // current_version 1.0.0 is older than the manifest's 1.1.0, so a release is offered.
        // Endpoints keep the order given.
        Settings settings{.pubkey = key_.config_text(), .current_version = "1.0.0"};
        for (const auto& path : paths) {
            settings.endpoints.push_back(server_->url(path));
        }
        return make_update_backend(settings, ca_.ca_cert.string(), installed());
    }

    test::TempDir dir_;
    test::TestCertificates ca_;
    test::MinisignKey key_;
    std::string package_;
    std::string signature_;
    std::string manifest_;
    std::unique_ptr<test::LoopbackHttpServer> server_;
};

TEST_F(UpdaterBackend, AsksTheEndpointsInOrderAndInstallsTheOffer) {
    auto b = backend({"/broken.json", "/updates/latest.json"});
    // check yields an expected holding an optional: the outer error is a failure, and an empty
    // optional would mean no update.
    auto release = b->check();
    ASSERT_TRUE(release.has_value()) << release.error();
    ASSERT_TRUE(release->has_value());
    EXPECT_EQ((*release)->version, "1.1.0");
    EXPECT_EQ((*release)->current_version, "1.0.0");
    EXPECT_EQ((*release)->notes, std::nullopt);
    EXPECT_EQ((*release)->pub_date, "2026-05-01T00:00:00Z");
    EXPECT_EQ(server_->requests(),
              (std::vector<std::string>{"/broken.json", "/updates/latest.json"}));

    std::vector<DownloadEvent> events;
    auto done =
        b->download_and_install(**release, [&](const DownloadEvent& e) { events.push_back(e); });
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(read_file(installed()), package_);
    EXPECT_EQ(test::run_command(installed().string()).output, "1.1.0\n");
    // At least Started, one Progress and Finished are expected, and the Progress chunks must add
    // up to the package's length.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().kind, DownloadEvent::Kind::Started);
    EXPECT_EQ(events.front().content_length, package_.size());
    EXPECT_EQ(events.back().kind, DownloadEvent::Kind::Finished);
    std::uint64_t sum = 0;
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].kind, DownloadEvent::Kind::Progress);
        sum += events[i].chunk_length;
    }
    EXPECT_EQ(sum, package_.size());
}

TEST_F(UpdaterBackend, AnswersTheLastErrorWhenNoEndpointAnswers) {
    server_->set("/missing.json", {.status = 404});
    // Both endpoints fail, and only the last failure, the 404, is reported.
    auto release = backend({"/broken.json", "/missing.json"})->check();
    ASSERT_FALSE(release.has_value());
    EXPECT_EQ(release.error(), "the update server answered HTTP 404");
}

TEST_F(UpdaterBackend, RefusesAReleaseWhoseSignatureWasAltered) {
    auto b = backend({"/updates/latest.json"});
    auto release = b->check();
    ASSERT_TRUE(release.has_value() && release->has_value());
    Release altered = **release;
    // The signature is replaced by one made with a different key in the legacy form; the install
    // must refuse it and leave the installed file as it was.
    altered.detail["signature"] = test::minisign_sign(test::make_minisign_key(dir_.path(), "other"),
                                                      dir_ / "package", test::SignForm::legacy);
    const std::string before = read_file(installed());
    auto done = b->download_and_install(altered, [](const DownloadEvent&) {});
    ASSERT_FALSE(done.has_value());
    EXPECT_TRUE(done.error().starts_with("the package signature was made with another key"))
        << done.error();
    EXPECT_EQ(read_file(installed()), before);
}

// The manifest is asked of the update host only: a redirect to another host or port is refused
// (that host is never asked), one on the same host is followed, and a later check still answers.
TEST_F(UpdaterBackend, TheCheckStaysOnTheUpdateHost) {
    test::LoopbackHttpServer other(ca_.server_cert, ca_.server_key);
    other.set("/updates/latest.json", {.body = manifest_});
    server_->set("/moved.json", {.body = manifest_});
    const std::string endpoint = server_->url("/old.json");
    // Three ways off the update host: another port, the same port under the name localhost, and
    // another host name; each is refused, and the error names the target.
    const std::string elsewhere[] = {
        other.url("/updates/latest.json"),
        "https://localhost:" + std::to_string(server_->port()) + "/updates/latest.json",
        "https://updates.example/updates/latest.json",
    };
    for (const auto& target : elsewhere) {
        SCOPED_TRACE(target);
        server_->set("/old.json", {.status = 302, .location = target});
        auto refused = backend({"/old.json"})->check();
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), endpoint + ": refused a redirect to another host: " + target);

        // A fresh backend on the direct endpoint still gets the release after each refusal.
        auto next = backend({"/updates/latest.json"})->check();
        ASSERT_TRUE(next.has_value()) << next.error();
        ASSERT_TRUE(next->has_value());
        EXPECT_EQ((*next)->version, "1.1.0");
    }
    // The other server never saw a request, so the refusal happens before the redirect is
    // followed.
    EXPECT_TRUE(other.requests().empty());

    // A relative redirect stays on the same host and port, so it is followed.
    server_->set("/old.json", {.status = 301, .location = "/moved.json"});
    auto followed = backend({"/old.json"})->check();
    ASSERT_TRUE(followed.has_value()) << followed.error();
    ASSERT_TRUE(followed->has_value());
    EXPECT_EQ((*followed)->version, "1.1.0");
}

}  // namespace
}  // namespace velutone::host::updater
