/*
 * A test fills the public fields, then hands the backend to the code under test, which queries
 * devices, opens a stream and starts it. Nothing runs in the background: sample callbacks run on
 * the thread that calls start() or deliver_later(), so the first blocks have all arrived when
 * start() returns. Streams keep a reference to the backend and read its fields at that moment, so
 * the backend must outlive them. The counters and the list of opened ids let a test check what was
 * asked for.
 */
#pragma once
// An audio backend whose devices, formats and failures a test sets up, and
// whose streams deliver the test's blocks as soon as they are started.
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "platform/audio.h"

namespace murmurly::testing {

using platform::AudioError;
using platform::AudioFailure;
using platform::InputFormat;
using platform::SampleFormat;

struct FakeDevice {
  std::string id;
  std::optional<std::string> name;
  // Holds a result, so one device can fail its format query while the others answer.
  platform::AudioResult<InputFormat> format = InputFormat{48000, 2, SampleFormat::i16};
};

// Interleaved blocks of one sample type, delivered in order on start.
using FakeBlocks = std::variant<std::vector<std::vector<std::int16_t>>, std::vector<std::vector<std::uint16_t>>,
                                std::vector<std::vector<float>>>;

class FakeAudioBackend final : public platform::AudioBackend {
 public:
  std::vector<FakeDevice> devices;
  std::optional<std::string> default_id;
  std::optional<AudioError> enumerate_error;
  std::optional<AudioError> default_error;
  std::optional<AudioError> open_error;
  std::optional<AudioError> start_error;
  std::chrono::milliseconds open_delay{0};  // a device that is slow to open
  FakeBlocks blocks = std::vector<std::vector<std::int16_t>>{};
  // Delivered by deliver_later() to the stream started last, of the same type.
  FakeBlocks later_blocks = std::vector<std::vector<std::int16_t>>{};

  // Counts failed calls too.
  int enumerations = 0;
  std::vector<std::string> opened;  // device ids, in order
  std::shared_ptr<int> live_streams = std::make_shared<int>(0);

  platform::AudioResult<std::vector<platform::AudioDevice>> input_devices() override {
    ++enumerations;
    if (enumerate_error) return std::unexpected(*enumerate_error);
    std::vector<platform::AudioDevice> out;
    for (const auto& d : devices) out.push_back({d.id, d.name});
    return out;
  }

  platform::AudioResult<std::optional<platform::AudioDevice>> default_input_device() override {
    if (default_error) return std::unexpected(*default_error);
    // No default device is a success with an empty value, distinct from default_error.
    if (!default_id) return std::optional<platform::AudioDevice>();
    const auto& d = find(*default_id);
    return std::optional(platform::AudioDevice{d.id, d.name});
  }

  platform::AudioResult<InputFormat> default_input_format(const platform::AudioDevice& device) override {
    return find(device.id).format;
  }

  // The blocks that come while a recording goes on; the stream must still live.
  void deliver_later() {
    if (later_) later_();
  }

  platform::AudioResult<std::unique_ptr<platform::InputStream>> open_input_stream(
      const platform::AudioDevice& device, const InputFormat&, platform::SampleCallback on_samples,
      platform::StreamErrorCallback on_error) override {
    // Noted before the delay and the error check, so failed attempts are listed as well. The id is
    // not looked up in devices.
    opened.push_back(device.id);
    std::this_thread::sleep_for(open_delay);
    if (open_error) return std::unexpected(*open_error);
    return std::make_unique<Stream>(*this, std::move(on_samples), std::move(on_error));
  }

 private:
  std::function<void()> later_;

  const FakeDevice& find(const std::string& id) const {
    for (const auto& d : devices)
      if (d.id == id) return d;
    // An id missing from devices is a mistake in the test's setup, so it throws instead of
    // returning an AudioError.
    throw std::logic_error("fake audio backend: no device " + id);
  }

  class Stream final : public platform::InputStream {
   public:
    Stream(FakeAudioBackend& backend, platform::SampleCallback on_samples, platform::StreamErrorCallback on_error)
        : backend_(backend), live_(backend.live_streams), on_samples_(std::move(on_samples)),
          on_error_(std::move(on_error)) {
      ++*live_;
    }
    ~Stream() override {
      --*live_;
      // The hook captures this stream's address; left set, deliver_later() would call into a
      // destroyed object.
      backend_.later_ = nullptr;
    }

    platform::AudioStatus start() override {
      if (backend_.start_error) return std::unexpected(*backend_.start_error);
      deliver(backend_.blocks);
      // Set only after the first blocks went out, and not at all when start_error is set.
      backend_.later_ = [this] { deliver(backend_.later_blocks); };
      return {};
    }

    void deliver(const FakeBlocks& blocks) {
      std::visit(
          [&]<class T>(const std::vector<std::vector<T>>& each) {
            // The callback must take the blocks' sample type, or std::get throws
            // std::bad_variant_access. This holds even with no blocks: a float callback with the
            // default empty 16-bit list throws on start().
            auto& callback = std::get<std::function<void(std::span<const T>)>>(on_samples_);
            for (const auto& block : each) callback(std::span<const T>(block));
          },
          blocks);
    }

   private:
    FakeAudioBackend& backend_;
    std::shared_ptr<int> live_;
    platform::SampleCallback on_samples_;
    platform::StreamErrorCallback on_error_;
  };
};

}  // namespace murmurly::testing
