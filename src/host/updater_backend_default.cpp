// The program's updater backend: the update module with the system's CA store for the update
// host. This is the file's only definition so that a test build of the program can link its own
// `make_backend` instead (tests/e2e/update_seam.cpp); keep anything else out of it.
#include "host/updater_backend.hpp"

namespace velutone::host::updater {

std::expected<std::unique_ptr<Backend>, std::string> make_backend(const Settings& settings) {
    return make_update_backend(settings, "", running_executable());
}

}  // namespace velutone::host::updater
