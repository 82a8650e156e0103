#pragma once
// murmurly-ctl's commands on a core of its own: `call`, `run` and
// `transcribe`. They live
// in the core module, which murmurly-ctl loads only for them, so that its
// verbs for the running application start without the core's libraries.

namespace murmurly {

inline constexpr const char* kCtlUsage =
    "usage: murmurly-ctl call <command> [<json-args>]\n"
    "       murmurly-ctl run   (reads '<command> [<json-args>]', '&<command> [<json-args>]'\n"
    "                           or 'sleep <seconds>' lines from standard input)\n"
    "       murmurly-ctl transcribe [options] FILE...   (audio and video files; --help lists the options)\n"
    "       murmurly-ctl press | release | toggle | cancel | show | quit\n"
    "       murmurly-ctl state [--follow]\n"
    "                          (the running application: dictation by key, its window, its state)\n";

// The whole of `murmurly-ctl call ...`, `murmurly-ctl run` or
// `murmurly-ctl transcribe ...`; the exit code.
int run_commands(int argc, char** argv);

}  // namespace murmurly
