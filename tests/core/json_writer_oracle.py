"""The JSON writer against Python's json.dumps, byte for byte.

Usage: json_writer_oracle.py VELMORA_BINARY

A seeded random corpus goes to `velmora inspect dump` on standard input, once for every
combination of ensure_ascii, sort_keys and indent; its standard output must equal json.dumps of
the same value with the same options. Prints the first difference and exits 1 on a mismatch.
"""

import itertools
import json
import math
import random
import struct
import subprocess
import sys

SEED = 20240611

EDGE_FLOATS = [
    0.0, -0.0, 0.1, 0.5, 1.0, -1.0, 2.5, 100.0, 1e-07, 1e-05, 1e-04, 0.0001, 0.001, 1e15, 1e16,
    3e16, 1e17, 1e22, 1e23, 1e300, 1.5e300, -1.5e-300, 5e-324, 2.2250738585072014e-308,
    1.7976931348623157e308, 0.30000000000000004, 9999999999999998.0, 1234567890123456.7,
    123456789012345680.0, 1.2345678901234567e-05, 99999.99999999999, 4.35, 0.1 + 0.2, 1 / 3,
    float(2**53), float(2**53 + 2), 9007199254740993.0, 1e-323, 6.02214076e23,
]

EDGE_INTS = [
    0, 1, -1, 10, 2**31 - 1, -(2**31), 2**53 + 1, 2**63 - 1, -(2**63), 2**63, 2**64 - 1,
    -(2**63) + 1, 1234567890123456789,
]

CHAR_POOLS = [
    [chr(c) for c in range(0x20, 0x7F)],  # printable ASCII, quote, backslash and slash included
    [chr(c) for c in range(0x00, 0x20)] + ["\x7f"],  # control characters and DEL
    [chr(c) for c in range(0x80, 0x100)],  # C1 controls and Latin-1
    [chr(c) for c in range(0x4E00, 0x4F00)] + list("中文字符测试，。！？、“”「」"),  # CJK
    [chr(c) for c in (0x1F600, 0x1F4A9, 0x10000, 0x10FFFF, 0x20000, 0x1D11E, 0xE0001)],
    [chr(c) for c in (0x2028, 0x2029, 0xFEFF, 0xFFFD, 0xFFFF, 0x0600, 0x200B, 0xD7FF, 0xE000)],
]


def random_text(rng, max_len=12):
    length = rng.randint(0, max_len)
    return "".join(rng.choice(rng.choice(CHAR_POOLS)) for _ in range(length))


def random_float(rng):
    kind = rng.randrange(4)
    if kind == 0:
        return rng.choice(EDGE_FLOATS) * rng.choice([1, -1])
    if kind == 1:
        # any finite bit pattern
        while True:
            value = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
            if math.isfinite(value):
                return value
    if kind == 2:
        return rng.uniform(-10, 10) * 10.0 ** rng.randint(-30, 30)
    # decimal-looking values with few digits around the fixed/exponent boundaries
    return round(rng.uniform(0, 10), rng.randint(0, 4)) * 10.0 ** rng.choice([-6, -5, -4, 14, 15, 16, 17])


def random_int(rng):
    if rng.randrange(2):
        return rng.choice(EDGE_INTS)
    return rng.randint(-(2**63), 2**64 - 1)


def random_scalar(rng):
    kind = rng.randrange(6)
    if kind == 0:
        return random_text(rng)
    if kind == 1:
        return random_float(rng)
    if kind == 2:
        return random_int(rng)
    return [True, False, None][kind - 3]


def random_value(rng, depth):
    if depth <= 0 or rng.random() < 0.4:
        return random_scalar(rng)
    size = rng.choice([0, 0, 1, 2, 3, 5])
    if rng.randrange(2):
        return [random_value(rng, depth - 1) for _ in range(size)]
    result = {}
    for _ in range(size):
        result[random_text(rng, 6)] = random_value(rng, depth - 1)
    return result


def corpus():
    rng = random.Random(SEED)
    values = [random_value(rng, 6) for _ in range(300)]
    values += EDGE_FLOATS + [-x for x in EDGE_FLOATS] + EDGE_INTS
    values += [{"": [], "b": {}, "a": [[]], "é": 1, "z": 2, "中": 3, "\U0001F600": 4, "\x7f": 5}]
    values += ["/\\\"\b\f\n\r\t\x00\x1f\x7f\x80\u2028\U0001F600"]
    return values


# Top-level values other than a list: scalars and empty containers are written alone.
TOP_LEVEL = [0, -0.0, 1e16, "", "é\U0001F600", None, True, [], {}, {"k": []}]


def run(binary, payload, args):
    proc = subprocess.run(
        [binary, "inspect", "dump", *args], input=payload, capture_output=True, timeout=120
    )
    if proc.returncode != 0:
        sys.stderr.buffer.write(proc.stderr)
        raise SystemExit(f"velmora inspect dump {' '.join(args)} exited with {proc.returncode}")
    return proc.stdout


def compare(label, expected, actual):
    if expected == actual:
        return True
    at = next(
        (i for i, (a, b) in enumerate(zip(expected, actual)) if a != b),
        min(len(expected), len(actual)),
    )
    lo = max(0, at - 60)
    print(f"MISMATCH {label} at byte {at} (expected {len(expected)} bytes, got {len(actual)})")
    print(f"  expected: {expected[lo:at + 60]!r}")
    print(f"  actual:   {actual[lo:at + 60]!r}")
    return False


def check(binary, value, feed, label):
    ok = True
    for ascii_, sort, indent in itertools.product([False, True], [False, True], [None, 2]):
        args = (["--ascii"] if ascii_ else []) + (["--sort-keys"] if sort else [])
        args += ["--indent", "2"] if indent is not None else []
        expected = json.dumps(value, ensure_ascii=ascii_, sort_keys=sort, indent=indent)
        actual = run(binary, feed, args)
        ok &= compare(f"{label} {args}", expected.encode("utf-8"), actual)
    return ok


def main():
    if len(sys.argv) != 2:
        raise SystemExit("usage: json_writer_oracle.py VELMORA_BINARY")
    binary = sys.argv[1]
    ok = True

    values = corpus()
    # The corpus reaches the binary in the other text form, so the reader is exercised as well.
    ok &= check(binary, values, json.dumps(values, ensure_ascii=True).encode(), "corpus")
    for value in TOP_LEVEL:
        ok &= check(binary, value, json.dumps(value, ensure_ascii=False).encode(), repr(value))

    # NaN and the infinities only as the oracle reads its own text (NaN never equals itself).
    special = '[NaN, Infinity, -Infinity, {"n": NaN}, 1e400, -1e999, 1e-400]'
    ok &= check(binary, json.loads(special), special.encode(), "NaN/Infinity")

    if not ok:
        sys.exit(1)
    print("json writer matches json.dumps")


if __name__ == "__main__":
    main()
