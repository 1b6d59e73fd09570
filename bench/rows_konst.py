import numpy as np

from common import Row
from ondrix import konst

N = 1 << 20


def numpy_points(m):
    k = np.array([g ^ (g >> 1) ^ (g >> 2) for g in range(m)])  # gray_decode for m <= 8
    return np.exp(1j * (2 * np.pi * k / m + (np.pi / 4 if m == 4 else 0))).astype(np.complex64)


def rows():
    rng = np.random.default_rng(0)
    out = []
    for m in (2, 4, 8):
        b = m.bit_length() - 1
        labels = rng.integers(0, 256, N).astype(np.uint8)
        points = numpy_points(m)
        x = (points[labels & (m - 1)] + 0.3 * (rng.standard_normal(N) + 1j * rng.standard_normal(N))).astype(
            np.complex64)
        gray = np.array([k ^ (k >> 1) for k in range(m)], np.uint8)
        phi0 = np.pi / 4 if m == 4 else 0.0
        llr = np.empty(N * b, np.float32)
        bitmask = np.array([[(lab >> q) & 1 for lab in range(m)] for q in range(b)], bool)

        def np_demap(x=x, m=m, gray=gray, phi0=phi0):
            k = np.rint((np.angle(x) - phi0) * (m / (2 * np.pi))).astype(np.int64) & (m - 1)
            return gray[k]

        def np_soft(x=x, points=points, bitmask=bitmask):
            d = np.abs(x[:, None] - points[None, :]) ** 2
            big = np.float32(np.finfo(np.float32).max)
            m1 = np.stack([np.where(bm, d, big).min(axis=1) for bm in bitmask], axis=1)
            m0 = np.stack([np.where(~bm, d, big).min(axis=1) for bm in bitmask], axis=1)
            return (m1 - m0).ravel()

        out += [
            Row(f"konst_map m={m}", N, lambda labels=labels, m=m: konst.konst_map(labels, m),
                lambda labels=labels, points=points, m=m: points[labels & (m - 1)], "points[labels & (m-1)]"),
            Row(f"konst_demap m={m}", N, lambda x=x, m=m: konst.konst_demap(x, m), np_demap,
                "gray[rint((angle(x)-phi0)*m/2pi) & (m-1)]"),
            Row(f"konst_soft_demap m={m}", N, lambda x=x, llr=llr, m=m: konst.konst_soft_demap(x, llr, m, 1.0),
                np_soft, "broadcast |x-p|^2 vs M points, masked mins"),
        ]
    return out
