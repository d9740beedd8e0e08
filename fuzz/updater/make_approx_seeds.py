#!/usr/bin/env python3
"""Seeds of fuzz_approx_delta with the difference stream packed each way besides the first
seeds' (LZMA2 at other literal settings, bzip2): each made from edit_xz.bin by unpacking its
difference stream and packing it again, the rest of the frame unchanged.
   fuzz/updater/make_approx_seeds.py   (writes into fuzz/corpus/fuzz_approx_delta/)"""
import bz2
import lzma
import os
import struct

corpus = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "corpus", "fuzz_approx_delta")
frame = open(os.path.join(corpus, "edit_xz.bin"), "rb").read()
HEADER = 8 + 16 + 3 * 17


def dictionary_for(raw, cap):
    # As the decoder derives it: 2^n or 3 * 2^(n-1), at least 4 KiB, at most the stream's cap.
    size = 4096
    while size < raw and size < cap:
        size = size + size // 2 if size & (size - 1) == 0 else size // 3 * 4
    return min(size, cap)


streams = []
at = HEADER
for i in range(3):
    codec = frame[24 + 17 * i]
    raw, packed = struct.unpack("<QQ", frame[25 + 17 * i:41 + 17 * i])
    streams.append([codec, raw, frame[at:at + packed]])
    at += packed
codec, raw, packed = streams[1]
assert codec == 1
dict_size = dictionary_for(raw, 8 << 20)
diff = lzma.decompress(packed, format=lzma.FORMAT_RAW,
                       filters=[{"id": lzma.FILTER_LZMA2, "dict_size": dict_size}])
assert len(diff) == raw


def write(name, codec, packed):
    parts = [list(s) for s in streams]
    parts[1][0] = codec
    parts[1][2] = packed
    out = bytearray(frame[:24])
    for c, r, p in parts:
        out += bytes([c]) + struct.pack("<QQ", r, len(p))
    for _, _, p in parts:
        out += p
    with open(os.path.join(corpus, name), "wb") as f:
        f.write(out)


for name, lc, pb in (("edit_xz_lc1_pb0.bin", 1, 0), ("edit_xz_lc3_pb0.bin", 3, 0)):
    options = {"id": lzma.FILTER_LZMA2, "preset": 9 | lzma.PRESET_EXTREME, "dict_size": dict_size, "lc": lc,
               "pb": pb}
    write(name, 1, lzma.compress(diff, format=lzma.FORMAT_RAW, filters=[options]))
write("edit_bzip2.bin", 4, bz2.compress(diff, 9))
