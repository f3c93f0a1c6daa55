#include "stream/mod.hpp"

#include <boost/asio/steady_timer.hpp>
#include <thread>

#include "app_state.hpp"
#include "audio/output.hpp"
#include "log.hpp"
#include "stream/decode_thread.hpp"

namespace velutone::stream {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Waits for the initial buffer; the order of the checks is the one the page's messages rely on.
runtime::Task<std::expected<void, std::string>> wait_for_initial_buffer(
    const StreamReader& ring, const StopToken& stop, std::chrono::seconds timeout) {
    const auto start = std::chrono::steady_clock::now();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        if (ring.has_initial_buffer())
            co_return std::expected<void, std::string>();
        if (stop.stop_requested())
            co_return std::unexpected(std::string("Stream stopped during buffering"));
        timer.expires_after(kBufferingPoll);
        co_await timer.async_wait(asio::use_awaitable);
        const auto waited = std::chrono::steady_clock::now() - start;
        if (std::chrono::duration_cast<std::chrono::seconds>(waited) >= timeout)
            co_return std::unexpected(std::string("Initial buffering timeout"));
    }
}

}  // namespace

runtime::Task<CommandResult> play_velutone_stream(CommandContext& context, StreamOptions options) {
    AppState& state = context.state;
    co_await state.stop_all_audio();
    const StopToken stop = begin_stream(state.stream_stop_flag);
    state.stream_stop_flag->store(false);

    const metadata::FeedTask feed =
        metadata::spawn_metadata_task(context.runtime.executor(), context.emit, options.feed);
    {
        auto slot = co_await state.metadata_task->lock();
        *slot = feed.handle();
    }

    StreamReader ring;
    auto response = co_await start_http_thread(options.request, ring, stop);
    if (!response)
        co_return std::unexpected(std::move(response.error()));
    auto buffered = co_await wait_for_initial_buffer(ring, stop, options.buffering_timeout);
    if (!buffered)
        co_return std::unexpected(std::move(buffered.error()));

    const std::uint32_t rate = audio::output::AudioOutput::probe_best_format();
    auto output = audio::output::AudioOutput::create({rate, 2});
    if (!output)
        co_return std::unexpected(std::move(output.error()));
    audio::ChunkSender sender = output->take_sender();
    log::out("[Stream] Audio: {} kHz, device", rate / 1000);
    auto decoding = start_decode_thread(ring, stop, std::move(sender), rate);
    std::move(*output).abandon();
    if (!decoding)
        co_return std::unexpected(std::move(decoding.error()));
    co_return nlohmann::ordered_json(nullptr);
}

runtime::Task<CommandResult> play_stream(CommandContext& context) {
    StreamOptions defaults;  // named: no temporary in the co_await expression (g++ 12)
    co_return co_await play_velutone_stream(context, std::move(defaults));
}

runtime::Task<CommandResult> stop_stream(CommandContext& context) {
    context.state.stream_stop_flag->store(true);
    end_current_stream();
    std::this_thread::sleep_for(300ms);  // blocks the worker, as the start commands' stop does
    co_await context.state.stop_metadata();
    co_return nlohmann::ordered_json(nullptr);
}

}  // namespace velutone::stream
