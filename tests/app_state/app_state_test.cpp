/*
 * Tests the shared playback state and the commands that read and change it: the position JSON,
 * single-use seek requests, position, seek and stop commands on filled and empty slots, and
 * stop_all_audio's order, first the pause, then one cancel of the metadata task, then each
 * session's stop. Fixture owns a runtime, an AppState and a command context; run blocks until a
 * task finishes, and store puts a new PlaybackShared into a slot under the slot's lock and returns
 * it, so a test can change the record the commands later read.
 */
#include "app_state.hpp"
#include "platform/driven_audio_device.hpp"
#include "runtime/runtime.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace velutone {
namespace {

using namespace std::chrono_literals;
using runtime::Task;
namespace asio = boost::asio;

struct Fixture {
    runtime::Runtime rt{2, 1};
    AppState state;
    // The context's event callback discards every event, so commands that emit events need no
    // listener.
    CommandContext context{rt, state, [](std::string_view, nlohmann::json) {}};

    template <typename T>
    T run(Task<T> task) {
        return rt.block_on(std::move(task));
    }
    template <typename T>
    std::shared_ptr<PlaybackShared> store(const Slot<T>& slot) {
        auto shared = std::make_shared<PlaybackShared>();
        // The coroutine lambda captures by reference, which holds because run blocks until the
        // task has finished.
        run([&]() -> Task<void> {
            auto access = co_await slot->lock();
            access->emplace(shared);
        }());
        return shared;
    }
    std::shared_ptr<PlaybackShared> store_ondemand() { return store(state.ondemand_session); }
    std::shared_ptr<PlaybackShared> store_local() { return store(state.local_session); }
};

TEST(PositionJson, WritesTheKeysInOrderCompactly) {
    PlaybackShared shared;
    // playing is the inverse of stopped, so a default record reports playing with both times at
    // zero.
    EXPECT_EQ(position_json(shared).dump(), R"({"position_ms":0,"duration_ms":0,"playing":true})");
    // The largest 64-bit value must appear unchanged in the output, so positions are not narrowed
    // on the way to JSON.
    shared.position_ms = 18446744073709551615ull;
    shared.duration_ms = 240000;
    shared.stopped = true;
    EXPECT_EQ(position_json(shared).dump(),
              R"({"position_ms":18446744073709551615,"duration_ms":240000,"playing":false})");
}

TEST(PlaybackShared, TakesASeekRequestExactlyOnce) {
    PlaybackShared shared;
    shared.seek_target_ms = 5000;
    // seek_target_ms keeps one request; take_seek returns it and resets it to 0, which means
    // "none", so a second take answers 0.
    shared.seek_target_ms = 7000;  // a second request replaces the first
    EXPECT_EQ(shared.take_seek(), 7000u);
    EXPECT_EQ(shared.take_seek(), 0u);
}

TEST(AppState, StartsWithTheStreamStoppedAndEverySlotEmpty) {
    Fixture f;
    // The stop flag starts true: the stream counts as stopped before anything has started.
    EXPECT_TRUE(f.state.stream_stop_flag->load());
    EXPECT_EQ(f.run(get_ondemand_position(f.context)).value(), nullptr);
    EXPECT_EQ(f.run(get_local_position(f.context)).value(), nullptr);
}

TEST(AppState, PositionCommandsAnswerTheStoredSessionsRecord) {
    Fixture f;
    auto ondemand = f.store_ondemand();
    EXPECT_EQ(f.run(get_ondemand_position(f.context)).value().dump(),
              R"({"position_ms":0,"duration_ms":0,"playing":true})");
    ondemand->position_ms = 1500;
    ondemand->duration_ms = 3000;
    // A record marked stopped stays in its slot, so the position answer reports playing false
    // instead of null.
    ondemand->stopped = true;  // completed: stays in the slot
    const auto answer = f.run(get_ondemand_position(f.context)).value();
    EXPECT_EQ(answer["position_ms"], 1500);
    EXPECT_EQ(answer["duration_ms"], 3000);
    EXPECT_EQ(answer["playing"], false);
    EXPECT_EQ(f.run(get_local_position(f.context)).value(), nullptr);
}

TEST(AppState, SeekStoresTheRequestUnchangedOrDoesNothing) {
    Fixture f;
    // With an empty slot, seek answers null and stores nothing.
    EXPECT_EQ(f.run(seek_local(f.context, 1234)).value(), nullptr);  // no session: no effect
    auto local = f.store_local();
    auto ondemand = f.store_ondemand();
    // Each round first sets 99, so every value, including 0 and the 64-bit maximum, is shown to be
    // stored exactly as given.
    for (const std::uint64_t ms : {1234ull, 0ull, 18446744073709551615ull}) {
        local->seek_target_ms = 99;
        EXPECT_EQ(f.run(seek_local(f.context, ms)).value(), nullptr);
        EXPECT_EQ(local->seek_target_ms.load(), ms);
    }
    // Seeks on the local session leave the on-demand record untouched.
    EXPECT_EQ(ondemand->seek_target_ms.load(), 0u);
    EXPECT_EQ(f.run(seek_ondemand(f.context, 42)).value(), nullptr);
    EXPECT_EQ(ondemand->seek_target_ms.load(), 42u);
}

TEST(AppState, StopAllAudioWithEmptySlotsSetsTheFlagPausesAndPrintsNothing) {
    Fixture f;
    // The flag is cleared first, so the later check shows that stop_all_audio set it.
    f.state.stream_stop_flag->store(false);
    std::string out;
    const auto start = std::chrono::steady_clock::now();
    {
        // Standard output is captured for the lifetime of the block, and the text is read before
        // the capture ends.
        test::CapturedFd capture(1);
        f.run(f.state.stop_all_audio(SourceKind::stimmton));
        out = capture.text();
    }
    // The 300 ms pause happens even when every slot is empty.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_TRUE(f.state.stream_stop_flag->load());
    EXPECT_EQ(out, "");
}

TEST(AppState, StopAllAudioPausesThenStopsTheNowPlayingTaskOnceAndEverySessionInOrder) {
    Fixture f;
    auto ondemand = f.store_ondemand();
    auto local = f.store_local();
    // A tone session over a device that never plays: its stop has no generator to wait for.
    auto host = std::make_shared<platform::DrivenAudioHost>();
    auto output = audio::output::AudioOutput::create({48000, 2}, host);
    ASSERT_TRUE(output) << output.error();
    // The output's stream must appear on the host, within 5 s, before the tone session is stored.
    ASSERT_TRUE(host->wait_for_stream(5s));
    auto tone_flag = std::make_shared<std::atomic<bool>>(false);
    f.run([&]() -> Task<void> {
        auto slot = co_await f.state.stimmton_session->lock();
        // The tone slot holds its flag, an empty thread and the output; the flag turns true when
        // the tone's stop runs.
        slot->emplace(tone_flag, std::thread(), std::move(*output));
    }());
    int cancels = 0;
    bool sessions_still_running_at_cancel = false;
    std::chrono::steady_clock::duration cancelled_after{};
    std::chrono::steady_clock::time_point start;
    f.run([&]() -> Task<void> {
        auto slot = co_await f.state.metadata_task->lock();
        // The metadata slot gets a callable that counts its calls, records the time since start
        // and whether every session was still running at that moment.
        slot->emplace([&] {
            ++cancels;
            cancelled_after = std::chrono::steady_clock::now() - start;
            sessions_still_running_at_cancel = !ondemand->stopped && !local->stopped && !*tone_flag;
        });
    }());
    f.state.stream_stop_flag->store(false);
    std::string out;
    {
        test::CapturedFd capture(1);
        start = std::chrono::steady_clock::now();
        f.run(f.state.stop_all_audio(SourceKind::stimmton));
        // The second call finds every slot empty; the count of cancels staying at 1 shows it did
        // not cancel again.
        f.run(f.state.stop_all_audio(
            SourceKind::stimmton));  // nothing left to stop: prints nothing more
        out = capture.text();
    }
    // The pause first, then the metadata task once and the sessions' own stops in slot order.
    EXPECT_TRUE(f.state.stream_stop_flag->load());
    // start is taken just before the first stop, so at least 300 ms shows the pause came before
    // the cancel; in the next check, std::min turns a missing marker into an empty substring
    // rather than an out-of-range index.
    EXPECT_GE(cancelled_after, 300ms);
    // (The tone's device prints its own lines as it starts.)
    EXPECT_EQ(out.substr(std::min(out.find("[Metadata]"), out.size())),
              "[Metadata] Stopped\n[OnDemand] Session stopped\n[Local] Session stopped\n"
              "[Stimmton] Stopped\n")
        << out;
    EXPECT_EQ(cancels, 1);
    // Every session was still running when the cancel ran, so the metadata task is stopped before
    // any session.
    EXPECT_TRUE(sessions_still_running_at_cancel);
    EXPECT_TRUE(ondemand->stopped);
    EXPECT_TRUE(local->stopped);
    EXPECT_TRUE(*tone_flag);
    // Sessions stopped by stop_all_audio leave their slots, so the position answers become null,
    // unlike a session that completed.
    EXPECT_EQ(f.run(get_ondemand_position(f.context)).value(), nullptr);
    EXPECT_EQ(f.run(get_local_position(f.context)).value(), nullptr);
}

TEST(AppState, APositionPollWaitingBehindAStopFindsTheSlotEmpty) {
    Fixture f;
    f.store_ondemand();
    std::future<void> stop;
    std::future<CommandResult> poll;
    f.run([&]() -> Task<void> {
        // While this lock is held, both the stop and the poll wait in the slot's queue.
        auto held = co_await f.state.ondemand_session->lock();
        // Both queue behind the held lock, the stop first (the lock is first come, first served).
        stop = asio::co_spawn(f.rt.executor(), f.state.stop_ondemand(), asio::use_future);
        // The pause orders the two spawns, so the stop queues before the poll.
        std::this_thread::sleep_for(200ms);
        poll = asio::co_spawn(f.rt.executor(), get_ondemand_position(f.context), asio::use_future);
        std::this_thread::sleep_for(200ms);
    }());
    stop.get();
    // The poll gets the lock only after the stop has emptied the slot, so it answers null.
    EXPECT_EQ(poll.get().value(), nullptr);
}

TEST(AppState, StopCommandsAnswerNullAndEmptyTheirSlot) {
    Fixture f;
    auto ondemand = f.store_ondemand();
    auto local = f.store_local();
    EXPECT_EQ(f.run(stop_local(f.context)).value(), nullptr);
    EXPECT_TRUE(local->stopped);
    EXPECT_FALSE(ondemand->stopped);
    EXPECT_EQ(f.run(stop_ondemand(f.context)).value(), nullptr);
    EXPECT_TRUE(ondemand->stopped);
    // A stop on an already empty slot still answers null.
    EXPECT_EQ(f.run(stop_ondemand(f.context)).value(), nullptr);  // nothing left: still null
    std::string out;
    {
        test::CapturedFd capture(1);
        // With no tone session, stop_stimmton answers null and prints nothing.
        EXPECT_EQ(f.run(stimmton::stop_stimmton(f.context)).value(), nullptr);
        out = capture.text();
    }
    EXPECT_EQ(out, "") << "no tone: nothing to stop";
}

}  // namespace
}  // namespace velutone
