// A CA bundle named for a request is the only trust of the station's and the updater's HTTPS
// requests: libcurl's built-in CA folder is not consulted beside it. The requests run in a child
// process of this binary with a mount table of its own, in which a folder trusting the server's CA
// is mounted over that built-in folder; the machine's trust store is left alone.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "net/http_async.hpp"
#include "net/http_get.hpp"
#include "support/process.hpp"
#include "support/station.hpp"
#include "update/https_get.hpp"
#include "update/loopback_http_server.hpp"

namespace velutone::net {
namespace {

namespace fs = std::filesystem;

const char* env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// "complete", or the client's description of the failure.
std::string described(const GetOutcome& outcome) {
    return outcome.end == GetEnd::complete ? "complete" : outcome.error;
}

// The updater's request: "complete", or its description after the "URL: " it starts with.
std::string updater_fetched(const std::string& url, const std::string& ca_bundle) {
    const auto answer =
        update::https_get({.url = url, .ca_bundle = ca_bundle, .max_body_bytes = 64});
    if (answer) {
        return *answer == 200 ? "complete" : "HTTP " + std::to_string(*answer);
    }
    const std::string prefix = url + ": ";
    return answer.error().starts_with(prefix) ? answer.error().substr(prefix.size())
                                              : answer.error();
}

// The same request through the blocking and the waiting client and as the updater's: all must
// describe it alike.
std::string fetched(const std::string& url, const std::string& ca_bundle) {
    const GetRequest request{.url = url, .ca_bundle = ca_bundle};
    const ChunkSink ignore = [](std::span<const char>) { return true; };
    const std::string blocking = described(http_get(request, ignore));
    runtime::Runtime rt(2, 1);
    auto client = AsyncHttpClient::create(rt);
    EXPECT_TRUE(client.has_value());
    const std::string waiting = described(rt.block_on(client->get(request, ignore)));
    EXPECT_EQ(waiting, blocking);
    EXPECT_EQ(updater_fetched(url, ca_bundle), blocking) << "the updater's request";
    return blocking;
}

TEST(CaBundle, Child) {
    if (std::getenv("VELUTONE_CA_CHILD") == nullptr)
        GTEST_SKIP() << "run by the parent";
    const std::string url = env("VELUTONE_CA_URL");
    // The folder mounted over the built-in one trusts the server: with no bundle named, the
    // request goes through.
    EXPECT_EQ(fetched(url, ""), "complete");
    EXPECT_EQ(fetched(url, env("VELUTONE_CA_SERVED")), "complete");
    const std::string other = fetched(url, env("VELUTONE_CA_OTHER"));
    EXPECT_TRUE(other.starts_with("SSL certificate problem")) << other;
}

// libcurl's built-in CA folder, or empty when it has none.
std::string built_in_ca_folder() {
    CURL* easy = curl_easy_init();
    char* path = nullptr;
    curl_easy_getinfo(easy, CURLINFO_CAPATH, &path);
    std::string folder = path != nullptr ? path : "";
    curl_easy_cleanup(easy);
    return folder;
}

TEST(CaBundle, IsTheOnlyTrust) {
    const std::string folder = built_in_ca_folder();
    if (folder.empty())
        GTEST_SKIP() << "libcurl has no built-in CA folder";
    if (test::run_command("unshare -rm true").exit_code != 0)
        GTEST_SKIP() << "no mount namespace can be made here";
    test::TempDir dir;
    fs::create_directory(dir / "served");
    const auto served = test::make_test_certificates(dir / "served");
    const auto other = dir / "other.pem";
    ASSERT_EQ(
        test::run_command("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                          "-nodes -keyout " +
                          (dir / "other.key").string() + " -out " + other.string() +
                          " -days 1 -subj '/CN=Velutone Other CA'")
            .exit_code,
        0);
    // The stand-in for the built-in folder: the served CA under its hash name, and as the bundle
    // file that libcurl takes by default from the same folder.
    const auto store = dir / "store";
    fs::create_directory(store);
    const auto hash = test::run_command("openssl x509 -hash -noout -in " + served.ca_cert.string());
    ASSERT_EQ(hash.exit_code, 0) << hash.output;
    fs::copy_file(served.ca_cert, store / (hash.output.substr(0, hash.output.find('\n')) + ".0"));
    fs::copy_file(served.ca_cert, store / "ca-certificates.crt");

    test::LoopbackHttpServer server(served.server_cert, served.server_key);
    server.set("/x", {.body = "ok"});
    const auto self = fs::read_symlink("/proc/self/exe").string();
    const auto result = test::run_command(
        "unshare -rm sh -c 'mount --bind " + store.string() + " " + folder +
        " && exec \"$@\"' sh env VELUTONE_CA_CHILD=1 VELUTONE_CA_URL=" + server.url("/x") +
        " VELUTONE_CA_SERVED=" + served.ca_cert.string() + " VELUTONE_CA_OTHER=" + other.string() +
        " timeout 60 " + self + " --gtest_filter=CaBundle.Child");
    EXPECT_EQ(result.exit_code, 0) << result.output;
}

}  // namespace
}  // namespace velutone::net
