#pragma once
// What the media module (murmurly-media.so) offers the core: audio and video
// files opened with FFmpeg's libraries and read as 16 kHz mono samples,
// decoded and resampled as they are read. The module is loaded only when a
// file is transcribed, so that FFmpeg's libraries (a dozen of them, some
// large) are never loaded by a program that does not need them.
//
// Plain C types only: the core and the module are built apart and meet
// through one exported function.
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MURMURLY_MEDIA_API_VERSION 1u

typedef struct MurmurlyMedia MurmurlyMedia;

typedef struct MurmurlyMediaApi {
  unsigned version;
  // Opens the file's first audio stream; null on failure, with the reason
  // (a sentence for the user) written into `error`.
  MurmurlyMedia* (*open)(const char* path, char* error, size_t error_size);
  // The length the file announces in milliseconds, -1 when it announces
  // none. `trusted` is set to 0 when the length is only an estimate (from
  // the bit rate), 1 otherwise.
  long long (*duration_ms)(const MurmurlyMedia* media, int* trusted);
  // Writes up to `capacity` samples; returns how many, 0 once the audio has
  // ended, -1 on failure (a damaged file, one cut short), with the reason.
  long long (*read)(MurmurlyMedia* media, float* out, size_t capacity, char* error, size_t error_size);
  void (*close)(MurmurlyMedia* media);
} MurmurlyMediaApi;

// The module's one exported symbol.
#define MURMURLY_MEDIA_ENTRY "murmurly_media_api"
typedef const MurmurlyMediaApi* MurmurlyMediaEntry(void);

#ifdef __cplusplus
}
#endif
