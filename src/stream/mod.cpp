#include "stream/mod.hpp"

#include <boost/asio/steady_timer.hpp>
#include <optional>
#include <thread>

#include "app_state.hpp"
#include "audio/output.hpp"
#include "log.hpp"
#include "stream/decode_thread.hpp"

namespace velutone::stream {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr char kStoppedDuringBuffering[] = "Stream stopped during buffering";

// Waits for the initial buffer; the order of the checks is the one the page's messages rely on.
runtime::Task<std::expected<void, std::string>> wait_for_initial_buffer(
    const StreamReader& ring, const StopToken& stop, std::chrono::seconds timeout) {
    const auto start = std::chrono::steady_clock::now();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        if (ring.has_initial_buffer())
            co_return std::expected<void, std::string>();
        if (stop.stop_requested())
            co_return std::unexpected(std::string(kStoppedDuringBuffering));
        timer.expires_after(kBufferingPoll);
        co_await timer.async_wait(asio::use_awaitable);
        const auto waited = std::chrono::steady_clock::now() - start;
        if (std::chrono::duration_cast<std::chrono::seconds>(waited) >= timeout)
            co_return std::unexpected(std::string("Initial buffering timeout"));
    }
}

// Sends the stream request from the HTTP thread and waits for the initial buffer.
runtime::Task<std::expected<StreamReader, std::string>> connect_and_buffer(
    StreamRequest request, StopToken stop, std::chrono::seconds timeout) {
    StreamReader ring;
    auto response = co_await start_http_thread(std::move(request), ring, stop);
    if (!response)
        co_return std::unexpected(std::move(response.error()));
    auto buffered = co_await wait_for_initial_buffer(ring, stop, timeout);
    if (!buffered)
        co_return std::unexpected(std::move(buffered.error()));
    co_return ring;
}

// Opens the output at its best rate and starts the decode thread; the output runs on by itself.
std::expected<void, std::string> start_playing(StreamReader ring, const StopToken& stop,
                                               EventSink emit) {
    const std::uint32_t rate = audio::output::AudioOutput::probe_best_format();
    auto output = audio::output::AudioOutput::create({rate, 2});
    if (!output)
        return std::unexpected(std::move(output.error()));
    audio::ChunkSender sender = output->take_sender();
    log::out("[Stream] Audio: {} kHz, device", rate / 1000);
    auto decoding =
        start_decode_thread(std::move(ring), stop, std::move(sender), rate, std::move(emit));
    std::move(*output).abandon();
    return decoding;
}

struct Begun {
    StopToken stop;
    metadata::FeedTask feed;
};

// Unless `ticket` has been overtaken: makes this the current stream (stopping the previous one by
// its token), clears the shared stop flag, starts the now-playing task and stores its handle.
// Checked under the slot's lock, so of two starts that leave `stop_all_audio` together only the
// later one replaces the current stream; a start or stop that comes later runs its
// `stop_metadata` after this and finds the handle.
runtime::Task<std::optional<Begun>> begin(CommandContext& context, StartTicket ticket,
                                          metadata::FeedOptions options) {
    AppState& state = context.state;
    auto slot = co_await state.metadata_task->lock();
    if (ticket.overtaken())
        co_return std::nullopt;
    StopToken stop = begin_stream(state.stream_stop_flag);
    state.stream_stop_flag->store(false);
    metadata::FeedTask feed =
        metadata::spawn_metadata_task(context.runtime.executor(), context.emit, std::move(options));
    *slot = feed.handle();
    co_return Begun{std::move(stop), std::move(feed)};
}

}  // namespace

runtime::Task<CommandResult> play_velutone_stream(CommandContext& context, StreamOptions options) {
    const StartTicket ticket = co_await context.state.stop_all_audio(SourceKind::stream);
    auto begun = co_await begin(context, ticket, options.feed);
    if (!begun)
        co_return std::unexpected(std::string(kStoppedDuringBuffering));
    const StopToken& stop = begun->stop;
    metadata::FeedTask& feed = begun->feed;

    auto ring = co_await connect_and_buffer(options.request, stop, options.buffering_timeout);
    if (!ring)
        co_return std::unexpected(std::move(ring.error()));
    if (ticket.overtaken()) {  // where it would start playing: its threads and its feed end
        stop.stop();
        feed.abort();
        co_return std::unexpected(std::string(kStoppedDuringBuffering));
    }
    auto playing = start_playing(std::move(*ring), stop, context.emit);
    if (!playing)
        co_return std::unexpected(std::move(playing.error()));
    co_return nlohmann::ordered_json(nullptr);
}

runtime::Task<CommandResult> play_stream(CommandContext& context) {
    StreamOptions defaults;  // named: no temporary in the co_await expression (g++ 12)
    co_return co_await play_velutone_stream(context, std::move(defaults));
}

runtime::Task<CommandResult> stop_stream(CommandContext& context) {
    context.state.start_order.stop(SourceKind::stream);
    context.state.stream_stop_flag->store(true);
    end_current_stream();
    std::this_thread::sleep_for(300ms);  // blocks the worker, as the start commands' stop does
    co_await context.state.stop_metadata();
    co_return nlohmann::ordered_json(nullptr);
}

}  // namespace velutone::stream
