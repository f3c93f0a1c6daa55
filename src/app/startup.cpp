/*
 * Start-up helpers. run_on_own_stack runs work on a new pthread with a chosen stack size and joins
 * it before returning. build_configuration runs the context build on that thread with
 * kConfigurationStack, and runtime::guarded turns a thrown exception into an error. Any failure
 * goes to fatal, which logs it and exits with status 101.
 */
#include "app/startup.hpp"

#include "app/embedded_assets.hpp"
#include "app/shell_configuration.hpp"
#include "host/updater_plugin.hpp"
#include "log.hpp"
#include "runtime/guard.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

namespace velutone {
namespace {

// `work` points at run_on_own_stack's own parameter, which outlives the thread because that call
// joins before returning.
void* run_work(void* work) {
    (*static_cast<std::function<void()>*>(work))();
    return nullptr;
}

}  // namespace

std::expected<void, std::string> run_on_own_stack(std::size_t stack_bytes,
                                                  std::function<void()> work) {
    const auto failure = [stack_bytes](int error) {
        return std::unexpected(fmt::format("unable to create thread with {}MiB stack: {}",
                                           stack_bytes / (1024 * 1024), std::strerror(error)));
    };
    pthread_attr_t attributes;
    if (const int error = pthread_attr_init(&attributes); error != 0)
        return failure(error);
    struct Destroy {
        pthread_attr_t* attributes;
        ~Destroy() { pthread_attr_destroy(attributes); }
    } guard{&attributes};
    if (const int error = pthread_attr_setstacksize(&attributes, stack_bytes); error != 0)
        return failure(error);
    pthread_t thread;
    if (const int error = pthread_create(&thread, &attributes, run_work, &work); error != 0)
        return failure(error);
    pthread_join(thread, nullptr);
    return {};
}

host::AppContext build_configuration() {
    return build_configuration([] { return ShellConfiguration::build(EMBEDDED_ASSETS); });
}

host::AppContext build_configuration(const ConfigurationBuild& build) {
    using Built = std::expected<host::AppContext, std::string>;
    std::optional<Built> built;
    const auto started = run_on_own_stack(kConfigurationStack, [&] {
        // A build that throws fails like one that answers its error.
        built.emplace(runtime::guarded(build, runtime::fault_as_error<Built>()));
    });
    if (!started)
        fatal(started.error());
    // `built` stays empty only when the work never reached emplace; the error text is then "no
    // result".
    if (!built || !*built)
        fatal("the generated configuration failed during its creation",
              built ? built->error() : "no result");
    return std::move(**built);
}

std::expected<void, std::string> setup_updater(host::App& app) {
    return app.register_plugin(host::updater::PluginBuilder().build());
}

void fatal(std::string_view message, std::string_view error) {
    if (error.empty())
        log::err("{}", message);
    else
        log::err("{}: {}", message, error);
    // std::_Exit runs no destructors or exit handlers, so the streams are flushed first or the log
    // line could be lost.
    std::fflush(nullptr);
    std::_Exit(101);
}

}  // namespace velutone
