#include "net/http_async.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <system_error>

#include "net/get_attempts.hpp"
#include "runtime/oneshot.hpp"

namespace velutone::net {

namespace asio = boost::asio;

namespace {

constexpr const char kShuttingDown[] = "the runtime is shutting down";
constexpr const char kBusy[] = "the HTTP client is serving another request";

// libcurl wakes a transfer only when its sockets move or a timeout of its own is due; the
// request's `cancelled` and `chunk_timeout` are asked at least this often besides.
constexpr std::chrono::milliseconds kLongestPoll{1000};
constexpr std::chrono::milliseconds kShortestPoll{10};

// How often to ask; nothing when the request has neither.
std::optional<std::chrono::milliseconds> poll_interval(const GetRequest& request) {
    if (request.chunk_timeout.count() > 0) {
        return std::clamp(request.chunk_timeout / 2, kShortestPoll, kLongestPoll);
    }
    if (request.cancelled) {
        return kLongestPoll;
    }
    return std::nullopt;
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// How an attempt ended: libcurl's code, or why it was ended from outside.
using Performed = std::expected<CURLcode, std::string>;

// One socket of libcurl's, watched through a duplicate of its descriptor: libcurl opens and
// closes its own, and the duplicate (ours) goes when libcurl says it no longer needs the socket.
struct Watch {
    Watch(const asio::any_io_executor& strand, int copy) : descriptor(strand, copy) {}
    asio::posix::stream_descriptor descriptor;
    int wanted = 0;  // CURL_POLL_IN and CURL_POLL_OUT bits
    bool reading = false;
    bool writing = false;
    bool closed = false;

    // Whether a wait for `direction` (CURL_POLL_IN or CURL_POLL_OUT) is outstanding.
    bool& waiting(int direction) { return direction == CURL_POLL_IN ? reading : writing; }

    void close() {
        closed = true;
        boost::system::error_code ignored;
        descriptor.close(ignored);
    }
};

}  // namespace

// The multi handle with the client's one easy handle, and what the event loop keeps for them.
// Every member runs on the strand; the wait handlers hold the loop weakly and do nothing once it
// is gone.
class AsyncHttpClient::Loop : public std::enable_shared_from_this<Loop> {
  public:
    Loop(asio::any_io_executor strand, CURL* easy, CURLM* multi)
        : strand_(std::move(strand)),
          timer_(strand_),
          poll_timer_(strand_),
          easy_(easy),
          multi_(multi) {
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, on_socket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, on_timer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    }

    ~Loop() {
        curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETFUNCTION, nullptr);
        curl_multi_setopt(multi_.get(), CURLMOPT_TIMERFUNCTION, nullptr);
        if (added_)
            curl_multi_remove_handle(multi_.get(), easy_.get());
        multi_.reset();
        easy_.reset();
        for (auto& [fd, watch] : watches_)
            watch->close();
    }

    const asio::any_io_executor& strand() const { return strand_; }
    void keep(std::shared_ptr<void> registration) {
        shutdown_registration_ = std::move(registration);
    }

    // The whole transfer, on the strand; refused while another one runs.
    static runtime::Task<GetOutcome> run(std::shared_ptr<Loop> loop, const GetRequest& request,
                                         const ChunkSink& on_chunk) {
        if (loop->busy_)
            co_return GetOutcome{.end = GetEnd::client_failed, .error = kBusy};
        const Serving serving(*loop);
        GetAttempts attempts(loop->easy_.get(), request, on_chunk);
        const auto interval = poll_interval(request);
        for (;;) {
            if (auto refused = attempts.prepare())
                co_return *refused;
            const Performed performed = co_await loop->perform(attempts, interval);
            if (!performed)
                co_return attempts.interrupted(performed.error());
            if (auto outcome = attempts.finish(*performed))
                co_return *outcome;
        }
    }

    // Ends the running attempt with `why` and refuses later ones so.
    void stop(std::string why) {
        stopped_ = why;
        remove_easy();
        complete(std::unexpected(std::move(why)));
    }

  private:
    // Marks the loop busy for the life of one transfer.
    struct Serving {
        explicit Serving(Loop& loop) : loop(loop) { loop.busy_ = true; }
        ~Serving() { loop.busy_ = false; }
        Serving(const Serving&) = delete;
        Serving& operator=(const Serving&) = delete;
        Loop& loop;
    };

    // Runs the easy handle as it is set up until libcurl ends its transfer, `attempts.poll()`
    // (asked every `interval`, when there is one) ends it or `stop` ends it. Not a coroutine: the
    // wait is made here, outside the caller's co_await expression.
    runtime::Task<Performed> perform(GetAttempts& attempts,
                                     std::optional<std::chrono::milliseconds> interval) {
        runtime::OneShot<Performed> done;
        pending_ = done;
        polled_ = &attempts;
        ++attempt_;
        if (interval)
            poll_after(*interval);
        if (stopped_) {
            complete(std::unexpected(*stopped_));
        } else if (const CURLMcode rc = curl_multi_add_handle(multi_.get(), easy_.get());
                   rc != CURLM_OK) {
            complete(std::unexpected(std::string(curl_multi_strerror(rc))));
        } else {
            added_ = true;  // libcurl now asks for its first timeout, which starts the transfer
        }
        return done.wait();
    }

    // The one completion of the pending attempt; later ones find nothing pending.
    void complete(Performed result) {
        if (!pending_)
            return;
        const runtime::OneShot<Performed> done = *pending_;
        pending_.reset();
        polled_ = nullptr;
        poll_timer_.cancel();
        done.set(std::move(result));
    }

    // Asks the running attempt after `interval` whether it is to end, and again until it has.
    // A wait of an earlier attempt that fires late finds another attempt number and does nothing.
    void poll_after(std::chrono::milliseconds interval) {
        poll_timer_.expires_after(interval);
        poll_timer_.async_wait([self = weak_from_this(), attempt = attempt_,
                                interval](const boost::system::error_code& ec) {
            auto loop = self.lock();
            if (!loop || ec || attempt != loop->attempt_ || loop->polled_ == nullptr)
                return;
            if (!loop->polled_->poll()) {
                loop->poll_after(interval);
                return;
            }
            loop->remove_easy();
            loop->complete(CURLE_ABORTED_BY_CALLBACK);
        });
    }

    void remove_easy() {
        if (added_) {
            added_ = false;
            curl_multi_remove_handle(multi_.get(), easy_.get());
        }
    }

    static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
        static_cast<Loop*>(user)->watch(fd, what);
        return 0;
    }

    static int on_timer(CURLM*, long timeout_ms, void* user) {
        static_cast<Loop*>(user)->schedule(timeout_ms);
        return 0;
    }

    void watch(curl_socket_t fd, int what) {
        if (what == CURL_POLL_REMOVE) {
            if (const auto it = watches_.find(fd); it != watches_.end()) {
                it->second->close();
                watches_.erase(it);
            }
            return;
        }
        auto& entry = watches_[fd];
        if (!entry) {
            entry = make_watch(fd);
            if (!entry) {
                watches_.erase(fd);
                return;
            }
        }
        entry->wanted = what;
        arm(fd, entry);
    }

    // A watch over a duplicate of `fd`, or nothing after failing the attempt.
    std::shared_ptr<Watch> make_watch(curl_socket_t fd) {
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) {
            fail(std::strerror(errno));
            return nullptr;
        }
        try {
            return std::make_shared<Watch>(strand_, copy);
        } catch (const std::system_error& e) {  // the reactor refused the descriptor
            ::close(copy);
            fail(e.what());
            return nullptr;
        }
    }

    // Ends the pending attempt when one of its sockets cannot be watched. Posted: libcurl is
    // inside a call of ours when it asks for the watch.
    void fail(const std::string& what) {
        asio::post(strand_, [self = weak_from_this(), why = "cannot watch a socket: " + what] {
            if (auto loop = self.lock()) {
                loop->remove_easy();
                loop->complete(std::unexpected(why));
            }
        });
    }

    void arm(curl_socket_t fd, const std::shared_ptr<Watch>& watch) {
        arm(fd, watch, CURL_POLL_IN);
        arm(fd, watch, CURL_POLL_OUT);
    }

    void arm(curl_socket_t fd, const std::shared_ptr<Watch>& watch, int direction) {
        if ((watch->wanted & direction) == 0 || watch->waiting(direction))
            return;
        watch->waiting(direction) = true;
        watch->descriptor.async_wait(
            direction == CURL_POLL_IN ? asio::posix::stream_descriptor::wait_read
                                      : asio::posix::stream_descriptor::wait_write,
            [self = weak_from_this(), fd, watch, direction](const boost::system::error_code& ec) {
                watch->waiting(direction) = false;
                if (auto loop = self.lock())
                    loop->ready(fd, watch, ec, direction);
            });
    }

    // A wait of `watch` ended: libcurl acts on the socket if it still wants that direction, and
    // the socket is watched again for what libcurl then wants.
    void ready(curl_socket_t fd, const std::shared_ptr<Watch>& watch,
               const boost::system::error_code& ec, int direction) {
        if (watch->closed || ec == asio::error::operation_aborted)
            return;
        const int event = direction == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
        if ((watch->wanted & direction) != 0)
            act(fd, ec ? CURL_CSELECT_ERR : event);
        if (const auto it = watches_.find(fd); it != watches_.end() && it->second == watch)
            arm(fd, watch);
    }

    void schedule(long timeout_ms) {
        if (timeout_ms < 0) {
            timer_.cancel();
            return;
        }
        // libcurl must not be called back from inside its timer callback: the timer runs it.
        timer_.expires_after(std::chrono::milliseconds(timeout_ms));
        timer_.async_wait([self = weak_from_this()](const boost::system::error_code& ec) {
            if (auto loop = self.lock(); loop && !ec)
                loop->act(CURL_SOCKET_TIMEOUT, 0);
        });
    }

    void act(curl_socket_t fd, int events) {
        int running = 0;
        curl_multi_socket_action(multi_.get(), fd, events, &running);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy_.get()) {
                const CURLcode code = message->data.result;
                remove_easy();
                complete(code);
            }
        }
    }

    asio::any_io_executor strand_;
    asio::steady_timer timer_;
    asio::steady_timer poll_timer_;
    std::map<curl_socket_t, std::shared_ptr<Watch>> watches_;
    std::unique_ptr<CURL, EasyDeleter> easy_;
    std::unique_ptr<CURLM, MultiDeleter> multi_;
    bool added_ = false;  // the easy handle is in the multi handle
    std::optional<runtime::OneShot<Performed>> pending_;
    std::optional<std::string> stopped_;
    GetAttempts* polled_ = nullptr;  // the running attempt, while one runs
    std::uint64_t attempt_ = 0;      // counts the attempts made
    bool busy_ = false;              // a transfer runs
    std::shared_ptr<void> shutdown_registration_;
};

std::expected<AsyncHttpClient, std::string> AsyncHttpClient::create(runtime::Runtime& runtime) {
    ensure_curl_global();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) {
        return std::unexpected(std::string("failed to initialise the HTTP client"));
    }
    auto strand = asio::make_strand(runtime.executor());
    auto loop = std::make_shared<Loop>(strand, easy.release(), multi.release());
    loop->keep(runtime.on_shutdown([strand, weak = std::weak_ptr<Loop>(loop)] {
        asio::post(strand, [weak] {
            if (auto l = weak.lock())
                l->stop(kShuttingDown);
        });
    }));
    return AsyncHttpClient(std::move(loop));
}

AsyncHttpClient::~AsyncHttpClient() {
    if (loop_) {
        auto strand = loop_->strand();
        asio::post(strand, [loop = std::move(loop_)]() mutable { loop.reset(); });
    }
}

runtime::Task<GetOutcome> AsyncHttpClient::get(const GetRequest& request,
                                               const ChunkSink& on_chunk) {
    // Named, not a temporary of the co_await expression (g++ 12 may destroy those twice).
    auto transfer =
        asio::co_spawn(loop_->strand(), Loop::run(loop_, request, on_chunk), asio::use_awaitable);
    co_return co_await std::move(transfer);
}

}  // namespace velutone::net
