#include "platform/audio_backends.hpp"

namespace velutone::platform {
namespace {

class SystemAudioHost : public AudioHost {
  public:
    std::unique_ptr<OutputDevice> default_output_device() override {
        if (auto device = pulse_default_output_device())
            return device;
        return alsa_default_output_device();
    }
};

}  // namespace

std::shared_ptr<AudioHost> default_audio_host() {
    static const auto host = std::make_shared<SystemAudioHost>();
    return host;
}

}  // namespace velutone::platform
