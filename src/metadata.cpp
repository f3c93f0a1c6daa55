/*
 * Follows a station's now-playing feed over a WebSocket and publishes song changes.
 * spawn_metadata_task starts start_metadata_stream on a strand with a shared Abort. That loop
 * calls connect_and_listen, which connects, subscribes and passes each text message to
 * handle_text; whenever a connection ends, the loop pauses and reconnects. Each new artist and
 * title pair is stored in LAST_NOW_PLAYING, emitted as an event and logged, and get_now_playing
 * reads the stored copy from any thread.
 */
#include "metadata.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "build_settings.hpp"
#include "log.hpp"
#include "runtime/guard.hpp"

namespace velutone::metadata {

namespace asio = boost::asio;

// Written from the feed's strand and read by commands on other threads, hence the mutex inside.
LastNowPlaying LAST_NOW_PLAYING;

namespace {

// Produces {"subs":{"station:<kStationName>":{"recover":true}}}.
std::string subscribe_text() {
    nlohmann::json recover = {{"recover", true}};
    nlohmann::json channel = {{fmt::format("station:{}", kStationName), recover}};
    return nlohmann::json{{"subs", channel}}.dump();
}

void announce(const SongData& song, LastPair& last, const EventSink& emit) {
    // Only a change of artist or title is announced. A repeat of the last pair leaves the store,
    // the event and the log untouched.
    if (song.artist == last.artist && song.title == last.title)
        return;
    last = LastPair{song.artist, song.title};
    NowPlaying now{song.artist, song.title};
    LAST_NOW_PLAYING.replace(now);
    if (emit)
        emit(kEventName, to_json(now));
    log::out("[Metadata] {} — {}", log::outside(now.artist), log::outside(now.title));
}

}  // namespace

nlohmann::json to_json(const NowPlaying& song) {
    // nlohmann orders keys by name, which is also the record's order: artist, title.
    return nlohmann::json{{"artist", song.artist}, {"title", song.title}};
}

void LastNowPlaying::replace(NowPlaying song) {
    std::lock_guard lock(mutex_);
    value_ = std::move(song);
}

std::optional<NowPlaying> LastNowPlaying::copy() const {
    std::lock_guard lock(mutex_);
    return value_;
}

std::optional<NowPlaying> get_current() {
    return LAST_NOW_PLAYING.copy();
}

CommandResult get_now_playing() {
    const auto song = get_current();
    // The ordered_json copy keeps the artist, title order the map gave it. With nothing stored
    // yet, the answer is null.
    return song ? nlohmann::ordered_json(to_json(*song)) : nlohmann::ordered_json(nullptr);
}

// The first publication that parses and carries now-playing data wins, and unparseable
// publications are skipped. An entry that is not an object, or that lacks a publications array,
// ends the search with nothing.
std::optional<NowPlaying> extract_from_subs(const nlohmann::json& subs) {
    if (!subs.is_object())
        return std::nullopt;
    for (const auto& [key, entry] : subs.items()) {  // ascending byte order of the keys
        if (!entry.is_object())
            return std::nullopt;
        const auto publications = entry.find("publications");
        if (publications == entry.end() || !publications->is_array())
            return std::nullopt;
        for (const auto& element : *publications) {
            auto value = json::from_generic(element);
            if (!value)
                continue;
            auto pub = read_pub_data(*value);
            if (!pub || !pub->data.np)
                continue;
            const SongData& song = pub->data.np->now_playing.song;
            return NowPlaying{song.artist, song.title};
        }
    }
    return std::nullopt;
}

void handle_text(std::string_view text, LastPair& last, const EventSink& emit) {
    auto message = read_ws_message(text);
    if (!message)
        return;
    // A message can carry both a connect backlog and a publication. The connect's song is
    // announced first, so a publication of the same song is then suppressed.
    if (message->connect && message->connect->subs) {
        if (auto song = extract_from_subs(*message->connect->subs))
            announce(SongData{song->artist, song->title}, last, emit);
    }
    if (message->pub && message->pub->data.np)
        announce(message->pub->data.np->now_playing.song, last, emit);
}

FeedOptions default_feed_options() {
    return FeedOptions{
        net::wss_address(build::kStationHost, std::string(kFeedPath), build::kStationCaBundle)};
}

runtime::Task<std::expected<void, std::string>> connect_and_listen(const EventSink& emit,
                                                                   const net::WssAddress& address,
                                                                   runtime::Abort& abort) {
    using Kind = net::WssClient::Received::Kind;
    const std::expected<void, std::string> ok;
    net::WssClient ws(abort.strand());
    // The scope keeps the interrupt hook in place for the whole connection, so an abort breaks off
    // a pending connect, send or receive.
    auto scope = abort.on_request([&ws] { ws.interrupt(); });

    auto connected = co_await ws.connect(address, kMaxFrameBytes);
    // Abort is checked before each result, so a connection broken off by abort counts as a clean
    // end whatever the operation returned.
    if (abort.requested())
        co_return ok;
    if (!connected)
        co_return std::unexpected("WebSocket connect failed: " + connected.error());

    std::string subscription = subscribe_text();
    auto sent = co_await ws.send_text(std::move(subscription));
    if (abort.requested())
        co_return ok;
    if (!sent)
        co_return std::unexpected("Subscribe failed: " + sent.error());

    log::out("[Metadata] Connected to {}", kStationName);
    // Fresh for each connection, so after a reconnect the current song is announced again.
    LastPair last;
    for (;;) {
        auto message = co_await ws.receive();
        if (abort.requested())
            co_return ok;
        switch (message.kind) {
            case Kind::text:
                handle_text(message.data, last, emit);
                break;
            case Kind::binary:
                break;
            // A socket error is logged here and reported as a normal end, so the caller prints the
            // "closed, reconnecting" line.
            case Kind::error:
                log::err("[Metadata] WebSocket error: {}", message.data);
                co_return ok;
            case Kind::close:
            case Kind::end:
                co_return ok;
        }
    }
}

runtime::Task<void> start_metadata_stream(EventSink emit, FeedOptions options,
                                          std::shared_ptr<runtime::Abort> abort) {
    // A connection whose work throws ends like one that fails: the error line, then a reconnect.
    const auto connection_fault = runtime::fault_as_error<std::expected<void, std::string>>();
    for (;;) {
        auto connection = connect_and_listen(emit, options.address, *abort);
        // guarded turns an exception from the connection into an error result, so it takes the
        // same reconnect path as a failed connect.
        auto result = co_await runtime::guarded(std::move(connection), connection_fault);
        if (abort->requested())
            co_return;
        if (result) {
            log::out("[Metadata] WebSocket closed, reconnecting...");
        } else {
            log::err("[Metadata] Error: {}, reconnecting in 5s...", result.error());
        }
        // The timer runs on the abort's strand, and an abort cancels it. as_tuple keeps that
        // cancellation from throwing, and the check after the wait ends the loop.
        asio::steady_timer pause(abort->strand(), options.pause);
        {
            auto scope = abort->on_request([&pause] { pause.cancel(); });
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        if (abort->requested())
            co_return;
    }
}

FeedTask spawn_metadata_task(asio::any_io_executor executor, EventSink emit, FeedOptions options) {
    runtime::Abort::Strand strand = asio::make_strand(executor);
    auto abort = std::make_shared<runtime::Abort>(strand);
    // Set when the coroutine ends, whether by abort or by an exception escaping the loop. The
    // returned FeedTask holds it together with the abort.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(strand, start_metadata_stream(std::move(emit), std::move(options), abort),
                   [finished](std::exception_ptr error) {
                       finished->store(true);
                       if (error)  // a fault outside a connection ends the task, not the process
                           log::err("[Metadata] Error: {}", runtime::what(error));
                   });
    return FeedTask(std::move(abort), std::move(finished));
}

}  // namespace velutone::metadata
