// Stand-in until the update module provides make_backend: every call answers "not built yet".
#include "host/updater.hpp"

namespace velutone::host::updater {
namespace {

class Unavailable final : public Backend {
  public:
    std::expected<std::optional<Release>, std::string> check() override {
        return std::unexpected(std::string("not built yet"));
    }
    std::expected<void, std::string> download_and_install(
        const Release&, const std::function<void(const DownloadEvent&)>&) override {
        return std::unexpected(std::string("not built yet"));
    }
};

}  // namespace

std::expected<std::unique_ptr<Backend>, std::string> make_backend(const Settings&) {
    return std::make_unique<Unavailable>();
}

}  // namespace velutone::host::updater
