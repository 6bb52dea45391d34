#!/usr/bin/env python3
"""Writes the file probe's fuzz corpus: small MP4 and WebM files whose
headers are cut short or lie (sizes past the end of the file or below their
own header, counts and dimensions at the top of their range, a zero time
scale, unknown sizes, a non-number duration). Each file is named after what
is wrong with it.

    write_media_cases.py FOLDER
"""
import struct
import sys
from pathlib import Path


# ---- MP4: boxes of a 32-bit size and a four-letter type -------------------

def box(kind, payload, size=None):
    return struct.pack(">I", len(payload) + 8 if size is None else size) + kind + payload


def full_box(kind, version_flags, payload, size=None):
    return box(kind, struct.pack(">I", version_flags) + payload, size)


def mp4(width=320, height=240, timescale=1000, duration=2000, samples=2, entries=1, sample_sizes=None, moov_size=None):
    ftyp = box(b"ftyp", b"isom" + struct.pack(">I", 512) + b"isomiso2avc1mp41")
    mvhd = full_box(b"mvhd", 0, struct.pack(">IIII", 0, 0, timescale, duration) + b"\0" * 80)
    tkhd = full_box(b"tkhd", 3, struct.pack(">IIIII", 0, 0, 1, 0, duration) + b"\0" * 52
                    + struct.pack(">II", width << 16 & 0xFFFFFFFF, height << 16 & 0xFFFFFFFF))
    mdhd = full_box(b"mdhd", 0, struct.pack(">IIII", 0, 0, timescale, duration) + b"\x55\xc4\0\0")
    hdlr = full_box(b"hdlr", 0, b"\0\0\0\0vide" + b"\0" * 12 + b"video\0")
    avcc = box(b"avcC", bytes([1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 4, 0x67, 0x42, 0xC0, 0x1E, 1, 0, 4, 0x68, 0xCE, 0x3C, 0x80]))
    avc1 = box(b"avc1", b"\0" * 6 + struct.pack(">H", 1) + b"\0" * 16
               + struct.pack(">HH", width & 0xFFFF, height & 0xFFFF) + struct.pack(">II", 0x480000, 0x480000)
               + b"\0" * 4 + struct.pack(">H", 1) + b"\0" * 32 + struct.pack(">Hh", 0x18, -1) + avcc)
    stsd = full_box(b"stsd", 0, struct.pack(">I", entries) + avc1)
    stts = full_box(b"stts", 0, struct.pack(">III", 1, samples, timescale // 2 if timescale else 1))
    stsc = full_box(b"stsc", 0, struct.pack(">IIII", 1, 1, max(samples, 1), 1))
    sizes = sample_sizes if sample_sizes is not None else [16] * samples
    stsz = full_box(b"stsz", 0, struct.pack(">II", 0, samples) + b"".join(struct.pack(">I", s) for s in sizes))
    mdat_payload = b"\0\0\0\x0c\x65\x88\x84\0\x33\xff\xfe\xf6" * 2
    stbl = box(b"stbl", stsd + stts + stsc + stsz + full_box(b"stco", 0, struct.pack(">II", 1, 0)))
    minf = box(b"minf", full_box(b"vmhd", 1, b"\0" * 8) + box(b"dinf", full_box(b"dref", 0, struct.pack(">I", 1)
               + full_box(b"url ", 1, b""))) + stbl)
    trak = box(b"trak", tkhd + box(b"mdia", mdhd + hdlr + minf))
    moov = box(b"moov", mvhd + trak, moov_size)
    data = ftyp + moov
    # The chunk offset points at the media data that follows.
    offset = len(data) + 8
    data = data.replace(b"stco" + struct.pack(">III", 0, 1, 0), b"stco" + struct.pack(">III", 0, 1, offset))
    return data + box(b"mdat", mdat_payload)


# ---- WebM: EBML elements of a variable-length id and size -----------------

def vint(value, length=None):
    if length is None:
        length = 1
        while value >= (1 << (7 * length)) - 1:
            length += 1
    return ((1 << (7 * length)) | value).to_bytes(length, "big")


def element(ident, payload, size=None):
    return ident + (size if size is not None else vint(len(payload))) + payload


def uint(ident, value, width=None):
    width = width or max(1, (value.bit_length() + 7) // 8)
    return element(ident, value.to_bytes(width, "big"))


def webm(width=320, height=240, duration=2000.0, doctype=b"webm", segment_size=None, track_size=None,
         duration_bytes=None, timecode_scale=1000000):
    header = element(b"\x1a\x45\xdf\xa3", uint(b"\x42\x86", 1) + uint(b"\x42\xf7", 1) + uint(b"\x42\xf2", 4)
                     + uint(b"\x42\xf3", 8) + element(b"\x42\x82", doctype) + uint(b"\x42\x87", 4)
                     + uint(b"\x42\x85", 2))
    info = element(b"\x15\x49\xa9\x66", uint(b"\x2a\xd7\xb1", timecode_scale)
                   + element(b"\x44\x89", duration_bytes if duration_bytes is not None else struct.pack(">d", duration))
                   + element(b"\x4d\x80", b"cases") + element(b"\x57\x41", b"cases"))
    video = element(b"\xe0", uint(b"\xb0", width) + uint(b"\xba", height))
    entry = element(b"\xae", uint(b"\xd7", 1) + uint(b"\x73\xc5", 1) + uint(b"\x83", 1)
                    + element(b"\x86", b"V_VP8") + video, track_size)
    tracks = element(b"\x16\x54\xae\x6b", entry)
    frame = bytes([0x30, 0x01, 0x00, 0x9d, 0x01, 0x2a]) + struct.pack("<HH", width & 0x3FFF, height & 0x3FFF) + b"\0" * 16
    block = element(b"\xa3", vint(1) + b"\0\0\x80" + frame)
    cluster = element(b"\x1f\x43\xb6\x75", uint(b"\xe7", 0) + block)
    body = info + tracks + cluster
    return header + element(b"\x18\x53\x80\x67", body, segment_size)


def cases():
    whole_mp4 = mp4()
    yield "mp4-whole.mp4", whole_mp4
    for cut in (8, 24, 40, len(whole_mp4) // 2, len(whole_mp4) - 1):
        yield f"mp4-cut-at-{cut}.mp4", whole_mp4[:cut]
    yield "mp4-moov-past-the-end.mp4", mp4(moov_size=0xFFFFFFF0)
    yield "mp4-moov-below-its-header.mp4", mp4(moov_size=4)
    yield "mp4-moov-size-zero.mp4", mp4(moov_size=0)
    large = whole_mp4.replace(b"moov", b"moov", 1)
    at = large.index(b"moov") - 4
    yield "mp4-moov-64-bit-size-huge.mp4", (large[:at] + struct.pack(">I", 1) + b"moov"
                                            + struct.pack(">Q", 0xFFFFFFFFFFFFFF00) + large[at + 8:])
    yield "mp4-sample-count-huge.mp4", mp4(samples=0x7FFFFFFF, sample_sizes=[16, 16])
    yield "mp4-sample-entries-huge.mp4", mp4(entries=0xFFFFFFFF)
    yield "mp4-dimensions-at-the-top.mp4", mp4(width=0xFFFF, height=0xFFFF)
    yield "mp4-timescale-zero.mp4", mp4(timescale=0)
    yield "mp4-duration-at-the-top.mp4", mp4(duration=0xFFFFFFFF)
    yield "mp4-sample-size-huge.mp4", mp4(sample_sizes=[0xFFFFFFF0, 0xFFFFFFF0])

    whole_webm = webm()
    yield "webm-whole.webm", whole_webm
    for cut in (4, 12, 40, len(whole_webm) // 2, len(whole_webm) - 1):
        yield f"webm-cut-at-{cut}.webm", whole_webm[:cut]
    yield "webm-segment-size-unknown.webm", webm(segment_size=b"\x01\xff\xff\xff\xff\xff\xff\xff")
    yield "webm-segment-past-the-end.webm", webm(segment_size=b"\x01\x00\xff\xff\xff\xff\xff\xf0")
    yield "webm-track-past-its-parent.webm", webm(track_size=b"\x08\x00\x00\xff")
    yield "webm-dimensions-at-the-top.webm", webm(width=0xFFFFFFFFFFFFFF, height=0xFFFFFFFFFFFFFF)
    yield "webm-duration-not-a-number.webm", webm(duration_bytes=struct.pack(">d", float("nan")))
    yield "webm-duration-infinite.webm", webm(duration_bytes=struct.pack(">d", float("inf")))
    yield "webm-duration-odd-width.webm", webm(duration_bytes=b"\x40\x9f\x40")
    yield "webm-timecode-scale-zero.webm", webm(timecode_scale=0)
    yield "webm-doctype-unknown.webm", webm(doctype=b"quill")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    folder = Path(sys.argv[1])
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in cases():
        (folder / name).write_bytes(data)


if __name__ == "__main__":
    main()
