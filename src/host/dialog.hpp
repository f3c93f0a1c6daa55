// The native-dialog plugin: file dialogs and message dialogs, modal to the window "main".
//
// Page functions (all answered when the dialog closes):
//   "plugin:dialog|open" {directory?, multiple?, title?, defaultPath?} → the chosen path, an
//       array of paths when `multiple`, or null when cancelled;
//   "plugin:dialog|save" {title?, defaultPath?} → the chosen path or null;
//   "plugin:dialog|message" {message, title?, kind?: "info"|"warning"|"error",
//       buttons?: "ok"|"ok_cancel"|"yes_no"} → true for OK/Yes, false otherwise.
// Its page script replaces `alert` with a message dialog and `confirm` with an OK/Cancel dialog
// whose answer arrives asynchronously (a Promise<boolean>).
#pragma once

#include "host/plugin.hpp"

#include <memory>

namespace velutone::host::dialog {

std::shared_ptr<Plugin> init();

}  // namespace velutone::host::dialog
