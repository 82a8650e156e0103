#!/usr/bin/env python3
"""Speech probabilities of a converted detector file, computed with numpy
alone: the check that the conversion put every weight where whisper.cpp
reads it.

    reference_probabilities.py silero-vad-v5.bin samples.f32 > probabilities.txt

samples.f32 holds raw little-endian 32-bit floats at 16 kHz. One probability
is printed per line for each whole window of 512 samples, the network's
state carried from window to window, as whisper.cpp computes them when the
windows are given to it one after another: each window is padded by
reflection (64 samples on both sides), the STFT is a convolution with the
stored basis (stride 128), four convolution layers, one LSTM step, a final
convolution and a sigmoid. The weights are the file's own (half floats where
it stores them), and, as in ggml's convolutions, the input of every
convolution is rounded to half floats.
"""
import struct
import sys

import numpy as np

GGML_MAGIC = 0x67676D6C
ITEM_TYPES = {0: np.dtype("<f4"), 1: np.dtype("<f2")}


def read_model(path):
    with open(path, "rb") as f:
        data = f.read()
    at = 0

    def take(fmt):
        nonlocal at
        values = struct.unpack_from(fmt, data, at)
        at += struct.calcsize(fmt)
        return values

    (magic,) = take("<I")
    if magic != GGML_MAGIC:
        raise ValueError(f"{path} is not a ggml file")
    (type_length,) = take("<i")
    at += type_length
    take("<3i")  # version
    window, _context = take("<2i")
    (layers,) = take("<i")
    encoder = [take("<3i") for _ in range(layers)]
    take("<2i")  # LSTM sizes
    take("<2i")  # final convolution sizes
    tensors = {}
    while at < len(data):
        n_dims, name_length, item_type = take("<3i")
        dims = take(f"<{n_dims}i")
        name = data[at : at + name_length].decode()
        at += name_length
        dtype = ITEM_TYPES[item_type]
        count = int(np.prod(dims))
        values = np.frombuffer(data, dtype=dtype, count=count, offset=at)
        at += count * dtype.itemsize
        tensors[name.removeprefix("_model.")] = values.astype(np.float64).reshape(tuple(reversed(dims)))
    return window, encoder, tensors


def half(x):
    return x.astype(np.float16).astype(np.float64)


def conv1d(x, weight, bias, stride, padding):
    """x: (channels, length); weight: (out, in, kernel)."""
    x = half(np.pad(x, ((0, 0), (padding, padding))))
    kernel = weight.shape[2]
    length = (x.shape[1] - kernel) // stride + 1
    columns = np.stack([x[:, t * stride : t * stride + kernel].reshape(-1) for t in range(length)], axis=1)
    out = weight.reshape(weight.shape[0], -1) @ columns
    return out if bias is None else out + bias[:, None]


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def probabilities(path, samples):
    window, encoder, w = read_model(path)
    hidden = w["decoder.rnn.weight_hh"].shape[1]
    h = np.zeros(hidden)
    c = np.zeros(hidden)
    strides = [1, 2, 2, 1]
    out = []
    for start in range(0, len(samples) - window + 1, window):
        frame = np.pad(samples[start : start + window].astype(np.float64), 64, mode="reflect")
        spectrum = conv1d(frame[None, :], w["stft.forward_basis_buffer"], None, stride=128, padding=0)
        cutoff = spectrum.shape[0] // 2
        x = np.sqrt(spectrum[:cutoff] ** 2 + spectrum[cutoff:] ** 2)
        for i in range(len(encoder)):
            weight = w[f"encoder.{i}.reparam_conv.weight"]
            x = np.maximum(conv1d(x, weight, w[f"encoder.{i}.reparam_conv.bias"], strides[i], 1), 0.0)
        x = x[:, 0]
        gates = w["decoder.rnn.weight_ih"] @ x + w["decoder.rnn.bias_ih"] + w["decoder.rnn.weight_hh"] @ h + w["decoder.rnn.bias_hh"]
        i_gate, f_gate, g_gate, o_gate = np.split(gates, 4)
        c = sigmoid(f_gate) * c + sigmoid(i_gate) * np.tanh(g_gate)
        h = sigmoid(o_gate) * np.tanh(c)
        logit = half(w["decoder.decoder.2.weight"]).reshape(-1) @ half(np.maximum(h, 0.0)) + w["decoder.decoder.2.bias"][0]
        out.append(sigmoid(logit))
    return out


def main(argv):
    if len(argv) != 3:
        print("usage: reference_probabilities.py <detector.bin> <samples.f32>", file=sys.stderr)
        return 2
    samples = np.fromfile(argv[2], dtype="<f4")
    for p in probabilities(argv[1], samples):
        print(f"{p:.7f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
