# Writes a seeded mixed JSON document of about the given size in bytes to stdout:
# records with nested objects and arrays, ASCII and non-ASCII strings (some with
# escapes), integers, reals, booleans and nulls.
import json
import random
import sys

target = int(sys.argv[1])
rng = random.Random(20)
words = ["alpha", "beta", "gamma", "delta", "epsilon", "caf\u00e9", "na\u00efve",
         "\u65e5\u672c", "line\nbreak", "tab\there", "quote\"d", "emoji\U0001F600"]


def text():
    return " ".join(rng.choice(words) for _ in range(rng.randrange(1, 8)))


def record(i):
    return {
        "id": i,
        "name": text(),
        "score": rng.random() * 1000,
        "ratio": rng.randrange(-10**6, 10**6) / 1000,
        "active": rng.random() < 0.5,
        "tags": [rng.choice(words) for _ in range(rng.randrange(6))],
        "owner": None if rng.random() < 0.2 else {
            "first": text(), "last": text(), "age": rng.randrange(100),
            "emails": [text() + "@example.com" for _ in range(rng.randrange(3))],
        },
        "points": [[rng.randrange(1000), rng.random()] for _ in range(rng.randrange(4))],
        "notes": text() * rng.randrange(1, 4),
    }


out = []
size = 2
i = 0
while size < target:
    s = json.dumps(record(i))
    out.append(s)
    size += len(s) + 2
    i += 1
sys.stdout.write("[" + ", ".join(out) + "]")
