"""What the reference timings share: the position hash of bench_inputs.h (so the Python side times the very inputs
the C++ benchmarks use) and the median of repeated runs."""
import time

import numpy as np


def mix(x, y, c):
    """The position hash of bench_inputs.h, on uint32 arrays."""
    with np.errstate(over="ignore"):
        h = (x * np.uint32(0x9E3779B1)) ^ (y * np.uint32(0x85EBCA77)) ^ (np.uint32(c) * np.uint32(0xC2B2AE3D))
        h ^= h >> np.uint32(15)
        h *= np.uint32(0x2C1B3C6D)
        h ^= h >> np.uint32(12)
    return h


def grid(w, h):
    """The x and y coordinate of every pixel of a w x h picture, as uint32 arrays."""
    y, x = np.meshgrid(np.arange(h, dtype=np.uint32), np.arange(w, dtype=np.uint32), indexing="ij")
    return x, y


def timed(fn, runs):
    """Median processor seconds of this thread over `runs` calls of fn, after one warm-up call (the benchmarks
    compare processor time, which other work on the machine disturbs far less than wall time)."""
    fn()
    samples = []
    for _ in range(runs):
        t = time.thread_time()
        fn()
        samples.append(time.thread_time() - t)
    return float(np.median(samples))
