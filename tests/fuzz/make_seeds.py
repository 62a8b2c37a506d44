#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz harnesses into corpus/<harness>/.

Each seed is a valid exchange in the input layout its harness reads (see the comment at the top of
each fuzz_*.cpp): complete downloads in both protocols, with and without a baud-rate switch, and
single frames. Run it from anywhere; it rewrites the corpus folders.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def crc8(data):
    reg = 0xFF
    for b in data:
        reg ^= b
        for _ in range(8):
            reg = ((reg << 1) ^ 0x07) & 0xFF if reg & 0x80 else (reg << 1) & 0xFF
    return reg


def crc32(data):
    reg = 0
    for b in data:
        reg ^= b << 24
        for _ in range(8):
            reg = ((reg << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if reg & 0x80000000 else (reg << 1) & 0xFFFFFFFF
    return reg


def block(command, address, payload):
    head = struct.pack("<III", command, address, len(payload))
    return head + struct.pack(">I", crc32(head)) + payload


def seg(data=b"", late=False):
    """Chip bytes released together; `late` costs one timed-out read first."""
    out = b""
    data = bytes(data)
    while True:
        chunk, data = data[:127], data[127:]
        out += bytes([len(chunk) | (0x80 if late else 0)]) + chunk
        late = False
        if not data:
            return out


def silence(reads):
    """A silent stretch: each late empty segment is one timed-out read (2 s)."""
    return seg(late=True) * reads


def length_frame(count, header=0xA5):
    return struct.pack("<BHH", header, count, count ^ 0xFFFF)


def offset_request(length, offset, error=0, crc_delta=0):
    frame = struct.pack("<BHIH", 0xA7, length, offset, error)
    return frame + bytes([(crc8(frame) + crc_delta) & 0xFF])


def announcement(chip_id, version, crc_delta=0):
    frame = struct.pack("<BHB", 0xAB, chip_id, version)
    return frame + bytes([(crc8(frame) + crc_delta) & 0xFF])


IMAGE = (block(1, 0x1000, bytes(range(32)))
         + block(4, 0x2000, bytes(range(16)))
         + block(2, 0x3000, bytes(range(5)))
         + block(1, 0x4000, b""))
IMAGE_END7 = block(1, 0x1000, bytes(range(40))) + block(7, 0x100, b"")


def download_input(second_rate_option, image, chip, extra_options=0):
    return bytes([second_rate_option | extra_options]) + struct.pack("<H", len(image)) + image + chip


def length_blocks(image):
    """Chip side of serving `image` block by block after the first request for 16 was answered."""
    chip = b""
    pos = 0
    while pos < len(image):
        command, _, length = struct.unpack_from("<III", image, pos)
        payload = length & 0xFFFF
        pos += 16
        if command == 7:
            chip += seg(length_frame(16))           # next block's header
            continue
        pos += payload
        more_data = command in (4, 6) and pos < len(image)
        if more_data:
            chip += seg(length_frame(16))
        elif payload == 0:
            chip += seg(length_frame(0))            # the end
        else:
            chip += seg(length_frame(payload)) + seg(length_frame(16))
    return chip


def offset_transfer(image, first_offset, chunk=24):
    chip = b""
    for start in range(0, len(image), chunk):
        length = min(chunk, len(image) - start)
        chip += seg(offset_request(length, first_offset + start))
    return chip + seg(offset_request(0, first_offset + len(image)))


def download_seeds():
    seeds = {}
    # Length-request protocol, no switch: the sync header, then the transfer's first request.
    chip = seg(b"\xA5") + seg(length_frame(16)) + length_blocks(IMAGE)
    seeds["length_complete"] = download_input(0, IMAGE, chip)
    chip = seg(b"\x00\x13\xA5") + seg(length_frame(16)) + length_blocks(IMAGE_END7)
    chip += seg(length_frame(16)) + seg(length_frame(0))  # the empty block past the end, then 0
    seeds["length_end_block"] = download_input(0, IMAGE_END7, chip)
    # A rejected first request (0xAA, then a bad complement) before the good one.
    chip = (seg(b"\xA5") + seg(length_frame(16, 0xAA)) + seg(b"\xA5\x10\x00\x00\x00")
            + seg(length_frame(16)) + length_blocks(IMAGE))
    seeds["length_retry"] = download_input(0, IMAGE, chip)
    # Length-request protocol with a switch to 3000000.
    chip = (seg(b"\xA5") + seg(length_frame(16)) + seg(length_frame(52)) + seg(b"\xA5")
            + seg(length_frame(16)[1:]) + length_blocks(IMAGE))
    seeds["length_switch"] = download_input(2, IMAGE, chip)
    # Silent at the second rate: fallback to the first rate, the command again, then the proof.
    chip = (seg(b"\xA5") + seg(length_frame(16)) + seg(length_frame(52)) + silence(12)
            + seg(length_frame(52)) + seg(b"\xA5") + seg(length_frame(16)[1:]) + length_blocks(IMAGE))
    seeds["length_switch_fallback"] = download_input(1, IMAGE, chip)

    # Offset-request protocol, no switch: bootBlock, the first image request (read in sync,
    # asked again in the transfer), the image in chunks, then a request for 0 bytes.
    sync = seg(announcement(0x1234, 1)) + seg(offset_request(16, 0)) + seg(offset_request(16, 0))
    chip = sync + seg(offset_request(24, 16)) + offset_transfer(IMAGE, 16)
    seeds["offset_complete"] = download_input(0, IMAGE, chip)
    # Error flags: NAK in sync, a restart (0x80) and a resend request (0x04) in the transfer.
    chip = (seg(offset_request(16, 0)) + seg(offset_request(16, 0, error=1)) + seg(offset_request(24, 16))
            + seg(offset_request(24, 16)) + seg(offset_request(0, 0, error=0x80))
            + seg(offset_request(0, 0, error=0x04)) + seg(offset_request(24, 16, crc_delta=1))
            + offset_transfer(IMAGE, 16))
    seeds["offset_errors"] = download_input(0, IMAGE, chip)
    # Offset-request protocol with a switch to 115200: header, payload, proof, image at 84.
    chip = (seg(offset_request(16, 0)) + seg(offset_request(16, 16)) + seg(offset_request(52, 32))
            + offset_transfer(IMAGE, 84))
    seeds["offset_switch"] = download_input(1, IMAGE, chip)
    # 65536 zero bytes after the image (option bit 7): a block whose payload fills transferBuf, and
    # offset requests for the largest count.
    big = block(1, 0x1000, b"")[:8] + b"\xFF\xFF\x00\x00" + b"\x00" * 4
    chip = (seg(b"\xA5") + seg(length_frame(16)) + seg(length_frame(0xFFFF)) + seg(length_frame(16))
            + seg(length_frame(16)) + seg(length_frame(16)) + seg(length_frame(16)) + seg(length_frame(0)))
    seeds["length_padded_max_payload"] = download_input(0, big, chip, extra_options=0x80)
    chip = (seg(offset_request(16, 0)) + seg(offset_request(0xFFFF, 16)) + seg(offset_request(0xFFFF, 16))
            + seg(offset_request(0xFFFF, 16 + 0xFFFF)) + seg(offset_request(0xFFFF, 0xFFFFFFF0))
            + seg(offset_request(0, 0)))
    seeds["offset_padded_max_range"] = download_input(0, IMAGE, chip, extra_options=0x80)
    # Unsupported second rate, and a port that does not open.
    seeds["unsupported_rate"] = download_input(3, IMAGE, seg(b"\xA5"))
    seeds["no_port"] = download_input(0, IMAGE, b"", extra_options=0x04)
    seeds["transfer_timeout"] = download_input(0, IMAGE, seg(b"\xA5") + silence(12))
    return seeds


def length_request_input(options, block_bytes, chip, first_count=16):
    return bytes([options]) + struct.pack("<HH", len(block_bytes), first_count) + block_bytes + chip


def length_request_seeds():
    payload32 = block(1, 0x1000, bytes(range(32)))
    payload16 = block(1, 0x1000, bytes(range(16)))
    header_only = block(1, 0x1000, b"")
    switch_like = block(5, 0, bytes(range(52)))
    armed_file = 0x04 | 0x08
    seeds = {}
    # Header byte 0xA5 already read: the rest of the request, then header and payload.
    seeds["block_payload"] = length_request_input(
        armed_file, payload32, seg(length_frame(16)[1:]) + seg(length_frame(32)) + seg(length_frame(16)))
    seeds["block_payload16"] = length_request_input(
        armed_file, payload16, seg(length_frame(16)[1:]) + seg(length_frame(16)) + seg(length_frame(16)))
    seeds["block_header_only"] = length_request_input(armed_file, header_only,
                                                      seg(length_frame(16)[1:]) + seg(length_frame(0)))
    seeds["block_end"] = length_request_input(armed_file | 0x10, header_only + b"\x00" * 4,
                                              seg(length_frame(16)[1:]) + seg(length_frame(16)))
    # Repeats: 17 for the header again, payload length + 1 for the payload again.
    payload33 = block(1, 0x1000, bytes(range(33)))
    seeds["block_repeats"] = length_request_input(
        armed_file, payload33,
        seg(length_frame(16)[1:]) + seg(length_frame(17)) + seg(length_frame(33))
        + seg(length_frame(34)) + seg(length_frame(16)))
    # Queued frames (drain), a damaged frame, a filler run.
    seeds["block_drain"] = length_request_input(
        armed_file, payload32,
        seg(length_frame(16)[1:]) + seg(length_frame(32) + length_frame(32) + length_frame(32))
        + seg(b"\xA5" * 5 + length_frame(16)))
    seeds["block_damaged"] = length_request_input(
        armed_file, payload32,
        seg(length_frame(16)[1:]) + seg(b"\xA5\x20\x00\x00\x00") + seg(length_frame(32)) + seg(length_frame(16)))
    # Single-shot, as the baud-rate switch serves its command block.
    seeds["single_shot"] = length_request_input(0x40, switch_like,
                                                seg(length_frame(16)[1:]) + seg(length_frame(52)))
    # 0xAA and a bad complement unwind when armed; without a file they return 0.
    seeds["announce_aa"] = length_request_input(armed_file | 0x01, payload32, seg(length_frame(16)[1:]))
    seeds["bad_complement"] = length_request_input(armed_file, payload32, seg(b"\x10\x00\x00\x00"))
    seeds["bad_complement_nofile"] = length_request_input(0x00, payload32, seg(b"\x10\x00\x00\x00"))
    # An explicit first count bigger than the block.
    seeds["short_block"] = length_request_input(armed_file | 0x80, payload32[:10],
                                                seg(length_frame(16)[1:]) + seg(length_frame(32)),
                                                first_count=16)
    return seeds


def offset_request_seeds():
    seeds = {}
    frames = (seg(offset_request(16, 0)) + seg(offset_request(512, 16)) + seg(offset_request(0, 0, error=0x80))
              + seg(announcement(0x1234, 1)) + seg(offset_request(512, 16, crc_delta=1))
              + seg(announcement(0x1234, 1, crc_delta=1)))
    seeds["requests_ack_transfer"] = bytes([0x02, 0x00]) + frames     # armed, argument 0, ACK
    seeds["requests_nak_sync"] = bytes([0x05, 0x00]) + frames         # argument 1, NAK
    seeds["requests_crc_error"] = bytes([0x09, 0x00]) + frames        # argument 1, CRC error
    seeds["other_header_first"] = bytes([0x1E, 0xA5]) + seg(b"\x00\x13") + frames
    seeds["short_request"] = bytes([0x02, 0x00]) + seg(offset_request(512, 16)) + seg(b"\xA7\x00\x02", late=True)
    return seeds


def await_header_seeds():
    seeds = {}
    seeds["noise_then_headers"] = bytes([0x00, 0, 0, 0, 0]) + seg(b"\x00\x13\xA7\x01\xA5\xAA\xAB")
    seeds["limit_100_silent"] = bytes([0x01, 0, 0, 0, 0]) + silence(2) + seg(b"\xA5")
    seeds["limit_20000_noise"] = bytes([0x02, 0, 0, 0, 0]) + seg(bytes(range(0x20, 0x60))) + silence(11) + seg(b"\xAB")
    seeds["latched_offset"] = bytes([0x0C | 0x03]) + struct.pack("<I", 5000) + seg(b"\x55\xA5") + silence(3)
    return seeds


def main():
    for harness, seeds in (("download", download_seeds()), ("length_request", length_request_seeds()),
                           ("offset_request", offset_request_seeds()), ("await_header", await_header_seeds())):
        folder = os.path.join(HERE, "corpus", harness)
        os.makedirs(folder, exist_ok=True)
        for old in os.listdir(folder):
            os.remove(os.path.join(folder, old))
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as out:
                out.write(data)


if __name__ == "__main__":
    main()
