// WASAPI shared-mode loopback on the default render endpoint. One capture thread per stream owns
// every COM object, in the multithreaded apartment; the reader only takes blocks from a bounded
// queue, so a slow reader loses sound instead of holding the device.
#include <windows.h>

#include <audioclient.h>
#include <mmdeviceapi.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "audio/block_queue.h"
#include "audio/source.h"
#include "audio/wasapi_win.h"

namespace tolvo::audio {
namespace {

using namespace std::chrono_literals;

constexpr auto kPoll = 10ms;
constexpr auto kReadWait = 200ms;
constexpr REFERENCE_TIME kBuffer = 2'000'000;  // 200 ms in 100 ns units

template <typename T>
class Com {
 public:
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() {
    if (p_) p_->Release();
  }
  T** put() { return &p_; }
  void** putVoid() { return reinterpret_cast<void**>(&p_); }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }

 private:
  T* p_ = nullptr;
};

class WasapiStream final : public platform::AudioStream {
 public:
  base::Status start() {
    std::promise<base::Status> ready;
    auto done = ready.get_future();
    thread_ =
        std::jthread([this, r = std::move(ready)](std::stop_token st) mutable { run(st, r); });
    return done.get();
  }
  ~WasapiStream() override { close(); }

  platform::AudioFormat format() const override { return format_; }

  base::Result<std::vector<float>> read() override { return blocks_.read(kReadWait); }

  void close() override { thread_.request_stop(); }

 private:
  void run(std::stop_token st, std::promise<base::Status>& ready) {
    const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(init)) {
      ready.set_value(base::fail(hresultText("CoInitializeEx", init)));
      return;
    }
    capture(st, ready);
    CoUninitialize();
  }

  void capture(std::stop_token st, std::promise<base::Status>& ready) {
    auto fail = [&](std::string text) { ready.set_value(base::fail(std::move(text))); };
    Com<IMMDeviceEnumerator> devices;
    HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                  __uuidof(IMMDeviceEnumerator), devices.putVoid());
    if (FAILED(hr)) return fail(hresultText("MMDeviceEnumerator", hr));
    Com<IMMDevice> device;
    hr = devices->GetDefaultAudioEndpoint(eRender, eConsole, device.put());
    if (FAILED(hr)) return fail(hresultText("no hay altavoces ni salida de sonido", hr));
    Com<IAudioClient> client;
    hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.putVoid());
    if (FAILED(hr)) return fail(hresultText("IAudioClient", hr));
    WAVEFORMATEX* mix = nullptr;
    hr = client->GetMixFormat(&mix);
    if (FAILED(hr)) return fail(hresultText("GetMixFormat", hr));
    struct FreeMix {
      WAVEFORMATEX* p;
      ~FreeMix() { CoTaskMemFree(p); }
    } freeMix{mix};
    auto kind = checkMixFormat(*mix);
    if (!kind) return fail(kind.error().text());
    hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, kBuffer, 0, mix,
                            nullptr);
    if (FAILED(hr)) return fail(hresultText("no se puede capturar el sonido", hr));
    Com<IAudioCaptureClient> cap;
    hr = client->GetService(__uuidof(IAudioCaptureClient), cap.putVoid());
    if (FAILED(hr)) return fail(hresultText("IAudioCaptureClient", hr));
    hr = client->Start();
    if (FAILED(hr)) return fail(hresultText("Start", hr));
    struct Stop {
      IAudioClient* c;
      ~Stop() { c->Stop(); }
    } stopOnExit{&*client};

    const int channels = mix->nChannels;
    format_ = {int(mix->nSamplesPerSec), channels};
    ready.set_value({});

    std::mutex waitMu;
    std::condition_variable_any tick;
    while (!st.stop_requested()) {
      if (auto e = drain(*cap, *kind, channels)) {
        blocks_.fail(std::move(*e));
        return;
      }
      std::unique_lock lock(waitMu);
      tick.wait_for(lock, st, kPoll, [] { return false; });
    }
  }

  // Takes every packet the device has ready; the failure text when a call fails.
  std::optional<std::string> drain(IAudioCaptureClient& cap, SampleKind kind, int channels) {
    while (true) {
      UINT32 next = 0;
      HRESULT hr = cap.GetNextPacketSize(&next);
      if (FAILED(hr)) return hresultText("GetNextPacketSize", hr);
      if (next == 0) return std::nullopt;
      BYTE* data = nullptr;
      UINT32 frames = 0;
      DWORD flags = 0;
      hr = cap.GetBuffer(&data, &frames, &flags, nullptr, nullptr);
      if (FAILED(hr)) return hresultText("GetBuffer", hr);
      std::vector<float> block(std::size_t(frames) * std::size_t(channels), 0.0f);
      if (!(flags & AUDCLNT_BUFFERFLAGS_SILENT) && data && frames) {
        convertSamples(kind, data, block.size(), block.data());
      }
      cap.ReleaseBuffer(frames);
      (void)blocks_.push(std::move(block));
    }
  }

  platform::AudioFormat format_;
  BlockQueue blocks_;
  std::jthread thread_;  // last: joined before the rest goes
};

class WasapiSource final : public platform::AudioSource {
 public:
  base::Result<std::unique_ptr<platform::AudioStream>> open() override {
    auto s = std::make_unique<WasapiStream>();
    if (auto st = s->start(); !st) return std::unexpected(st.error());
    return s;
  }
};

}  // namespace

std::shared_ptr<platform::AudioSource> systemSource(const base::LoggerPtr&) {
  return std::make_shared<WasapiSource>();
}

}  // namespace tolvo::audio
