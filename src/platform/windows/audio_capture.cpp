// The audio endpoints through Windows Core Audio (COM): the device enumerator for the endpoints, their
// ids and friendly names, an IAudioClient per capture in shared mode with an event that signals data,
// and its IAudioCaptureClient for the packets.
#include "platform/audio_capture.h"

// windows.h first (through win32.h); the GUIDs of the Core Audio interfaces are defined in this file.
#include "platform/windows/win32.h"

#include <initguid.h>

#include <audioclient.h>
#include <functiondiscoverykeys_devpkey.h>
#include <ksmedia.h>
#include <mmdeviceapi.h>
#include <objbase.h>
#include <propvarutil.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/os_error.h"
#include "platform/windows/com.h"

namespace corvana::platform {
namespace {

using win32::Com;
using win32::TaskMem;

// The system has no message for most of the audio client's own codes; their names say what happened.
const char* audio_client_code_name(HRESULT hr) {
  struct Named {
    HRESULT code;
    const char* name;
  };
  static constexpr Named kNames[] = {
      {AUDCLNT_E_NOT_INITIALIZED, "AUDCLNT_E_NOT_INITIALIZED"},
      {AUDCLNT_E_ALREADY_INITIALIZED, "AUDCLNT_E_ALREADY_INITIALIZED"},
      {AUDCLNT_E_WRONG_ENDPOINT_TYPE, "AUDCLNT_E_WRONG_ENDPOINT_TYPE"},
      {AUDCLNT_E_DEVICE_INVALIDATED, "AUDCLNT_E_DEVICE_INVALIDATED"},
      {AUDCLNT_E_NOT_STOPPED, "AUDCLNT_E_NOT_STOPPED"},
      {AUDCLNT_E_BUFFER_TOO_LARGE, "AUDCLNT_E_BUFFER_TOO_LARGE"},
      {AUDCLNT_E_OUT_OF_ORDER, "AUDCLNT_E_OUT_OF_ORDER"},
      {AUDCLNT_E_UNSUPPORTED_FORMAT, "AUDCLNT_E_UNSUPPORTED_FORMAT"},
      {AUDCLNT_E_INVALID_SIZE, "AUDCLNT_E_INVALID_SIZE"},
      {AUDCLNT_E_DEVICE_IN_USE, "AUDCLNT_E_DEVICE_IN_USE"},
      {AUDCLNT_E_BUFFER_OPERATION_PENDING, "AUDCLNT_E_BUFFER_OPERATION_PENDING"},
      {AUDCLNT_E_THREAD_NOT_REGISTERED, "AUDCLNT_E_THREAD_NOT_REGISTERED"},
      {AUDCLNT_E_ENDPOINT_CREATE_FAILED, "AUDCLNT_E_ENDPOINT_CREATE_FAILED"},
      {AUDCLNT_E_SERVICE_NOT_RUNNING, "AUDCLNT_E_SERVICE_NOT_RUNNING"},
      {AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED, "AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED"},
      {AUDCLNT_E_EVENTHANDLE_NOT_SET, "AUDCLNT_E_EVENTHANDLE_NOT_SET"},
      {AUDCLNT_E_BUFFER_SIZE_ERROR, "AUDCLNT_E_BUFFER_SIZE_ERROR"},
      {AUDCLNT_E_BUFFER_ERROR, "AUDCLNT_E_BUFFER_ERROR"},
      {AUDCLNT_E_INVALID_DEVICE_PERIOD, "AUDCLNT_E_INVALID_DEVICE_PERIOD"},
  };
  for (const auto& n : kNames) {
    if (n.code == hr) return n.name;
  }
  return nullptr;
}

// What failed, the HRESULT in hexadecimal and what the system says of it:
// "IAudioClient::GetService failed: HRESULT 0x88890003 (AUDCLNT_E_WRONG_ENDPOINT_TYPE)".
std::string hresult_text(std::string_view call, HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(static_cast<uint32_t>(hr)));
  std::string text(call);
  text.append(" failed: HRESULT ").append(code);
  std::string message = win32::narrow_lossy(win32::system_message(static_cast<DWORD>(hr)));
  if (message.empty()) {
    if (const char* name = audio_client_code_name(hr)) message = name;
  }
  if (!message.empty()) text.append(" (").append(message).append(")");
  return text;
}

Error hresult_error(std::string_view call, HRESULT hr) { return make_error(hresult_text(call, hr)); }

Error no_interface(std::string_view call) { return make_error(std::string(call) + " returned no interface"); }

EDataFlow data_flow(AudioFlow flow) { return flow == AudioFlow::render ? eRender : eCapture; }

Result<Com<IMMDeviceEnumerator>> make_enumerator() {
  Com<IMMDeviceEnumerator> e;
  const HRESULT hr =
      ::CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator, e.put_void());
  if (FAILED(hr)) return hresult_error("CoCreateInstance(MMDeviceEnumerator)", hr);
  if (!e) return no_interface("CoCreateInstance(MMDeviceEnumerator)");
  return e;
}

// The endpoint's id, or the failure.
Result<std::string> endpoint_id(IMMDevice& device) {
  TaskMem<wchar_t> id;
  const HRESULT hr = device.GetId(&id.p);
  if (FAILED(hr)) return hresult_error("IMMDevice::GetId", hr);
  if (id.p == nullptr) return make_error("IMMDevice::GetId returned no text");
  return Result<std::string>(boost::system::in_place_value, win32::narrow_lossy(id.p));
}

// The endpoint's friendly name from its property store; nullopt when any step fails.
std::optional<std::string> friendly_name(IMMDevice& device) {
  Com<IPropertyStore> store;
  if (FAILED(device.OpenPropertyStore(STGM_READ, store.put())) || !store) return std::nullopt;
  PROPVARIANT value;
  ::PropVariantInit(&value);
  std::optional<std::string> name;
  if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &value))) {
    TaskMem<wchar_t> text;
    if (SUCCEEDED(::PropVariantToStringAlloc(value, &text.p)) && text.p != nullptr) {
      name = win32::narrow_lossy(text.p);
    }
  }
  ::PropVariantClear(&value);
  return name;
}

// The stream formats the mix format may come in: plain PCM, plain float, or the extensible form.
constexpr WORD kFormatPcm = 1;
constexpr WORD kFormatFloat = 3;
constexpr WORD kFormatExtensible = 0xFFFE;
constexpr WORD kExtensibleSize = 22;

class WasapiStream final : public CaptureStream {
 public:
  WasapiStream(Com<IMMDevice> device, Com<IAudioClient> client, bool loopback)
      : device_(std::move(device)), client_(std::move(client)), loopback_(loopback) {}

  ~WasapiStream() override {
    // Interfaces go in the reverse order of their making: capture client, audio client, endpoint.
    reader_.reset();
    client_.reset();
    device_.reset();
  }

  Result<AudioFormat> mix_format() override {
    TaskMem<WAVEFORMATEX> format;
    const HRESULT hr = client_->GetMixFormat(&format.p);
    if (FAILED(hr)) return hresult_error("IAudioClient::GetMixFormat", hr);
    if (format.p == nullptr) return make_error("IAudioClient::GetMixFormat returned no format");
    const WAVEFORMATEX& f = *format.p;
    const bool readable = f.wFormatTag == kFormatPcm || f.wFormatTag == kFormatFloat ||
                          (f.wFormatTag == kFormatExtensible && f.cbSize == kExtensibleSize);
    if (!readable) {
      char text[96];
      std::snprintf(text, sizeof text, "unreadable mix format (format tag 0x%04X, cbSize %u)",
                    static_cast<unsigned>(f.wFormatTag), static_cast<unsigned>(f.cbSize));
      return make_error(text);
    }
    return AudioFormat{static_cast<uint32_t>(f.nSamplesPerSec), static_cast<uint32_t>(f.nChannels)};
  }

  std::optional<int64_t> device_period() override {
    REFERENCE_TIME default_period = 0;
    REFERENCE_TIME minimum_period = 0;
    if (FAILED(client_->GetDevicePeriod(&default_period, &minimum_period))) return std::nullopt;
    return static_cast<int64_t>(minimum_period);
  }

  Status initialize(const AudioFormat& format, int64_t buffer_duration) override {
    // Always 32-bit float at the mix format's rate and channel count; the system converts to it.
    WAVEFORMATEXTENSIBLE wfx{};
    wfx.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    wfx.Format.nChannels = static_cast<WORD>(format.channels);
    wfx.Format.nSamplesPerSec = format.rate;
    wfx.Format.nAvgBytesPerSec = format.rate * format.channels * 4;
    wfx.Format.nBlockAlign = static_cast<WORD>(format.channels * 4);
    wfx.Format.wBitsPerSample = 32;
    wfx.Format.cbSize = kExtensibleSize;
    wfx.Samples.wValidBitsPerSample = 32;
    // The first n speaker positions for n channels; beyond the 18 defined positions, none.
    wfx.dwChannelMask = format.channels >= 1 && format.channels <= 18 ? (DWORD{1} << format.channels) - 1 : 0;
    wfx.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    DWORD flags =
        AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
    if (loopback_) flags |= AUDCLNT_STREAMFLAGS_LOOPBACK;
    const HRESULT hr = client_->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, buffer_duration, 0,
                                           reinterpret_cast<const WAVEFORMATEX*>(&wfx), nullptr);
    if (FAILED(hr)) return hresult_error("IAudioClient::Initialize", hr);
    channels_ = format.channels;
    return {};
  }

  Status arm_data_event() override {
    // Auto-reset, initially unsignalled, unnamed.
    win32::Handle event(::CreateEventA(nullptr, FALSE, FALSE, nullptr));
    if (!event.valid()) return make_error("CreateEventA failed: " + os_error_text(static_cast<int>(::GetLastError())));
    const HRESULT hr = client_->SetEventHandle(event.get());
    if (FAILED(hr)) return hresult_error("IAudioClient::SetEventHandle", hr);
    event_ = std::move(event);
    return {};
  }

  Status open_reader() override {
    Com<IAudioCaptureClient> reader;
    const HRESULT hr = client_->GetService(IID_IAudioCaptureClient, reader.put_void());
    if (FAILED(hr)) return hresult_error("IAudioClient::GetService", hr);
    if (!reader) return no_interface("IAudioClient::GetService");
    reader_ = std::move(reader);
    return {};
  }

  Status start() override {
    const HRESULT hr = client_->Start();
    if (FAILED(hr)) return hresult_error("IAudioClient::Start", hr);
    return {};
  }

  void wait(std::chrono::milliseconds limit) override {
    // The result does not matter: the packets are polled after a time-out all the same.
    if (event_.valid()) ::WaitForSingleObject(event_.get(), static_cast<DWORD>(limit.count()));
  }

  Result<uint32_t> next_packet_frames() override {
    UINT32 frames = 0;
    const HRESULT hr = reader_->GetNextPacketSize(&frames);
    if (FAILED(hr)) return hresult_error("IAudioCaptureClient::GetNextPacketSize", hr);
    return static_cast<uint32_t>(frames);
  }

  Result<PacketRead> read_packet(std::span<float> into) override {
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    const HRESULT hr = reader_->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
    if (FAILED(hr)) return hresult_error("IAudioCaptureClient::GetBuffer", hr);
    const size_t samples = static_cast<size_t>(frames) * channels_;
    PacketRead read{static_cast<uint32_t>(frames), (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0};
    std::optional<Error> failure;
    if (samples > into.size()) {
      failure = make_error("packet of " + std::to_string(frames) + " frames is larger than the buffer of " +
                           std::to_string(channels_ == 0 ? 0 : into.size() / channels_) + " frames");
    } else if (!read.silent && samples != 0) {
      std::memcpy(into.data(), data, samples * sizeof(float));
    }
    // The packet is given back at once, also when it could not be taken.
    const HRESULT released = reader_->ReleaseBuffer(frames);
    if (failure) return *failure;
    if (FAILED(released)) return hresult_error("IAudioCaptureClient::ReleaseBuffer", released);
    return read;
  }

  void stop() override {
    if (client_) client_->Stop();
  }

 private:
  Com<IMMDevice> device_;
  Com<IAudioClient> client_;
  Com<IAudioCaptureClient> reader_;
  win32::Handle event_;
  bool loopback_;
  uint32_t channels_ = 0;
};

// COM objects of one thread. The endpoints found by the last enumeration or default lookup are kept,
// so that activating one of them uses the very endpoint that was found.
class WasapiSession final : public AudioSession {
 public:
  Result<std::vector<std::optional<AudioEndpoint>>> endpoints(AudioFlow flow) override {
    std::vector<std::optional<AudioEndpoint>> out;
    auto enumerator = make_enumerator();
    if (!enumerator) return enumerator.error();
    Com<IMMDeviceCollection> collection;
    const HRESULT hr = (*enumerator)->EnumAudioEndpoints(data_flow(flow), DEVICE_STATE_ACTIVE, collection.put());
    if (FAILED(hr)) return hresult_error("IMMDeviceEnumerator::EnumAudioEndpoints", hr);
    if (!collection) return no_interface("IMMDeviceEnumerator::EnumAudioEndpoints");
    found_.clear();
    UINT count = 0;
    // A count that cannot be read lists nothing: no device is found, and the device list shows none.
    if (FAILED(collection->GetCount(&count))) return out;
    out.reserve(count);
    for (UINT i = 0; i < count; ++i) {
      Com<IMMDevice> device;
      if (FAILED(collection->Item(i, device.put())) || !device) {
        out.emplace_back(std::nullopt);
        continue;
      }
      AudioEndpoint endpoint;
      if (auto id = endpoint_id(*device)) endpoint.id = std::move(*id);
      endpoint.name = friendly_name(*device);
      if (endpoint.id) found_.push_back(Found{flow, *endpoint.id, std::move(device)});
      out.emplace_back(std::move(endpoint));
    }
    return out;
  }

  Result<std::string> default_endpoint(AudioFlow flow) override {
    auto enumerator = make_enumerator();
    if (!enumerator) return enumerator.error();
    Com<IMMDevice> device;
    const HRESULT hr = (*enumerator)->GetDefaultAudioEndpoint(data_flow(flow), eConsole, device.put());
    if (FAILED(hr)) return hresult_error("IMMDeviceEnumerator::GetDefaultAudioEndpoint", hr);
    if (!device) return no_interface("IMMDeviceEnumerator::GetDefaultAudioEndpoint");
    auto id = endpoint_id(*device);
    if (!id) return id.error();
    found_.push_back(Found{flow, *id, std::move(device)});
    return id;
  }

  Result<std::unique_ptr<CaptureStream>> activate(const std::string& id, AudioFlow flow) override {
    Com<IMMDevice> device;
    for (auto f = found_.begin(); f != found_.end(); ++f) {
      if (f->flow == flow && f->id == id) {
        device = std::move(f->device);
        found_.erase(f);
        break;
      }
    }
    if (!device) {
      // Not found through this session: look the id up directly.
      auto enumerator = make_enumerator();
      if (!enumerator) return enumerator.error();
      const HRESULT hr = (*enumerator)->GetDevice(win32::widen(id).c_str(), device.put());
      if (FAILED(hr)) return hresult_error("IMMDeviceEnumerator::GetDevice", hr);
      if (!device) return no_interface("IMMDeviceEnumerator::GetDevice");
    }
    Com<IAudioClient> client;
    const HRESULT hr = device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, client.put_void());
    if (FAILED(hr)) return hresult_error("IMMDevice::Activate", hr);
    if (!client) return no_interface("IMMDevice::Activate");
    return std::unique_ptr<CaptureStream>(
        std::make_unique<WasapiStream>(std::move(device), std::move(client), flow == AudioFlow::render));
  }

 private:
  struct Found {
    AudioFlow flow;
    std::string id;
    Com<IMMDevice> device;
  };
  std::vector<Found> found_;
};

class WasapiBackend final : public AudioBackend {
 public:
  Result<std::unique_ptr<AudioSession>> open_session() override {
    // The calling thread joins the multithreaded apartment and stays in it: nothing uninitialises COM
    // on it afterwards. A thread already in another apartment can still use the objects made here.
    const HRESULT hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr) && hr != RPC_E_CHANGED_MODE) return hresult_error("CoInitializeEx", hr);
    return std::unique_ptr<AudioSession>(std::make_unique<WasapiSession>());
  }
};

struct ThreadStart {
  std::wstring name;
  std::function<void()> body;
};

DWORD WINAPI run_thread(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  // Named threads show in debuggers and crash reports; Windows before 10 (1607) cannot name them.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description != nullptr) set_description(::GetCurrentThread(), start->name.c_str());
  auto body = std::move(start->body);
  start.reset();
  body();
  return 0;
}

}  // namespace

Status AudioBackend::start_thread(std::string name, std::function<void()> body) {
  auto start = std::make_unique<ThreadStart>(ThreadStart{win32::widen(name), std::move(body)});
  HANDLE thread = ::CreateThread(nullptr, 0, run_thread, start.get(), 0, nullptr);
  if (thread == nullptr) {
    return make_error(os_error_text(static_cast<int>(::GetLastError())));  // `start` (and the body) go here
  }
  start.release();
  ::CloseHandle(thread);  // detached: nobody joins it
  return {};
}

std::shared_ptr<AudioBackend> make_system_audio_backend() { return std::make_shared<WasapiBackend>(); }

}  // namespace corvana::platform
