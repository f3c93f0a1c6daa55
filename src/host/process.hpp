// The process-control plugin. Page function: "plugin:process|restart" {} ends this process and
// starts the program again (it answers only with the error when that fails). Ending the process
// ("plugin:process|exit") is not granted to the page and not offered.
#pragma once

#include "host/plugin.hpp"

#include <memory>

namespace velutone::host::process {

std::shared_ptr<Plugin> init();

}  // namespace velutone::host::process
