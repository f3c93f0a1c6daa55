// How a transfer that waits on the network ends, through the blocking and the waiting client
// alike: `cancelled` is seen while nothing arrives, `chunk_timeout` and the low-speed limit end a
// body that stops, and the waiting client refuses a second `get` while one runs.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "net/http_async.hpp"
#include "net/http_get.hpp"
#include "support/process.hpp"
#include "support/station.hpp"
#include "update/loopback_http_server.hpp"

namespace velutone::net {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Longest wait for a transfer that should end; well beyond what any case needs.
constexpr auto kDeadline = 20s;

// The wait is seen at least once a second, so each end comes within about a second of being due;
// three seconds leave room for a busy machine.
constexpr auto kSlack = 3s;

// A listening socket on 127.0.0.1 that never accepts: a client connects (the kernel completes the
// handshake) and then waits for its TLS answer for ever.
class SilentListener {
  public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
        }
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/x"; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

struct Servers {
    test::TempDir dir;
    test::TestCertificates certs = test::make_test_certificates(dir.path());
    test::LoopbackHttpServer https{certs.server_cert, certs.server_key};
    SilentListener silent;

    Servers() {
        https.set("/held", {.body = "first bytes", .hold = true});
        https.set("/ok", {.body = "ok"});
    }
};

Servers& servers() {
    static Servers s;
    return s;
}

const ChunkSink kIgnore = [](std::span<const char>) { return true; };

struct Ended {
    GetOutcome outcome;
    Clock::duration took{};
    bool in_time = false;  // ended before kDeadline
};

// A transfer that outlives the deadline is asked to end through its `cancelled`; one that does not
// end even then is left to its thread, which owns all it uses, so that the case fails at the
// deadline instead of hanging until the test's timeout, and the test process can still end.
Ended blocking_get(GetRequest request) {
    auto give_up = std::make_shared<std::atomic<bool>>(false);
    request.cancelled = [give_up, own = std::move(request.cancelled)] {
        return give_up->load() || (own && own());
    };
    std::promise<GetOutcome> done;
    auto future = done.get_future();
    const auto start = Clock::now();
    std::thread([request = std::move(request), done = std::move(done)]() mutable {
        done.set_value(http_get(request, [](std::span<const char>) { return true; }));
    }).detach();
    Ended ended;
    ended.in_time = future.wait_for(kDeadline) == std::future_status::ready;
    ended.took = Clock::now() - start;
    if (!ended.in_time) {
        give_up->store(true);
        if (future.wait_for(kSlack) != std::future_status::ready) {
            ended.outcome.error = "the transfer did not end when cancelled either";
            return ended;
        }
    }
    ended.outcome = future.get();
    return ended;
}

// A transfer that outlives the deadline is ended by the runtime's shutdown.
Ended waiting_get(const GetRequest& request) {
    runtime::Runtime rt(2, 1);
    auto client = AsyncHttpClient::create(rt);
    EXPECT_TRUE(client.has_value());
    const auto start = Clock::now();
    auto future = boost::asio::co_spawn(rt.executor(), client->get(request, kIgnore),
                                        boost::asio::use_future);
    Ended ended;
    ended.in_time = future.wait_for(kDeadline) == std::future_status::ready;
    ended.took = Clock::now() - start;
    rt.shutdown();
    ended.outcome = future.get();
    return ended;
}

struct Case {
    std::string name;
    std::function<GetRequest()> request;
    GetEnd end;
    // When the end is due, counted from the start of the transfer.
    std::chrono::milliseconds due;
};

// `cancelled` turns true `after` the request is made.
std::function<bool()> cancelled_after(std::chrono::milliseconds after) {
    return [at = Clock::now() + after] { return Clock::now() >= at; };
}

std::vector<Case> cases() {
    return {
        {"cancelled while no answer comes",
         [] {
             return GetRequest{.url = servers().silent.url(),
                               .connect_timeout = 60s,
                               .ca_bundle = servers().certs.ca_cert.string(),
                               .cancelled = cancelled_after(300ms)};
         },
         GetEnd::cancelled, 300ms},
        {"cancelled while the body waits",
         [] {
             return GetRequest{.url = servers().https.url("/held"),
                               .ca_bundle = servers().certs.ca_cert.string(),
                               .cancelled = cancelled_after(300ms)};
         },
         GetEnd::cancelled, 300ms},
        {"a body that stops",
         [] {
             return GetRequest{.url = servers().https.url("/held"),
                               .chunk_timeout = 500ms,
                               .ca_bundle = servers().certs.ca_cert.string()};
         },
         GetEnd::stalled, 500ms},
        {"a body slower than the low-speed limit",
         [] {
             return GetRequest{.url = servers().https.url("/held"),
                               .ca_bundle = servers().certs.ca_cert.string(),
                               .low_speed_bytes = 1,
                               .low_speed_time = 1s};
         },
         // libcurl judges the speed over the last five seconds of the transfer.
         GetEnd::body_failed, 6000ms},
    };
}

TEST(Waits, EndWhenDueOnBothClients) {
    for (const auto& c : cases()) {
        for (const bool waiting : {false, true}) {
            SCOPED_TRACE(c.name + (waiting ? " (waiting client)" : " (blocking client)"));
            const GetRequest request = c.request();
            const Ended ended = waiting ? waiting_get(request) : blocking_get(request);
            EXPECT_TRUE(ended.in_time) << "still waiting after " << kDeadline.count() << " s";
            EXPECT_EQ(ended.outcome.end, c.end) << ended.outcome.error;
            EXPECT_LT(ended.took, c.due + kSlack)
                << std::chrono::duration_cast<std::chrono::milliseconds>(ended.took).count()
                << " ms";
        }
    }
}

TEST(Waits, WaitingClientRefusesASecondGetWhileOneRuns) {
    runtime::Runtime rt(2, 1);
    auto client = AsyncHttpClient::create(rt);
    ASSERT_TRUE(client.has_value());
    const auto ca = servers().certs.ca_cert.string();
    std::atomic<bool> stop_first{false};
    GetRequest first{.url = servers().https.url("/held"), .ca_bundle = ca};
    first.cancelled = [&] { return stop_first.load(); };
    const auto requests_before = servers().https.requests().size();
    auto running =
        boost::asio::co_spawn(rt.executor(), client->get(first, kIgnore), boost::asio::use_future);
    // The first transfer is under way once the server has its request.
    for (auto until = Clock::now() + 10s;
         servers().https.requests().size() == requests_before && Clock::now() < until;)
        std::this_thread::sleep_for(10ms);

    const GetRequest second{.url = servers().https.url("/ok"), .ca_bundle = ca};
    auto refused =
        boost::asio::co_spawn(rt.executor(), client->get(second, kIgnore), boost::asio::use_future);
    ASSERT_EQ(refused.wait_for(kDeadline), std::future_status::ready);
    const GetOutcome refusal = refused.get();
    EXPECT_EQ(refusal.end, GetEnd::client_failed);
    EXPECT_EQ(refusal.error, "the HTTP client is serving another request");

    stop_first = true;
    const bool first_ended = running.wait_for(kDeadline) == std::future_status::ready;
    EXPECT_TRUE(first_ended) << "the first transfer was left waiting";
    if (first_ended) {
        EXPECT_EQ(running.get().end, GetEnd::cancelled);
        // Once it has ended the client serves the next request.
        const GetOutcome next = rt.block_on(client->get(second, kIgnore));
        EXPECT_EQ(next.end, GetEnd::complete) << next.error;
    }
    rt.shutdown();
}

}  // namespace
}  // namespace velutone::net
