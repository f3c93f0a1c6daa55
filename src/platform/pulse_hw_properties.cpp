// Device properties from the PulseAudio server: the sink that outputs play on (pulse_sink.hpp)
// stands for the default output device (id = sink index + 1, so that 0 stays "none"), its
// sample rate for the nominal rate.
// A sink's rate is fixed while it exists, so the rate list is that one rate and a "set" only
// succeeds when it asks for the rate already in force. Statuses are libpulse error codes.
#include "platform/hw_properties.hpp"
#include "platform/pulse_sink.hpp"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>

#include <chrono>
#include <cmath>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace velutone::platform {
namespace {

constexpr auto kServerTimeout = std::chrono::seconds(5);

struct MainloopDeleter {
    void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
struct ContextDeleter {
    void operator()(pa_context* c) const {
        pa_context_disconnect(c);
        pa_context_unref(c);
    }
};
struct OperationDeleter {
    void operator()(pa_operation* o) const { pa_operation_unref(o); }
};
using OperationPtr = std::unique_ptr<pa_operation, OperationDeleter>;

// One short-lived connection to the server with a private blocking main loop.
class PulseConnection {
  public:
    static std::expected<PulseConnection, HwStatus> open() {
        PulseConnection c;
        c.loop_.reset(pa_mainloop_new());
        if (!c.loop_)
            return std::unexpected(PA_ERR_INTERNAL);
        c.context_.reset(pa_context_new(pa_mainloop_get_api(c.loop_.get()), "velutone-hw"));
        if (!c.context_)
            return std::unexpected(PA_ERR_INTERNAL);
        if (pa_context_connect(c.context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return std::unexpected(c.error());
        const auto ready = c.run_until([&] {
            const auto state = pa_context_get_state(c.context_.get());
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        });
        if (ready != 0)
            return std::unexpected(ready);
        if (pa_context_get_state(c.context_.get()) != PA_CONTEXT_READY)
            return std::unexpected(c.error());
        return c;
    }

    pa_context* context() { return context_.get(); }

    // Iterates the loop until `done()` holds; a failed context or the time-out is a status.
    template <typename Done>
    HwStatus run_until(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + kServerTimeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return PA_ERR_TIMEOUT;
            // Wait for events, waking at least every 100 ms to check the deadline.
            if (pa_mainloop_prepare(loop_.get(), 100'000) < 0 ||
                pa_mainloop_poll(loop_.get()) < 0 || pa_mainloop_dispatch(loop_.get()) < 0)
                return PA_ERR_CONNECTIONTERMINATED;
            if (!done() && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get())))
                return error();
        }
        return 0;
    }

    // Runs an introspection operation to its end.
    HwStatus complete(pa_operation* op) {
        if (op == nullptr)
            return error();
        OperationPtr guard(op);
        const auto status =
            run_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
        if (status == 0 && pa_operation_get_state(op) != PA_OPERATION_DONE)
            return error();
        return status;
    }

  private:
    PulseConnection() = default;
    HwStatus error() const {
        const int e = context_ ? pa_context_errno(context_.get()) : PA_ERR_INTERNAL;
        return e == 0 ? PA_ERR_UNKNOWN : e;
    }

    std::unique_ptr<pa_mainloop, MainloopDeleter> loop_;
    std::unique_ptr<pa_context, ContextDeleter> context_;
};

struct SinkAnswer {
    std::optional<std::uint32_t> index;
    std::uint32_t rate = 0;
};

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* user) {
    auto* answer = static_cast<SinkAnswer*>(user);
    if (eol == 0 && info != nullptr && !answer->index) {
        answer->index = info->index;
        answer->rate = info->sample_spec.rate;
    }
}

HwResult<SinkAnswer> sink_by_index(HwDeviceId id) {
    if (id == 0)
        return {PA_ERR_NOENTITY, {}};
    auto connection = PulseConnection::open();
    if (!connection)
        return {connection.error(), {}};
    SinkAnswer answer;
    const auto status = connection->complete(
        pa_context_get_sink_info_by_index(connection->context(), id - 1, on_sink, &answer));
    if (status != 0)
        return {status, {}};
    if (!answer.index)
        return {PA_ERR_NOENTITY, {}};
    return {0, answer};
}

class PulseHardwareProperties : public HardwareProperties {
  public:
    // The sink that outputs play on; a missing sink is a failure status, a server without a
    // default sink answers device 0 with status 0.
    HwResult<HwDeviceId> default_output_device() override {
        auto connection = PulseConnection::open();
        if (!connection)
            return {connection.error(), 0};
        const auto sink = find_output_sink(
            connection->context(), [&](pa_operation* op) { return connection->complete(op); });
        if (!sink)
            return {sink.error(), 0};
        return {0, sink->index + 1};
    }

    HwResult<double> nominal_sample_rate(HwDeviceId device) override {
        const auto sink = sink_by_index(device);
        return {sink.status, static_cast<double>(sink.value.rate)};
    }

    HwStatus set_nominal_sample_rate(HwDeviceId device, double rate) override {
        const auto sink = sink_by_index(device);
        if (sink.status != 0)
            return sink.status;
        return std::trunc(rate) == static_cast<double>(sink.value.rate) ? 0 : PA_ERR_NOTSUPPORTED;
    }

    HwResult<std::uint32_t> available_rates_size(HwDeviceId device) override {
        const auto sink = sink_by_index(device);
        return {sink.status, sink.status == 0 ? static_cast<std::uint32_t>(kRateRangeBytes) : 0};
    }

    HwResult<std::vector<RateRange>> available_rates(HwDeviceId device,
                                                     std::size_t count) override {
        const auto sink = sink_by_index(device);
        if (sink.status != 0)
            return {sink.status, {}};
        std::vector<RateRange> ranges;
        if (count > 0) {
            const auto rate = static_cast<double>(sink.value.rate);
            ranges.push_back({rate, rate});
        }
        return {0, std::move(ranges)};
    }
};

}  // namespace

std::shared_ptr<HardwareProperties> pulse_hardware_properties() {
    static const auto instance = std::make_shared<PulseHardwareProperties>();
    return instance;
}

}  // namespace velutone::platform
