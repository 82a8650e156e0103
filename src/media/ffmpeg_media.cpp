// The media module: FFmpeg's demuxers and decoders read a file's first audio
// stream, and its resampler turns whatever comes out (any rate, any layout,
// any sample format) into 16 kHz mono floats, a packet at a time. Nothing
// holds more than a packet's worth of decoded audio: a two-hour file costs
// what a ten-second one does.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "media/media_module.h"

namespace {

constexpr int kOutputRate = 16000;

void write_error(char* error, size_t size, const std::string& text) {
  if (!error || size == 0) return;
  std::snprintf(error, size, "%s", text.c_str());
}

std::string ffmpeg_text(int code) {
  char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buffer, sizeof buffer);
  return buffer;
}

// "1:05:09", "4:07", "0:31"
std::string clock_text(long long ms) {
  const long long seconds = ms / 1000;
  char buffer[32];
  if (seconds >= 3600) {
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
  } else {
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld", seconds / 60, seconds % 60);
  }
  return buffer;
}

}  // namespace

struct MurmurlyMedia {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  SwrContext* resampler = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int stream = -1;
  // What the resampler was set up for; a stream may change midway.
  int in_rate = 0;
  int in_format = -1;
  AVChannelLayout in_layout{};

  std::vector<float> pending;  // converted, not yet handed out
  std::size_t pending_at = 0;
  bool demuxed = false;        // the container has no more packets
  bool drained = false;        // the decoder has given its last frame
  bool finished = false;       // and the resampler its last samples
  long long produced = 0;      // samples handed out
  long long announced_ms = -1;
  bool announced_trusted = false;

  ~MurmurlyMedia() {
    swr_free(&resampler);
    av_channel_layout_uninit(&in_layout);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
  }
};

namespace {

// The file's first audio stream, as a person would expect of a video with
// several (the original language usually comes first).
int first_audio_stream(const AVFormatContext* format) {
  for (unsigned i = 0; i < format->nb_streams; ++i)
    if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) return static_cast<int>(i);
  return -1;
}

void read_announced_length(MurmurlyMedia& media) {
  const AVStream* stream = media.format->streams[media.stream];
  const bool from_bit_rate = media.format->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE;
  if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
    media.announced_ms = av_rescale_q(stream->duration, stream->time_base, AVRational{1, 1000});
    media.announced_trusted = !from_bit_rate;
  } else if (media.format->duration != AV_NOPTS_VALUE && media.format->duration > 0) {
    media.announced_ms = av_rescale(media.format->duration, 1000, AV_TIME_BASE);
    media.announced_trusted = !from_bit_rate;
  }
}

// Sets the resampler up for the frame's rate, format and layout: mono 16 kHz floats out.
bool configure_resampler(MurmurlyMedia& media, const AVFrame& frame, std::string& error) {
  AVChannelLayout in_layout{};
  if (frame.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || frame.ch_layout.nb_channels == 0) {
    av_channel_layout_default(&in_layout, std::max(1, frame.ch_layout.nb_channels));
  } else if (av_channel_layout_copy(&in_layout, &frame.ch_layout) < 0) {
    error = "out of memory";
    return false;
  }
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  swr_free(&media.resampler);
  int status = swr_alloc_set_opts2(&media.resampler, &mono, AV_SAMPLE_FMT_FLT, kOutputRate, &in_layout,
                                   static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0, nullptr);
  if (status >= 0) status = swr_init(media.resampler);
  if (status < 0) {
    av_channel_layout_uninit(&in_layout);
    error = "its audio cannot be converted: " + ffmpeg_text(status);
    return false;
  }
  av_channel_layout_uninit(&media.in_layout);
  media.in_layout = in_layout;
  media.in_rate = frame.sample_rate;
  media.in_format = frame.format;
  return true;
}

bool matches_resampler(const MurmurlyMedia& media, const AVFrame& frame) {
  return media.resampler && frame.sample_rate == media.in_rate && frame.format == media.in_format &&
         (frame.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC ? frame.ch_layout.nb_channels == media.in_layout.nb_channels
                                                           : av_channel_layout_compare(&frame.ch_layout,
                                                                                       &media.in_layout) == 0);
}

// Converts `input_samples` of `input` (null: what the resampler still holds)
// onto the end of the pending samples.
bool convert(MurmurlyMedia& media, const uint8_t** input, int input_samples, std::string& error) {
  const int room = swr_get_out_samples(media.resampler, input_samples);
  if (room < 0) {
    error = "its audio cannot be converted: " + ffmpeg_text(room);
    return false;
  }
  if (room == 0) return true;
  const std::size_t at = media.pending.size();
  media.pending.resize(at + static_cast<std::size_t>(room));
  auto* out = reinterpret_cast<uint8_t*>(media.pending.data() + at);
  const int written = swr_convert(media.resampler, &out, room, input, input_samples);
  if (written < 0) {
    media.pending.resize(at);
    error = "its audio cannot be converted: " + ffmpeg_text(written);
    return false;
  }
  media.pending.resize(at + static_cast<std::size_t>(written));
  return true;
}

bool take_frame(MurmurlyMedia& media, std::string& error) {
  const AVFrame& frame = *media.frame;
  if (frame.nb_samples <= 0 || frame.sample_rate <= 0) return true;
  if (!matches_resampler(media, frame)) {
    // What the old set-up still holds belongs before this frame.
    if (media.resampler && !convert(media, nullptr, 0, error)) return false;
    if (!configure_resampler(media, frame, error)) return false;
  }
  return convert(media, const_cast<const uint8_t**>(frame.extended_data), frame.nb_samples, error);
}

// Every frame the decoder has ready.
bool receive_frames(MurmurlyMedia& media, std::string& error) {
  while (true) {
    const int status = avcodec_receive_frame(media.codec, media.frame);
    if (status == AVERROR(EAGAIN)) return true;
    if (status == AVERROR_EOF) {
      media.drained = true;
      return true;
    }
    if (status < 0) {
      error = "the file is damaged: " + ffmpeg_text(status);
      return false;
    }
    const bool taken = take_frame(media, error);
    av_frame_unref(media.frame);
    if (!taken) return false;
  }
}

bool check_complete(const MurmurlyMedia& media, std::string& error) {
  if (!media.announced_trusted || media.announced_ms <= 0) return true;
  const long long heard_ms = media.produced * 1000 / kOutputRate;
  // Encoders pad and trim a little at both ends; a file that lacks more than
  // a second (or 2 %) of what it announces was cut off.
  const long long slack = std::max(1000LL, media.announced_ms / 50);
  if (heard_ms + slack >= media.announced_ms) return true;
  error = "the file is cut short: its audio ends at " + clock_text(heard_ms) + " of " +
          clock_text(media.announced_ms);
  return false;
}

// One step of decoding: one packet in, its frames out; at the end the
// decoder's and the resampler's last samples.
bool decode_more(MurmurlyMedia& media, std::string& error) {
  if (!media.demuxed) {
    const int status = av_read_frame(media.format, media.packet);
    if (status == AVERROR_EOF) {
      media.demuxed = true;
      avcodec_send_packet(media.codec, nullptr);  // asks for the frames it holds back
      return receive_frames(media, error);
    }
    if (status < 0) {
      error = "the file is damaged: " + ffmpeg_text(status);
      return false;
    }
    bool ok = true;
    if (media.packet->stream_index == media.stream) {
      // A damaged packet is skipped, as players do; losing most of them
      // shows as a file cut short at the end.
      const int sent = avcodec_send_packet(media.codec, media.packet);
      if (sent >= 0 || sent == AVERROR_INVALIDDATA) ok = receive_frames(media, error);
    }
    av_packet_unref(media.packet);
    return ok;
  }
  if (!media.drained) {
    if (!receive_frames(media, error)) return false;
    if (!media.drained) media.drained = true;  // a decoder that never says EOF has nothing more
    return true;
  }
  if (media.resampler && !convert(media, nullptr, 0, error)) return false;
  media.finished = true;
  return true;
}

MurmurlyMedia* open_media(const char* path, char* error, size_t error_size) {
  auto media = std::make_unique<MurmurlyMedia>();
  int status = avformat_open_input(&media->format, path, nullptr, nullptr);
  if (status < 0) {
    write_error(error, error_size,
                status == AVERROR_INVALIDDATA ? "it is not an audio or video file" : ffmpeg_text(status));
    return nullptr;
  }
  status = avformat_find_stream_info(media->format, nullptr);
  if (status < 0) {
    write_error(error, error_size, "it is not an audio or video file (" + ffmpeg_text(status) + ")");
    return nullptr;
  }
  media->stream = first_audio_stream(media->format);
  if (media->stream < 0) {
    bool has_video = false;
    for (unsigned i = 0; i < media->format->nb_streams; ++i)
      has_video = has_video || media->format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
    // FFmpeg reads anything as a picture or as ANSI art: a "video" that is
    // the whole file and nothing more is no recording.
    const bool recording = has_video && !(media->format->iformat->flags & AVFMT_NOTIMESTAMPS);
    write_error(error, error_size, recording ? "it has no audio" : "it is not an audio or video file");
    return nullptr;
  }
  // Everything else in the file is skipped without being demuxed into packets.
  for (unsigned i = 0; i < media->format->nb_streams; ++i)
    if (static_cast<int>(i) != media->stream) media->format->streams[i]->discard = AVDISCARD_ALL;

  const AVCodecParameters* parameters = media->format->streams[media->stream]->codecpar;
  const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
  if (!decoder) {
    write_error(error, error_size,
                std::string("its audio is in a format that cannot be decoded (") +
                    avcodec_get_name(parameters->codec_id) + ")");
    return nullptr;
  }
  media->codec = avcodec_alloc_context3(decoder);
  media->packet = av_packet_alloc();
  media->frame = av_frame_alloc();
  if (!media->codec || !media->packet || !media->frame) {
    write_error(error, error_size, "out of memory");
    return nullptr;
  }
  status = avcodec_parameters_to_context(media->codec, parameters);
  // One thread: the recognition beside it wants every core.
  if (status >= 0) status = av_opt_set_int(media->codec, "threads", 1, 0);
  if (status >= 0) status = avcodec_open2(media->codec, decoder, nullptr);
  if (status < 0) {
    write_error(error, error_size, "its audio cannot be decoded: " + ffmpeg_text(status));
    return nullptr;
  }
  read_announced_length(*media);
  return media.release();
}

long long duration_ms(const MurmurlyMedia* media, int* trusted) {
  if (trusted) *trusted = media->announced_trusted ? 1 : 0;
  return media->announced_ms;
}

long long read_media(MurmurlyMedia* media, float* out, size_t capacity, char* error, size_t error_size) {
  std::string failure;
  while (media->pending.size() - media->pending_at < capacity && !media->finished) {
    // Handed-out samples are dropped before more are decoded behind them.
    if (media->pending_at > 0) {
      media->pending.erase(media->pending.begin(), media->pending.begin() + static_cast<long>(media->pending_at));
      media->pending_at = 0;
    }
    if (!decode_more(*media, failure)) {
      write_error(error, error_size, failure);
      return -1;
    }
  }
  const std::size_t count = std::min(capacity, media->pending.size() - media->pending_at);
  if (count == 0) {
    if (!check_complete(*media, failure)) {
      write_error(error, error_size, failure);
      return -1;
    }
    return 0;
  }
  std::memcpy(out, media->pending.data() + media->pending_at, count * sizeof(float));
  media->pending_at += count;
  media->produced += static_cast<long long>(count);
  return static_cast<long long>(count);
}

void close_media(MurmurlyMedia* media) { delete media; }

const MurmurlyMediaApi kApi = {MURMURLY_MEDIA_API_VERSION, open_media, duration_ms, read_media, close_media};

}  // namespace

extern "C" __attribute__((visibility("default"))) const MurmurlyMediaApi* murmurly_media_api(void) {
  // The libraries' own messages would land in the middle of the command's
  // progress on standard error; failures come back as texts instead.
  av_log_set_level(AV_LOG_QUIET);
  return &kApi;
}
