#!/usr/bin/env python3
"""Converts the Silero voice activity network (version 5) from its ONNX file
into the model file that whisper.cpp 1.9.1's voice activity detector loads.

    convert_silero_onnx.py silero_vad_v5.onnx silero-vad-v5.bin

The ONNX file holds two copies of the network under an `If` on the sample
rate: one for 16 kHz and one for 8 kHz. Their weights are Constant nodes named
after the network's own parameters (`stft.forward_basis_buffer`,
`encoder.0.reparam_conv.weight`, ...). The 16 kHz one is the copy whose STFT
basis is 258 x 1 x 256 and whose first encoder layer reads 129 channels.

whisper.cpp's file: the ggml magic, the model type as a length-prefixed
string, a version (three integers), the window and context sizes, the encoder
layers as (in, out, kernel), the LSTM's input and hidden sizes, the final
convolution's in and out sizes; then every tensor as (number of dimensions,
name length, type), its dimensions innermost first, its name and its data.
The STFT basis and the convolution weights are half floats (the loader
refuses single floats there); biases and the LSTM are single floats.
"""
import struct
import sys

import numpy as np
import onnx
from onnx import numpy_helper

GGML_MAGIC = 0x67676D6C
TYPE_F32 = 0
TYPE_F16 = 1

MODEL_TYPE = b"silero-16k"
VERSION = (5, 0, 0)
WINDOW = 512
CONTEXT = 64
ENCODER = [(129, 128, 3), (128, 64, 3), (64, 64, 3), (64, 128, 3)]
LSTM_INPUT = 128
LSTM_HIDDEN = 128
FINAL_CONV = (128, 1)

# (parameter name in the ONNX file, expected shape, file type)
PARAMETERS = [("stft.forward_basis_buffer", (258, 1, 256), TYPE_F16)]
for i, (c_in, c_out, kernel) in enumerate(ENCODER):
    PARAMETERS.append((f"encoder.{i}.reparam_conv.weight", (c_out, c_in, kernel), TYPE_F16))
    PARAMETERS.append((f"encoder.{i}.reparam_conv.bias", (c_out,), TYPE_F32))
PARAMETERS += [
    ("decoder.rnn.weight_ih", (4 * LSTM_HIDDEN, LSTM_INPUT), TYPE_F32),
    ("decoder.rnn.weight_hh", (4 * LSTM_HIDDEN, LSTM_HIDDEN), TYPE_F32),
    ("decoder.rnn.bias_ih", (4 * LSTM_HIDDEN,), TYPE_F32),
    ("decoder.rnn.bias_hh", (4 * LSTM_HIDDEN,), TYPE_F32),
    ("decoder.decoder.2.weight", (1, FINAL_CONV[0], 1), TYPE_F16),
    ("decoder.decoder.2.bias", (1,), TYPE_F32),
]

# whisper.cpp's shape for the final convolution's weight: [128, 1].
STORED_SHAPE = {"decoder.decoder.2.weight": (1, FINAL_CONV[0])}


class ConversionError(Exception):
    pass


def constants(graph):
    """Every Constant node's tensor in the graph and its subgraphs, by output name."""
    found = {}
    for node in graph.node:
        if node.op_type == "Constant":
            for attribute in node.attribute:
                if attribute.type == onnx.AttributeProto.TENSOR:
                    found[node.output[0]] = numpy_helper.to_array(attribute.t)
        for attribute in node.attribute:
            if attribute.type == onnx.AttributeProto.GRAPH:
                found.update(constants(attribute.g))
            elif attribute.type == onnx.AttributeProto.GRAPHS:
                for subgraph in attribute.graphs:
                    found.update(constants(subgraph))
    for initializer in graph.initializer:
        found[initializer.name] = numpy_helper.to_array(initializer)
    return found


def copies_of_the_network(tensors):
    """The parameters grouped by the prefix each copy of the network puts before their names."""
    copies = {}
    for name, value in tensors.items():
        for parameter, _, _ in PARAMETERS:
            if name.endswith(parameter):
                copies.setdefault(name[: -len(parameter)], {})[parameter] = value
    return copies


def sixteen_khz_network(model):
    candidates = []
    for prefix, parameters in copies_of_the_network(constants(model.graph)).items():
        basis = parameters.get("stft.forward_basis_buffer")
        first = parameters.get("encoder.0.reparam_conv.weight")
        if basis is not None and first is not None and basis.shape == (258, 1, 256) and first.shape[1] == 129:
            candidates.append((prefix, parameters))
    if len(candidates) != 1:
        raise ConversionError(f"expected one 16 kHz network in the ONNX file, found {len(candidates)}")
    prefix, parameters = candidates[0]
    for name, shape, _ in PARAMETERS:
        if name not in parameters:
            raise ConversionError(f"the 16 kHz network ({prefix!r}) has no {name}")
        if parameters[name].shape != shape:
            raise ConversionError(f"{name} has the shape {parameters[name].shape}, expected {shape}")
        if parameters[name].dtype != np.float32:
            raise ConversionError(f"{name} holds {parameters[name].dtype}, expected float32")
    return parameters


def write_header(out):
    out.write(struct.pack("<I", GGML_MAGIC))
    out.write(struct.pack("<i", len(MODEL_TYPE)))
    out.write(MODEL_TYPE)
    out.write(struct.pack("<3i", *VERSION))
    out.write(struct.pack("<2i", WINDOW, CONTEXT))
    out.write(struct.pack("<i", len(ENCODER)))
    for layer in ENCODER:
        out.write(struct.pack("<3i", *layer))
    out.write(struct.pack("<2i", LSTM_INPUT, LSTM_HIDDEN))
    out.write(struct.pack("<2i", *FINAL_CONV))


def write_tensor(out, name, value, file_type):
    value = value.reshape(STORED_SHAPE.get(name, value.shape))
    data = np.ascontiguousarray(value.astype(np.float16 if file_type == TYPE_F16 else np.float32))
    full_name = ("_model." + name).encode()
    out.write(struct.pack("<3i", data.ndim, len(full_name), file_type))
    # ggml counts dimensions innermost first: the reverse of numpy's order.
    out.write(struct.pack(f"<{data.ndim}i", *reversed(data.shape)))
    out.write(full_name)
    out.write(data.astype(data.dtype.newbyteorder("<")).tobytes())


def convert(onnx_path, out_path):
    parameters = sixteen_khz_network(onnx.load(onnx_path))
    with open(out_path, "wb") as out:
        write_header(out)
        for name, _, file_type in PARAMETERS:
            write_tensor(out, name, parameters[name], file_type)


def main(argv):
    if len(argv) != 3:
        print("usage: convert_silero_onnx.py <silero_vad_v5.onnx> <output.bin>", file=sys.stderr)
        return 2
    try:
        convert(argv[1], argv[2])
    except (ConversionError, OSError, ValueError) as error:
        print(f"convert_silero_onnx: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
