// The now-playing feed: a WebSocket connection to the station that learns the song on air,
// keeps the last one process-wide and tells the page of every change.
//
// `spawn_metadata_task` starts the feed task (`start_metadata_stream`) on its own strand of the
// runtime; the returned `FeedTask` is the handle that `AppState::metadata_task` keeps, and
// `FeedTask::abort()` ends the task at its current or next waiting point (connecting, sending the
// subscription, waiting for a message, the 5 s pause). An announcement has no waiting point, so
// an abort never separates storing a song from its event and its line.
//
// Lines: "[Metadata] Connected to orvenna_velutone", "[Metadata] {artist} — {title}" and
// "[Metadata] WebSocket closed, reconnecting..." on standard output; "[Metadata] WebSocket
// error: {}" and "[Metadata] Error: {}, reconnecting in 5s..." on standard error.
//
// Threads: the feed runs on runtime workers (one strand per task); `get_current` from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "command_context.hpp"
#include "metadata/messages.hpp"
#include "metadata_task.hpp"
#include "net/wss_client.hpp"
#include "runtime/abort.hpp"
#include "runtime/runtime.hpp"

namespace velutone::metadata {

inline constexpr std::string_view kStationName = "orvenna_velutone";
inline constexpr std::string_view kFeedPath = "/api/live/nowplaying/websocket";
inline constexpr std::string_view kEventName = "now-playing";
inline constexpr std::chrono::seconds kReconnectPause{5};

// The song on air.
struct NowPlaying {
    std::string artist;
    std::string title;
    bool operator==(const NowPlaying&) const = default;
};

// {"artist":...,"title":...}: the event's payload and the answer of `get_now_playing`.
nlohmann::json to_json(const NowPlaying& song);

// The last announced song of the process; empty until the first announcement, never emptied.
class LastNowPlaying {
  public:
    void replace(NowPlaying song);
    std::optional<NowPlaying> copy() const;

  private:
    mutable std::mutex mutex_;
    std::optional<NowPlaying> value_;
};
extern LastNowPlaying LAST_NOW_PLAYING;

// A copy of LAST_NOW_PLAYING. Any thread.
std::optional<NowPlaying> get_current();

// Command body of `get_now_playing` (answered at once by the router): the current song, or null
// before the first announcement of the process. Never fails.
CommandResult get_now_playing();

// The current song in the `subs` value of the answer to the connection: the entries in key
// order, each entry's `publications` in order, the first element that reads as a publication
// with a song. An entry without a `publications` array ends the search with no song.
std::optional<NowPlaying> extract_from_subs(const nlohmann::json& subs);

// The song pair last announced on one connection; empty at the start of each connection.
struct LastPair {
    std::string artist;
    std::string title;
};

// Acts on one text message of a connection: announces the song of the answer to the
// connection, then the pushed one, each only when it differs from `last`. A message that does
// not read as a `WsMessage` changes nothing.
void handle_text(std::string_view text, LastPair& last, const EventSink& emit);

// Where the feed connects, and the pause between connections (settable for tests).
struct FeedOptions {
    net::WssAddress address;
    std::chrono::milliseconds pause = kReconnectPause;
};

// The station's feed address from the build settings.
FeedOptions default_feed_options();

// One connection from connecting to its end: success after a close, the end of the stream or a
// read error; "WebSocket connect failed: {}" or "Subscribe failed: {}" otherwise. Runs on the
// strand of `abort`; returns early (without a line) once the abort is requested.
runtime::Task<std::expected<void, std::string>> connect_and_listen(const EventSink& emit,
                                                                   const net::WssAddress& address,
                                                                   runtime::Abort& abort);

// The feed task: connections without end, `options.pause` apart, until aborted.
runtime::Task<void> start_metadata_stream(EventSink emit, FeedOptions options,
                                          std::shared_ptr<runtime::Abort> abort);

// The handle of a running feed task.
class FeedTask {
  public:
    // Requests the abort; not awaited. Any thread.
    void abort() const { abort_->request(); }
    // True once the task has ended (for tests). Any thread.
    bool finished() const { return finished_->load(); }
    // The handle that `AppState::metadata_task` keeps: its cancel requests the abort.
    TaskHandle handle() const {
        return TaskHandle([abort = abort_] { abort->request(); });
    }

  private:
    friend FeedTask spawn_metadata_task(boost::asio::any_io_executor, EventSink, FeedOptions);
    FeedTask(std::shared_ptr<runtime::Abort> abort, std::shared_ptr<std::atomic<bool>> finished)
        : abort_(std::move(abort)), finished_(std::move(finished)) {}

    std::shared_ptr<runtime::Abort> abort_;
    std::shared_ptr<std::atomic<bool>> finished_;
};

// Starts the feed task on a new strand of `executor`.
FeedTask spawn_metadata_task(boost::asio::any_io_executor executor, EventSink emit,
                             FeedOptions options = default_feed_options());

}  // namespace velutone::metadata
