#include "host/process.hpp"

#include "host/app.hpp"

namespace velutone::host::process {
namespace {

class ProcessControl final : public Plugin {
  public:
    std::string_view name() const override { return "process"; }
    std::expected<void, std::string> attach(App& app) override {
        app_ = &app;
        return {};
    }
    bool call(std::string_view function, nlohmann::json, PluginCall call) override {
        if (function != "restart")
            return false;
        call.respond(std::unexpected(app_->restart()));
        return true;
    }

  private:
    App* app_ = nullptr;  // borrowed: the application outlives its plugins
};

}  // namespace

std::shared_ptr<Plugin> init() {
    return std::make_shared<ProcessControl>();
}

}  // namespace velutone::host::process
