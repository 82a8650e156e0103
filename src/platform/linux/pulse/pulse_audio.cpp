#include "platform/linux/pulse/pulse_audio.h"
#include "platform/linux/pulse/pulse_loop_lock.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <pulse/pulseaudio.h>

namespace murmurly::platform {

namespace {

// A server that accepts the connection but never answers must not hang a
// command; local servers answer in milliseconds.
constexpr std::chrono::seconds kServerTimeout{5};
// The server's default fragment for recording is about two seconds, which
// would hold back the start of a recording and make the stop wait as long
// for the last words (see drain). 10 ms blocks cost the audio thread a
// hundred short wake-ups a second.
constexpr std::chrono::milliseconds kFragment{10};

std::string server_text(int error) { return pa_strerror(error); }

AudioError timeout_error() {
  return {AudioFailure::backend, fmt::format("the sound server did not answer within {} s", kServerTimeout.count())};
}

using LoopLock = PulseLoopLock;

// One client connection with its own event thread. Every member but open()
// and the destructor expects the loop lock to be held.
class Connection {
 public:
  static AudioResult<std::unique_ptr<Connection>> open();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  int last_error() const { return pa_context_errno(context_); }
  void wake() const { pa_threaded_mainloop_signal(loop_, 0); }

  // Waits until done() holds or the time-out passes; false on time-out.
  bool wait_for(const std::function<bool()>& done, std::chrono::microseconds timeout = kServerTimeout);
  // Runs an operation to its end; false on time-out (the operation is cancelled).
  bool complete(pa_operation* operation, std::chrono::microseconds timeout = kServerTimeout);

  // Called (on the event thread) when the connection to the server is lost.
  void on_lost(std::function<void(const std::string&)> handler) { on_lost_ = std::move(handler); }

 private:
  Connection() = default;
  static void state_changed(pa_context* context, void* self);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::function<void(const std::string&)> on_lost_;
};

AudioResult<std::unique_ptr<Connection>> Connection::open() {
  std::unique_ptr<Connection> connection(new Connection());
  connection->loop_ = pa_threaded_mainloop_new();
  if (!connection->loop_) return audio_failure(AudioFailure::backend, "cannot create the sound server event loop");
  if (pa_threaded_mainloop_start(connection->loop_) < 0)
    return audio_failure(AudioFailure::backend, "cannot start the sound server event thread");

  LoopLock lock(connection->loop_);
  connection->context_ = pa_context_new(pa_threaded_mainloop_get_api(connection->loop_), "Murmurly");
  if (!connection->context_) return audio_failure(AudioFailure::backend, "cannot create a sound server client");
  pa_context_set_state_callback(connection->context_, &Connection::state_changed, connection.get());
  auto* context = connection->context_;
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0)
    return audio_failure(AudioFailure::backend,
                         fmt::format("cannot connect to the sound server: {}", server_text(pa_context_errno(context))));
  const bool settled = connection->wait_for([context] {
    auto state = pa_context_get_state(context);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  });
  if (!settled) return std::unexpected(timeout_error());
  if (pa_context_get_state(context) != PA_CONTEXT_READY)
    return audio_failure(AudioFailure::backend,
                         fmt::format("cannot connect to the sound server: {}", server_text(pa_context_errno(context))));
  return connection;
}

Connection::~Connection() {
  if (!loop_) return;
  if (context_) {
    LoopLock lock(loop_);
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

void Connection::state_changed(pa_context* context, void* self) {
  auto* connection = static_cast<Connection*>(self);
  auto state = pa_context_get_state(context);
  if (!PA_CONTEXT_IS_GOOD(state) && connection->on_lost_)
    connection->on_lost_(fmt::format("lost the connection to the sound server: {}", server_text(pa_context_errno(context))));
  connection->wake();
}

bool Connection::wait_for(const std::function<bool()>& done, std::chrono::microseconds timeout) {
  struct Deadline {
    Connection* connection = nullptr;
    bool passed = false;
  } deadline{this};
  pa_time_event* timer = pa_context_rttime_new(
      context_, pa_rtclock_now() + static_cast<pa_usec_t>(timeout.count()),
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
        auto* d = static_cast<Deadline*>(user);
        d->passed = true;
        d->connection->wake();
      },
      &deadline);
  while (!done() && !deadline.passed) pa_threaded_mainloop_wait(loop_);
  if (timer) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
  return done();
}

bool Connection::complete(pa_operation* operation, std::chrono::microseconds timeout) {
  if (!operation) return true;  // refused at once; the caller reads last_error()
  const bool finished =
      wait_for([operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }, timeout);
  if (!finished) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  return finished;
}

// What the core needs to know of one source.
struct SourceSnapshot {
  std::string name;
  std::string description;
  bool is_monitor = false;
  pa_sample_spec spec{};
};

SourceSnapshot snapshot(const pa_source_info& info) {
  return {info.name ? info.name : "", info.description ? info.description : "",
          info.monitor_of_sink != PA_INVALID_INDEX, info.sample_spec};
}

// Every capture source; monitors of outputs are not microphones.
AudioResult<std::vector<SourceSnapshot>> list_sources(Connection& connection) {
  struct Query {
    Connection* connection = nullptr;
    std::vector<SourceSnapshot> sources;
    int error = 0;
    bool ended = false;
  } query;
  query.connection = &connection;
  auto* operation = pa_context_get_source_info_list(
      connection.context(),
      [](pa_context* context, const pa_source_info* info, int eol, void* user) {
        auto* q = static_cast<Query*>(user);
        if (eol < 0) q->error = pa_context_errno(context);
        if (eol != 0) {
          q->ended = true;
          q->connection->wake();
          return;
        }
        if (info && info->monitor_of_sink == PA_INVALID_INDEX) q->sources.push_back(snapshot(*info));
      },
      &query);
  if (!connection.complete(operation)) return std::unexpected(timeout_error());
  if (!operation || query.error || !query.ended) {
    int error = query.error ? query.error : connection.last_error();
    return audio_failure(AudioFailure::backend, fmt::format("cannot list the sound sources: {}", server_text(error)));
  }
  return std::move(query.sources);
}

// The named source; device_gone when the server has no source of that name.
AudioResult<SourceSnapshot> find_source(Connection& connection, const std::string& name) {
  struct Query {
    Connection* connection = nullptr;
    std::optional<SourceSnapshot> source;
    int error = 0;
  } query;
  query.connection = &connection;
  auto* operation = pa_context_get_source_info_by_name(
      connection.context(), name.c_str(),
      [](pa_context* context, const pa_source_info* info, int eol, void* user) {
        auto* q = static_cast<Query*>(user);
        if (eol < 0) q->error = pa_context_errno(context);
        if (info && eol == 0) q->source = snapshot(*info);
        if (eol != 0) q->connection->wake();
      },
      &query);
  if (!connection.complete(operation)) return std::unexpected(timeout_error());
  if (query.source) return std::move(*query.source);
  int error = query.error ? query.error : connection.last_error();
  if (error == PA_ERR_NOENTITY) return audio_failure(AudioFailure::device_gone, fmt::format("no source named {}", name));
  return audio_failure(AudioFailure::backend, fmt::format("cannot read the sound source {}: {}", name, server_text(error)));
}

AudioResult<std::string> default_source_name(Connection& connection) {
  struct Query {
    Connection* connection = nullptr;
    std::optional<std::string> name;
  } query;
  query.connection = &connection;
  auto* operation = pa_context_get_server_info(
      connection.context(),
      [](pa_context*, const pa_server_info* info, void* user) {
        auto* q = static_cast<Query*>(user);
        q->name = info && info->default_source_name ? info->default_source_name : "";
        q->connection->wake();
      },
      &query);
  if (!connection.complete(operation)) return std::unexpected(timeout_error());
  if (!query.name)
    return audio_failure(AudioFailure::backend,
                         fmt::format("cannot read the sound server's settings: {}", server_text(connection.last_error())));
  return std::move(*query.name);
}

AudioDevice to_device(const SourceSnapshot& source) {
  AudioDevice device{source.name, std::nullopt};
  if (!source.description.empty()) device.name = source.description;
  return device;
}

// The server converts to whatever format a client asks for, so every source
// is offered in the nearest format the core converts: 16-bit and narrower
// sources as signed 16-bit, deeper ones as float.
SampleFormat client_format(pa_sample_format_t source_format) {
  switch (source_format) {
    case PA_SAMPLE_U8:
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW:
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      return SampleFormat::i16;
    default:
      return SampleFormat::f32;
  }
}

AudioFailure stream_failure_kind(int error) {
  switch (error) {
    case PA_ERR_NOENTITY:
    case PA_ERR_KILLED:
      return AudioFailure::device_gone;
    case PA_ERR_NOTSUPPORTED:
    case PA_ERR_TOOLARGE:
      return AudioFailure::config_unsupported;
    case PA_ERR_INVALID:
      return AudioFailure::invalid_argument;
    default:
      return AudioFailure::backend;
  }
}

class PulseInputStream final : public InputStream {
 public:
  static AudioResult<std::unique_ptr<InputStream>> open(const AudioDevice& device, const InputFormat& format,
                                                        SampleCallback on_samples, StreamErrorCallback on_error);
  ~PulseInputStream() override;
  AudioStatus start() override;
  void drain(std::chrono::milliseconds limit) override;

 private:
  PulseInputStream(std::unique_ptr<Connection> connection, SampleCallback on_samples, StreamErrorCallback on_error)
      : connection_(std::move(connection)), on_samples_(std::move(on_samples)), on_error_(std::move(on_error)) {}

  AudioStatus connect(const AudioDevice& device, const pa_sample_spec& spec);
  static void readable(pa_stream* stream, std::size_t, void* self);
  static void state_changed(pa_stream* stream, void* self);
  void deliver(const void* data, std::size_t bytes);
  void report(const std::string& description);

  std::unique_ptr<Connection> connection_;
  pa_stream* stream_ = nullptr;
  SampleCallback on_samples_;
  StreamErrorCallback on_error_;
  bool started_ = false;
  bool reported_ = false;  // one line per stream: a lost server also fails the stream
  std::uint64_t delivered_bytes_ = 0;  // read from the server since the start, gaps included
  bool draining_ = false;
};

AudioResult<std::unique_ptr<InputStream>> PulseInputStream::open(const AudioDevice& device, const InputFormat& format,
                                                                 SampleCallback on_samples,
                                                                 StreamErrorCallback on_error) {
  pa_sample_spec spec{PA_SAMPLE_INVALID, format.sample_rate, static_cast<std::uint8_t>(format.channels)};
  if (format.format == SampleFormat::i16) spec.format = PA_SAMPLE_S16NE;
  if (format.format == SampleFormat::f32) spec.format = PA_SAMPLE_FLOAT32NE;
  if (format.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec))
    return audio_failure(AudioFailure::config_unsupported,
                         fmt::format("cannot record {} channels at {} Hz in this format", format.channels,
                                     format.sample_rate));

  auto connection = Connection::open();
  if (!connection) return std::unexpected(std::move(connection).error());
  std::unique_ptr<PulseInputStream> stream(
      new PulseInputStream(std::move(*connection), std::move(on_samples), std::move(on_error)));
  if (auto connected = stream->connect(device, spec); !connected) return std::unexpected(std::move(connected).error());
  return stream;
}

AudioStatus PulseInputStream::connect(const AudioDevice& device, const pa_sample_spec& spec) {
  auto& connection = *connection_;
  LoopLock lock(connection.loop());
  stream_ = pa_stream_new(connection.context(), "Dictation", &spec, nullptr);
  if (!stream_) {
    int error = connection.last_error();
    return audio_failure(stream_failure_kind(error), server_text(error));
  }
  pa_stream_set_state_callback(stream_, &PulseInputStream::state_changed, this);
  pa_stream_set_read_callback(stream_, &PulseInputStream::readable, this);

  pa_buffer_attr buffer{};
  buffer.maxlength = static_cast<std::uint32_t>(-1);
  buffer.tlength = buffer.prebuf = buffer.minreq = static_cast<std::uint32_t>(-1);
  buffer.fragsize = static_cast<std::uint32_t>(
      pa_usec_to_bytes(std::chrono::duration_cast<std::chrono::microseconds>(kFragment).count(), &spec));
  // Corked until start(); not moved to another source when this one goes away,
  // so a recording never silently switches microphones.
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(stream_, device.id.c_str(), &buffer, flags) < 0) {
    int error = connection.last_error();
    return audio_failure(stream_failure_kind(error), server_text(error));
  }
  auto* stream = stream_;
  if (!connection.wait_for([stream] {
        auto state = pa_stream_get_state(stream);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
      }))
    return std::unexpected(timeout_error());
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
    int error = connection.last_error();
    return audio_failure(stream_failure_kind(error), server_text(error));
  }
  connection.on_lost([this](const std::string& description) { report(description); });
  return {};
}

AudioStatus PulseInputStream::start() {
  auto& connection = *connection_;
  LoopLock lock(connection.loop());
  if (pa_stream_get_state(stream_) != PA_STREAM_READY)
    return audio_failure(AudioFailure::device_gone, server_text(connection.last_error()));
  struct Result {
    Connection* connection = nullptr;
    std::optional<bool> success;
  } result;
  result.connection = &connection;
  auto* operation = pa_stream_cork(
      stream_, 0,
      [](pa_stream*, int success, void* user) {
        auto* r = static_cast<Result*>(user);
        r->success = success != 0;
        r->connection->wake();
      },
      &result);
  if (!connection.complete(operation)) return std::unexpected(timeout_error());
  if (pa_stream_get_state(stream_) != PA_STREAM_READY)
    return audio_failure(AudioFailure::device_gone, server_text(connection.last_error()));
  if (!result.success || !*result.success)
    return audio_failure(AudioFailure::backend,
                         fmt::format("cannot start recording: {}", server_text(connection.last_error())));
  started_ = true;
  return {};
}

// The server reports where the recording stands: the bytes it has queued for
// this stream plus what the source has captured but not yet passed on. Every
// byte up to there is the user's speech before the stop; it arrives within a
// fragment or two.
void PulseInputStream::drain(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto& connection = *connection_;
  LoopLock lock(connection.loop());
  auto ready = [this] { return pa_stream_get_state(stream_) == PA_STREAM_READY; };
  if (!started_ || !ready()) return;
  auto* update = pa_stream_update_timing_info(
      stream_, [](pa_stream*, int, void* user) { static_cast<Connection*>(user)->wake(); }, &connection);
  if (!update || !connection.complete(update, limit) || !ready()) return;
  pa_usec_t recorded = 0;
  const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
  if (!timing || pa_stream_get_time(stream_, &recorded) < 0) return;
  // A device that passes audio on in bursts (a virtual one, or one whose
  // driver reports no latency) does not count what it heard since its last
  // burst: its next one, posted after this moment, holds it.
  const std::uint64_t posted = timing->write_index > 0 ? static_cast<std::uint64_t>(timing->write_index) : 0;
  const std::uint64_t target =
      std::max<std::uint64_t>(pa_usec_to_bytes(recorded, pa_stream_get_sample_spec(stream_)), posted + 1);
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return;
  draining_ = true;
  connection.wait_for([&] { return delivered_bytes_ >= target || !ready(); }, left);
  draining_ = false;
}

PulseInputStream::~PulseInputStream() {
  {
    LoopLock lock(connection_->loop());
    connection_->on_lost(nullptr);
    if (stream_) {
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
  }
  // Stops the event thread: after this no callback of ours can run.
  connection_.reset();
}

void PulseInputStream::readable(pa_stream* stream, std::size_t, void* self) {
  auto* input = static_cast<PulseInputStream*>(self);
  while (pa_stream_readable_size(stream) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    if (data) input->deliver(data, bytes);  // no data: a gap the server could not fill; skipped
    pa_stream_drop(stream);
    input->delivered_bytes_ += bytes;
  }
  if (input->draining_) input->connection_->wake();
}

void PulseInputStream::deliver(const void* data, std::size_t bytes) {
  std::visit(
      [&]<class T>(const std::function<void(std::span<const T>)>& callback) {
        // The server hands out whole frames, so the block is aligned for T.
        if (callback) callback(std::span<const T>(static_cast<const T*>(data), bytes / sizeof(T)));
      },
      on_samples_);
}

void PulseInputStream::state_changed(pa_stream* stream, void* self) {
  auto* input = static_cast<PulseInputStream*>(self);
  if (pa_stream_get_state(stream) == PA_STREAM_FAILED && input->started_) {
    const int error = input->connection_->last_error();
    // The server kills the streams of a source that goes away.
    input->report(error == PA_ERR_KILLED ? "the microphone was removed while recording"
                                         : fmt::format("the sound server ended the recording: {}", server_text(error)));
  }
  input->connection_->wake();
}

void PulseInputStream::report(const std::string& description) {
  if (reported_ || !on_error_) return;
  reported_ = true;
  on_error_(description);
}

class PulseAudioBackend final : public AudioBackend {
 public:
  AudioResult<std::vector<AudioDevice>> input_devices() override {
    auto connection = Connection::open();
    if (!connection) return std::unexpected(std::move(connection).error());
    LoopLock lock((*connection)->loop());
    auto sources = list_sources(**connection);
    if (!sources) return std::unexpected(std::move(sources).error());
    std::vector<AudioDevice> devices;
    for (const auto& source : *sources) devices.push_back(to_device(source));
    return devices;
  }

  AudioResult<std::optional<AudioDevice>> default_input_device() override {
    auto connection = Connection::open();
    if (!connection) return std::unexpected(std::move(connection).error());
    LoopLock lock((*connection)->loop());
    auto name = default_source_name(**connection);
    if (!name) return std::unexpected(std::move(name).error());
    if (name->empty()) return std::optional<AudioDevice>();
    auto source = find_source(**connection, *name);
    if (!source) {
      // Named as default but gone: the system has no usable default.
      if (source.error().kind == AudioFailure::device_gone) return std::optional<AudioDevice>();
      return std::unexpected(std::move(source).error());
    }
    // A desktop without a microphone may name an output's monitor as default;
    // recording what the speakers play is not dictation.
    if (source->is_monitor) return std::optional<AudioDevice>();
    return std::optional(to_device(*source));
  }

  AudioResult<InputFormat> default_input_format(const AudioDevice& device) override {
    auto connection = Connection::open();
    if (!connection) return std::unexpected(std::move(connection).error());
    LoopLock lock((*connection)->loop());
    auto source = find_source(**connection, device.id);
    if (!source) return std::unexpected(std::move(source).error());
    if (!pa_sample_spec_valid(&source->spec))
      return audio_failure(AudioFailure::format_unsupported, fmt::format("source {} has no valid format", device.id));
    return InputFormat{source->spec.rate, source->spec.channels, client_format(source->spec.format)};
  }

  AudioResult<std::unique_ptr<InputStream>> open_input_stream(const AudioDevice& device, const InputFormat& format,
                                                              SampleCallback on_samples,
                                                              StreamErrorCallback on_error) override {
    return PulseInputStream::open(device, format, std::move(on_samples), std::move(on_error));
  }
};

}  // namespace

std::shared_ptr<AudioBackend> create_pulse_audio_backend() { return std::make_shared<PulseAudioBackend>(); }

}  // namespace murmurly::platform
