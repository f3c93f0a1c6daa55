/*
 * Finds the sink that outputs play on with up to two queries run through the caller's
 * RunOperation. The sink name comes from PULSE_SINK, or else from the server info's default sink.
 * That name is then looked up to get the sink's index, name, description and sample spec.
 */
#include "platform/pulse_sink.hpp"

#include <pulse/error.h>
#include <pulse/introspect.h>

#include <cstdlib>
#include <optional>

namespace velutone::platform {
namespace {

void on_server(pa_context*, const pa_server_info* info, void* user) {
    if (info != nullptr && info->default_sink_name != nullptr)
        *static_cast<std::string*>(user) = info->default_sink_name;
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* user) {
    auto* sink = static_cast<std::optional<OutputSink>*>(user);
    // Only the first answer is kept; the closing call (eol nonzero) carries no sink info.
    if (eol == 0 && info != nullptr && !*sink)
        *sink = OutputSink{info->index, info->name, info->description ? info->description : "",
                           info->sample_spec};
}

}  // namespace

std::expected<OutputSink, int> find_output_sink(pa_context* context, const RunOperation& run) {
    const char* named = std::getenv("PULSE_SINK");
    std::string name = named != nullptr ? named : "";
    if (name.empty()) {
        if (const int status = run(pa_context_get_server_info(context, on_server, &name));
            status != 0)
            return std::unexpected(status);
        // A status of 0 inside the unexpected result marks a server with no default sink, as
        // distinct from a failed query.
        if (name.empty())
            return std::unexpected(0);
    }
    std::optional<OutputSink> sink;
    if (const int status =
            run(pa_context_get_sink_info_by_name(context, name.c_str(), on_sink, &sink));
        status != 0)
        return std::unexpected(status);
    if (!sink)
        return std::unexpected(PA_ERR_NOENTITY);
    return *sink;
}

}  // namespace velutone::platform
