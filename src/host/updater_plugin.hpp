// The self-updater plugin, registered by the program's setup step once the window exists.
//
// Page functions:
//   "plugin:updater|check" {} → null, or {version, currentVersion, notes, pubDate, rid};
//   "plugin:updater|download_and_install" {rid, onEvent} → null once installed; progress goes to
//       the callback `onEvent` as {event: "Started", data: {contentLength}},
//       {event: "Progress", data: {chunkLength}}, {event: "Finished"}.
// On attach it reads its endpoint, key and install mode from the configuration's plugin settings
// "updater"; missing or malformed settings fail the registration.
#pragma once

#include "host/plugin.hpp"
#include "host/updater.hpp"

#include <memory>

namespace velutone::host::updater {

class PluginBuilder {
  public:
    // The default settings: the update module's backend.
    PluginBuilder() : factory_(make_backend) {}
    PluginBuilder& backend(BackendFactory factory) {
        factory_ = std::move(factory);
        return *this;
    }
    std::shared_ptr<Plugin> build() const;

  private:
    BackendFactory factory_;
};

// A download event as the page receives it.
nlohmann::json to_json(const DownloadEvent& event);

}  // namespace velutone::host::updater
