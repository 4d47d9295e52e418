"""Reading and writing safetensors files with NumPy alone.

Layout: an 8-byte little-endian header length, a JSON header mapping each
tensor name to {"dtype", "shape", "data_offsets": [begin, end]} (offsets
relative to the end of the header) plus an optional "__metadata__" object of
string -> string, then the tensor bytes, little-endian, row-major.

Only the dtypes the model folders use are supported: F32, F16, I8, U8, U32
and BF16. NumPy has no bfloat16, so BF16 tensors are read and written as their
raw 16-bit patterns (uint16); bf16_to_f32 and f32_to_bf16 convert.
"""

import json
import os
import struct

import numpy as np

DTYPES = {
    "F32": np.dtype("<f4"),
    "F16": np.dtype("<f2"),
    "I8": np.dtype("i1"),
    "U8": np.dtype("u1"),
    "U32": np.dtype("<u4"),
    "BF16": np.dtype("<u2"),
}
_NAMES = {dt: name for name, dt in DTYPES.items()}

# Data begins on an 8-byte boundary: the header is padded with spaces.
_ALIGNMENT = 8


class SafetensorsError(Exception):
    pass


def bf16_to_f32(bits):
    """The float32 values of raw bfloat16 patterns."""
    return (np.asarray(bits, dtype=np.uint32) << 16).view(np.float32)


def f32_to_bf16(values):
    """Raw bfloat16 patterns of float32 values, rounded to nearest even (NaN stays NaN)."""
    bits = np.ascontiguousarray(values, dtype=np.float32).view(np.uint32)
    rounding = ((bits >> 16) & 1) + 0x7FFF
    rounded = ((bits + rounding) >> 16).astype(np.uint16)
    nan = np.isnan(np.asarray(values, dtype=np.float32))
    return np.where(nan, np.uint16(0x7FC0), rounded).astype(np.uint16)


def dtype_name(array_dtype):
    dt = np.dtype(array_dtype)
    if dt not in _NAMES:
        raise SafetensorsError(f"unsupported dtype {array_dtype}")
    return _NAMES[dt]


def read_header(path):
    """Returns (header without metadata, metadata, data start offset)."""
    with open(path, "rb") as f:
        raw = f.read(8)
        if len(raw) != 8:
            raise SafetensorsError(f"{path}: shorter than the 8-byte header length")
        (length,) = struct.unpack("<Q", raw)
        size = os.fstat(f.fileno()).st_size
        if length > size - 8:
            raise SafetensorsError(f"{path}: header length {length} exceeds the file size {size}")
        header = json.loads(f.read(length).decode("utf-8"))
    metadata = header.pop("__metadata__", {}) or {}
    return header, metadata, 8 + length


def load(path, names=None):
    """Loads tensors (all, or the given names) as read-only arrays mapped from the file.

    Returns (dict name -> ndarray, metadata dict).
    """
    header, metadata, start = read_header(path)
    size = os.path.getsize(path)
    tensors = {}
    for name, info in header.items():
        if names is not None and name not in names:
            continue
        dtype = DTYPES.get(info["dtype"])
        if dtype is None:
            raise SafetensorsError(f"{path}: tensor {name} has unsupported dtype {info['dtype']}")
        shape = tuple(int(d) for d in info["shape"])
        begin, end = (int(v) for v in info["data_offsets"])
        count = int(np.prod(shape, dtype=np.int64))
        if end - begin != count * dtype.itemsize or start + end > size or begin > end:
            raise SafetensorsError(f"{path}: tensor {name} has inconsistent offsets {begin}..{end}")
        if count == 0:
            tensors[name] = np.zeros(shape, dtype=dtype)
        else:
            tensors[name] = np.memmap(path, dtype=dtype, mode="r", offset=start + begin, shape=shape)
    return tensors, metadata


class Writer:
    """Writes a safetensors file tensor by tensor, so that large models need not sit in memory.

    The names, dtypes and shapes are declared up front (the header comes first);
    then each tensor is written in the declared order. The file appears under
    its name only when close() finds every tensor written (written to a
    temporary file, then renamed).
    """

    def __init__(self, path, specs, metadata=None):
        self.path = path
        self.specs = list(specs)
        header = {}
        if metadata:
            header["__metadata__"] = {str(k): str(v) for k, v in metadata.items()}
        offset = 0
        for name, dtype, shape in self.specs:
            nbytes = int(np.prod(shape, dtype=np.int64)) * DTYPES[dtype].itemsize
            header[name] = {"dtype": dtype, "shape": [int(d) for d in shape],
                            "data_offsets": [offset, offset + nbytes]}
            offset += nbytes
        encoded = json.dumps(header, separators=(",", ":")).encode("utf-8")
        encoded += b" " * ((-len(encoded) - 8) % _ALIGNMENT)
        self.tmp_path = f"{path}.tmp-{os.getpid()}"
        self.file = open(self.tmp_path, "wb")
        self.file.write(struct.pack("<Q", len(encoded)))
        self.file.write(encoded)
        self.next = 0

    def write(self, name, array):
        expected_name, dtype, shape = self.specs[self.next]
        if name != expected_name:
            raise SafetensorsError(f"expected tensor {expected_name}, got {name}")
        array = np.ascontiguousarray(array, dtype=DTYPES[dtype])
        if tuple(array.shape) != tuple(shape):
            raise SafetensorsError(f"tensor {name}: shape {array.shape} differs from declared {tuple(shape)}")
        self.file.write(array.tobytes())
        self.next += 1

    def close(self):
        self.file.close()
        if self.next != len(self.specs):
            os.unlink(self.tmp_path)
            raise SafetensorsError(f"{self.path}: only {self.next} of {len(self.specs)} tensors written")
        os.replace(self.tmp_path, self.path)

    def abort(self):
        self.file.close()
        if os.path.exists(self.tmp_path):
            os.unlink(self.tmp_path)


def save(path, tensors, metadata=None):
    """Writes a dict name -> ndarray (in insertion order); the dtype follows each array's."""
    specs = [(name, dtype_name(a.dtype), a.shape) for name, a in tensors.items()]
    writer = Writer(path, specs, metadata)
    try:
        for name, a in tensors.items():
            writer.write(name, a)
    except Exception:
        writer.abort()
        raise
    writer.close()
