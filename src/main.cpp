// The program's entry point: configures the web-view host and runs its event loop.
#include "app/startup.hpp"
#include "app_state.hpp"
#include "commands.hpp"
#include "host/app.hpp"
#include "host/dialog.hpp"
#include "host/opener.hpp"
#include "host/process.hpp"


#include <memory>

using namespace velutone;

namespace {

// The command router, installed as the handler of the page's commands once the host exists.
host::Bridge::InvokeHandler command_router(host::App& app) {
    auto router = std::make_shared<CommandRouter>(
        CommandContext{app.runtime(), app.state<AppState>(), app.event_sink()},
        production_command_bodies());
    return [router](std::string_view name, nlohmann::json args, host::Bridge::Respond respond) {
        return router->route(name, std::move(args), std::move(respond));
    };
}

}  // namespace

int main() {
    auto builder = host::Builder::default_builder()           // 1. the host's defaults
                       .plugin(host::opener::init(true))      // 2. link opener, link handling on
                       .plugin(host::dialog::init())          // 3. native dialogs
                       .plugin(host::process::init())         // 4. process control
                       .setup(setup_updater)                  // 5. runs once the window exists
                       .manage(std::make_shared<AppState>())  // 6. the session registry
                       .invoke_handler(command_router);       // 7. the program's commands
    auto context = build_configuration();                     // 8. on its own 8 MiB thread
    const auto ran = std::move(builder).run(std::move(context));  // 9.-11. the event loop
    fatal("error while running orvenna-velutone", ran.error());
}
