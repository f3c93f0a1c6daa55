// The script the host runs in the page before any of the page's own: it defines the frozen
// global `window.__VELUTONE__` (docs/bridge.md) and posts calls to the message handler
// `kBridgeHandlerName`.
#pragma once

#include <string_view>

namespace velutone::host {

inline constexpr std::string_view kBridgeHandlerName = "velutone";

std::string_view bridge_script();

}  // namespace velutone::host
