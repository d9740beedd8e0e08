#!/usr/bin/env python3
"""Seeds of fuzz_delta_index with the index packed, as the publisher now writes it: each
delta patch seed of the first layout (plain JSON index, "BRVDIDX1") written again with its
index packed (raw LZMA2, "BRVDIDX2"), the frames unchanged.
   fuzz/updater/make_packed_index_seeds.py   (writes into fuzz/corpus/fuzz_delta_index/)"""
import lzma
import os
import struct

corpus = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "corpus", "fuzz_delta_index")


def dictionary_for(raw):
    # As the reader derives it: 2^n or 3 * 2^(n-1), at least 4 KiB.
    size = 4096
    while size < raw:
        size = size + size // 2 if size & (size - 1) == 0 else size // 3 * 4
    return size


for name in sorted(os.listdir(corpus)):
    if not name.endswith(".bdelta") or name.endswith("_packed.bdelta"):
        continue
    data = open(os.path.join(corpus, name), "rb").read()
    if not data.endswith(b"BRVDIDX1"):
        continue
    (size,) = struct.unpack("<Q", data[-16:-8])
    end = len(data) - 16 - size
    json = data[end:len(data) - 16]
    options = {"id": lzma.FILTER_LZMA2, "preset": 9 | lzma.PRESET_EXTREME, "dict_size": dictionary_for(len(json))}
    packed = lzma.compress(json, format=lzma.FORMAT_RAW, filters=[options])
    out = data[:end] + packed + struct.pack("<QQ", len(json), len(packed)) + b"BRVDIDX2"
    with open(os.path.join(corpus, name[:-len(".bdelta")] + "_packed.bdelta"), "wb") as f:
        f.write(out)
