/*
 * Asks one audio session for the endpoints of both flows and writes the resulting list as JSON.
 * For each flow the default endpoint's id is fetched first, then compared with the id of every
 * endpoint read.
 */
#include "pipeline/audio_devices.h"

#include "platform/audio_capture.h"
#include "runtime/json_writer.h"
#include "runtime/text.h"

namespace corvana::pipeline {

std::vector<AudioDeviceInfo> list_audio_devices(platform::AudioBackend& backend) {
  std::vector<AudioDeviceInfo> out;
  auto session = backend.open_session();
  // A session that cannot be opened looks to the caller like a machine without audio devices.
  if (!session) return out;
  const std::pair<platform::AudioFlow, const char*> kinds[] = {{platform::AudioFlow::capture, "input"},
                                                                {platform::AudioFlow::render, "output"}};
  for (const auto& [flow, kind] : kinds) {
    auto default_id = (*session)->default_endpoint(flow);
    // A failed default lookup does not stop the listing; the endpoints of this kind are still
    // read.
    const std::string def = default_id ? std::move(*default_id) : std::string();
    auto endpoints = (*session)->endpoints(flow);
    if (!endpoints) continue;
    for (size_t i = 0; i < endpoints->size(); ++i) {
      const auto& e = (*endpoints)[i];
      if (!e) continue;  // unreadable: no entry, and later entries keep their index
      AudioDeviceInfo d;
      d.id = e->id.value_or("");
      // The index is the position in the sound system's own list: if entry 0 was unreadable, a
      // nameless entry 1 is still "Audio input 1".
      d.name = e->name ? *e->name : "Audio " + std::string(kind) + " " + std::to_string(i);
      d.kind = kind;
      d.is_default = d.id == def;
      out.push_back(std::move(d));
    }
  }
  return out;
}

std::string audio_devices_json(const std::vector<AudioDeviceInfo>& devices) {
  std::string text;
  json::Writer w(text);
  w.begin_array();
  for (const auto& d : devices) {
    w.begin_object();
    w.key("id");
    // Ids and names come from the system and pass through utf8_lossy before they are written; the
    // kind is one of two literals and needs no such step.
    w.string(rt::utf8_lossy(d.id));
    w.key("name");
    w.string(rt::utf8_lossy(d.name));
    w.key("kind");
    w.string(d.kind);
    w.key("is_default");
    w.boolean(d.is_default);
    w.end_object();
  }
  w.end_array();
  return text;
}

}  // namespace corvana::pipeline
