// The machine's active audio endpoints as the device list shows them: capture endpoints first, then
// render endpoints, each with its id, display name, kind and whether it is its kind's default.
#pragma once

#include <string>
#include <vector>

namespace corvana::platform {
class AudioBackend;
}

namespace corvana::pipeline {

struct AudioDeviceInfo {
  std::string id;    // "" when it cannot be read
  std::string name;  // "Audio {kind} {index}" when it cannot be read
  std::string kind;  // "input" or "output"
  bool is_default = false;  // id equals the default endpoint's id of the same kind ("" when unknown)
};

// Never fails: what the sound system cannot tell is left out (a kind whose enumeration fails, an
// entry that cannot be read) or filled in as above; no sound system at all gives an empty list.
// Blocks the calling thread while it asks the sound system.
[[nodiscard]] std::vector<AudioDeviceInfo> list_audio_devices(platform::AudioBackend& backend);

// A JSON array of objects with the keys id, name, kind, is_default in that order.
[[nodiscard]] std::string audio_devices_json(const std::vector<AudioDeviceInfo>& devices);

}  // namespace corvana::pipeline
