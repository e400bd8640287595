# Python's C-accelerated json on the benchmark document: best of N runs of
# json.loads and of json.dumps, in seconds, as "decode S" and "encode S" lines.
import json
import sys
import time

assert json.scanner.c_make_scanner is not None, "json C accelerator missing"
text = open(sys.argv[1], encoding="utf-8").read()
runs = int(sys.argv[2])


def best(f):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        r = f()
        times.append(time.perf_counter() - t)
    return min(times), r


t_dec, value = best(lambda: json.loads(text))
t_enc, _ = best(lambda: json.dumps(value))
print("decode", t_dec)
print("encode", t_enc)
