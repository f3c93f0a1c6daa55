// The link-opener plugin: hands addresses to the system's default handler instead of the window.
//
// Page functions: "plugin:opener|open_url" {url} → null; only addresses whose scheme the
// permission table's `opener_url_schemes` lists (mailto, tel, http, https) are opened, others
// are refused. With link handling on, its page script takes over a primary-button click, without
// Alt or Meta and not already handled by the page, on a link to such an address that opens a new
// window (target "_blank") or is clicked with Ctrl or Shift.
#pragma once

#include "host/plugin.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velutone::host::opener {

// Whether `url` is a valid absolute URI whose scheme (any case) is one of `schemes` (lower case).
bool in_scope(std::string_view url, const std::vector<std::string>& schemes);

std::shared_ptr<Plugin> init(bool handle_links);

}  // namespace velutone::host::opener
