#!/usr/bin/python3
"""Classic detectors of low-bit embedding, per colour channel, in numpy.

    detect.py --selftest [COVERS_DIR]   checks every detector on covers with a known load
    detect.py PICTURE...                prints every score of every picture (JSON, one a line)

Each detector gives one score per channel (red, green, blue); run.py turns the scores of covers
and carriers into the area under the ROC curve. The detectors, from the literature:

  chi2      Westfeld & Pfitzmann, "Attacks on steganographic systems" (1999): the two values of
            each pair (2i, 2i+1) are equally frequent once their low bits are random. The score
            is the p-value of the paper's statistic, sum (h[2i] - n_i)^2 / n_i with
            n_i = (h[2i] + h[2i+1]) / 2, over the pairs with n_i >= 5, k - 1 degrees of freedom:
            near 1 means "looks embedded". The sequential form takes the p-value over growing
            portions read in column order (the first column, then the first 1, 5, 10, 25, 50 %
            of the columns, left to right, each top to bottom) and in row order (the same with
            rows); its score is the largest p-value over the portions, and each portion's own
            p-value is kept as a detail score too.
  rs        Fridrich, Goljan & Du, "Reliable detection of LSB steganography in color and
            grayscale images" (2001): regular and singular groups of 4 samples along rows under
            the flipping mask [0,1,1,0] and its negative, on the picture and on the picture with
            every low bit flipped; the estimated message length (fraction of samples that carry
            message bits).
  spa       Dumitrescu, Wu & Wang, "Detection of LSB steganography via sample pair analysis"
            (2003): trace sets of adjacent sample pairs (horizontal and vertical neighbours); the
            estimated length as the smaller root of the quadratic that the trace sets give,
            over the whole picture and over growing stretches of columns and of rows (first 1,
            5, 10, 25, 50 %); the stretch score is the largest estimate over the stretches;
            each stretch's own estimate is kept as a detail score too.
  ws        Fridrich & Goljan, "On estimation of secret message length in LSB steganography in
            spatial domain" (2004), with the weights Ker & Boehme use in "Revisiting weighted
            stego-image steganalysis" (2008): the sample is predicted as the mean of its four
            neighbours, each residual weighted by 1 / (5 + variance of the four); the estimated
            length, corrected for the bias that changed neighbours bring into the prediction.

RS, SPA and WS leave out the samples at the ends of the range (0, 1, 254, 255; see "The ends
of the range" below): clipped highlights otherwise give covers estimates of up to 0.4.

The length estimators answer with the fraction p of samples whose low bit was replaced by a
random bit (half of them change): about 0 for a cover, about p for such a carrier, about 1 where
the whole stretch carries. Estimates are not clipped to [0, 1]: the AUC only needs their order.
"""
import glob
import json
import math
import os
import sys

import numpy as np
from PIL import Image

CHANNELS = ("R", "G", "B")
# Portions of the sequential tests, as fractions of the columns (rows); None: the first one.
CHI2_PORTIONS = (None, 0.01, 0.05, 0.10, 0.25, 0.50)
SPA_PORTIONS = (0.01, 0.05, 0.10, 0.25, 0.50)
# Bumped whenever a score changes, so that run.py's cache forgets the old scores.
VERSION = "1"


def portion_label(frac, unit):
    return "first " + unit if frac is None else f"{round(frac * 100)}%"


def portion_count(frac, n):
    return 1 if frac is None else max(1, int(round(frac * n)))


# ---------------------------------------------------------------------------------------------
# chi-square attack

def _upper_gamma_q(a, x):
    """Regularised upper incomplete gamma Q(a, x): the chi-square survival function is
    Q(dof / 2, chi2 / 2). Series below a + 1, Lentz's continued fraction above (as in
    Numerical Recipes); numpy has neither and scipy is not worth the dependency."""
    if x <= 0.0:
        return 1.0
    log_front = -x + a * math.log(x) - math.lgamma(a)
    if x < a + 1.0:
        term = total = 1.0 / a
        ap = a
        for _ in range(10000):
            ap += 1.0
            term *= x / ap
            total += term
            if abs(term) < abs(total) * 1e-15:
                break
        return max(0.0, 1.0 - total * math.exp(log_front))
    tiny = 1e-300
    b = x + 1.0 - a
    c = 1.0 / tiny
    d = 1.0 / b
    h = d
    for i in range(1, 10000):
        an = -i * (i - a)
        b += 2.0
        d = an * d + b
        d = tiny if abs(d) < tiny else d
        c = b + an / c
        c = tiny if abs(c) < tiny else c
        d = 1.0 / d
        delta = d * c
        h *= delta
        if abs(delta - 1.0) < 1e-15:
            break
    return min(1.0, math.exp(log_front) * h)


def chi2_survival(stat, dof):
    return _upper_gamma_q(dof / 2.0, stat / 2.0)


def chi2_pvalue(samples):
    """Westfeld-Pfitzmann p-value of a set of 8-bit samples (any shape)."""
    h = np.bincount(np.asarray(samples, dtype=np.uint8).ravel(), minlength=256).astype(np.float64)
    even, odd = h[0::2], h[1::2]
    expected = (even + odd) / 2.0
    keep = expected >= 5.0
    k = int(keep.sum())
    if k == 0:
        # Too few samples for any pair to count: no evidence either way.
        return 0.5
    stat = float(np.sum((even[keep] - expected[keep]) ** 2 / expected[keep]))
    return chi2_survival(stat, max(k - 1, 1))


# ---------------------------------------------------------------------------------------------
# The ends of the range
#
# Clipped highlights and shadows (a white sky at 255, a black shadow at 0) are common in photos
# and break the assumptions of RS, SPA and WS: nothing lies above 255, so the pair (254, 255)
# outnumbers (253, 254), and a sample at 255 can only lie above its neighbours. On our covers
# such planes gave estimates up to 0.4 with nothing hidden. The three estimators therefore leave
# out every sample whose upper seven bits are 0 or 127 (values 0, 1, 254, 255), and the groups,
# pairs and neighbourhoods that hold one. That choice depends on the upper bits only, which an
# embedding of low bits leaves alone, so carriers lose the very same samples as their covers and
# the estimates stay unbiased for what is left.

def _at_range_end(values):
    half = values >> 1
    return (half == 0) | (half == 127)


# ---------------------------------------------------------------------------------------------
# RS analysis

_RS_MASK = np.array([0, 1, 1, 0], dtype=bool)


def _flip_pos(g):
    return g ^ 1


def _flip_neg(g):
    # F_-1: -1 <-> 0, 1 <-> 2, ...: the flip shifted by one.
    return ((g + 1) ^ 1) - 1


def _rs_differences(groups, keep):
    f0 = np.abs(np.diff(groups, axis=2)).sum(axis=2)[keep]
    n = max(f0.size, 1)
    out = []
    for flip in (_flip_pos, _flip_neg):
        t = groups.copy()
        t[..., _RS_MASK] = flip(groups[..., _RS_MASK])
        f = np.abs(np.diff(t, axis=2)).sum(axis=2)[keep]
        out.append((np.count_nonzero(f > f0) - np.count_nonzero(f < f0)) / n)  # R - S
    return out


def rs_estimate(plane):
    h, w = plane.shape
    groups = plane[:, : w - w % 4].reshape(h, -1, 4).astype(np.int16)
    keep = ~_at_range_end(groups).any(axis=2)
    if not keep.any():
        return 0.0
    d0, dn0 = _rs_differences(groups, keep)
    d1, dn1 = _rs_differences(groups ^ 1, keep)
    a = 2.0 * (d1 + d0)
    b = dn0 - dn1 - d1 - 3.0 * d0
    c = d0 - dn0
    if abs(a) < 1e-12:
        z = -c / b if abs(b) > 1e-12 else 0.0
    else:
        disc = b * b - 4.0 * a * c
        if disc < 0:
            z = -b / (2.0 * a)
        else:
            r = math.sqrt(disc)
            z1, z2 = (-b + r) / (2.0 * a), (-b - r) / (2.0 * a)
            z = z1 if abs(z1) < abs(z2) else z2
    if abs(z - 0.5) < 1e-12:
        return 1.0
    return z / (z - 0.5)


# ---------------------------------------------------------------------------------------------
# Sample-pair analysis

def _pairs(region):
    r = region.astype(np.int16)
    u = np.concatenate([r[:, :-1].ravel(), r[:-1, :].ravel()])
    v = np.concatenate([r[:, 1:].ravel(), r[1:, :].ravel()])
    return u, v


def spa_estimate(region):
    """Estimated length from the adjacent pairs inside region (2-D, 8-bit).

    Each pair is taken in both orders, so that only trace sets C_m with m >= 0 are needed.
    In C_m (pairs whose halves floor(v/2) - floor(u/2) equal m) let x_m count the pairs with
    v - u = 2m + 1 (u even), y_m those with v - u = 2m - 1 (u odd), c_m all. In a cover
    x_m = y_(m+1) (a difference 2m+1 starts at an even or odd value alike). Randomising the low
    bit of a fraction p of the samples keeps c_m, scales x_m - y_m by (1 - p) and moves x_m + y_m
    towards c_m / 2, which turns x_m = y_(m+1), summed over m, into
        (c_0 / 2) p^2 - (c_0 + D) p + (D + x_0 + y_0) = 0,   D = sum_m (d_m + d_(m+1)),
    d_m = x_m - y_m as observed. The smaller root is the estimate."""
    u, v = _pairs(region)
    keep = ~(_at_range_end(u) | _at_range_end(v))
    u, v = u[keep], v[keep]
    if u.size == 0:
        return 0.0
    uu = np.concatenate([u, v])
    vv = np.concatenate([v, u])
    m = (vv >> 1) - (uu >> 1)
    d = vv - uu
    keep = m >= 0
    m, d = m[keep], d[keep]
    c = np.bincount(m, minlength=129).astype(np.float64)
    x = np.bincount(m[d == 2 * m + 1], minlength=129).astype(np.float64)
    y = np.bincount(m[d == 2 * m - 1], minlength=129).astype(np.float64)
    dm = x - y
    big_d = float(np.sum(dm[:128] + dm[1:129]))
    c0 = c[0]
    a = c0 / 2.0
    b = -(c0 + big_d)
    cc = big_d + x[0] + y[0]
    if a < 1e-12:
        return -cc / b if abs(b) > 1e-12 else 0.0
    disc = b * b - 4.0 * a * cc
    if disc < 0:
        return -b / (2.0 * a)
    r = math.sqrt(disc)
    return min((-b - r) / (2.0 * a), (-b + r) / (2.0 * a))


# ---------------------------------------------------------------------------------------------
# Weighted stego analysis

def ws_estimate(plane):
    """Weighted residual sum with two refinements.

    Samples at the ends of the range, or next to one, are left out (see above).

    The neighbour correction: the prediction is made from carrier samples, and a changed
    neighbour moves it towards the opposite parity of that neighbour's cover value. Where
    neighbours share their parity (smooth areas) this adds about p (1 - p) rho_c to the
    estimate, rho_c being the weighted correlation between a sample's parity sign and the mean
    parity sign of its neighbours in the cover (Ker & Boehme note this bias too). The carrier
    shows rho_s = (1 - p)^2 rho_c, so the raw estimate e is about p + p rho_s / (1 - p); solving
    that for p gives the smaller root of p^2 - (1 + e + rho_s) p + e = 0."""
    s = plane.astype(np.float64)
    c = s[1:-1, 1:-1]
    up, dn, lf, rt = s[:-2, 1:-1], s[2:, 1:-1], s[1:-1, :-2], s[1:-1, 2:]
    pred = (up + dn + lf + rt) / 4.0
    var = (up * up + dn * dn + lf * lf + rt * rt) / 4.0 - pred * pred
    end = _at_range_end(plane)
    skip = end[1:-1, 1:-1] | end[:-2, 1:-1] | end[2:, 1:-1] | end[1:-1, :-2] | end[1:-1, 2:]
    w = np.where(skip, 0.0, 1.0 / (5.0 + var))
    total = w.sum()
    if total <= 0:
        return 0.0
    w /= total
    parity = 2.0 * (plane & 1) - 1.0  # s minus s with its low bit flipped
    sign = parity[1:-1, 1:-1]
    raw = float(2.0 * np.sum(w * sign * (c - pred)))
    around = (parity[:-2, 1:-1] + parity[2:, 1:-1] + parity[1:-1, :-2] + parity[1:-1, 2:]) / 4.0
    rho = float(np.sum(w * sign * around))
    b = 1.0 + raw + rho
    disc = b * b - 4.0 * raw
    return (b - math.sqrt(disc)) / 2.0 if disc >= 0 else b / 2.0


# ---------------------------------------------------------------------------------------------
# All scores of a picture

def detector_names(detail=True):
    names = ["chi2", "chi2 cols max", "chi2 rows max", "rs", "spa", "spa cols max",
             "spa rows max", "ws"]
    if detail:
        for order, unit in (("cols", "column"), ("rows", "row")):
            names += [f"chi2 {order} {portion_label(f, unit)}" for f in CHI2_PORTIONS]
        for order, unit in (("cols", "column"), ("rows", "row")):
            names += [f"spa {order} {portion_label(f, unit)}" for f in SPA_PORTIONS]
    return names


def stretch_scores(out, plane, name, estimate, portions):
    """`estimate` over growing stretches of columns, then of rows: each stretch, and the largest."""
    h, w = plane.shape
    for order, unit, n in (("cols", "column", w), ("rows", "row", h)):
        values = []
        for f in portions:
            k = portion_count(f, n)
            values.append(estimate(plane[:, :k] if order == "cols" else plane[:k, :]))
            out[f"{name} {order} {portion_label(f, unit)}"] = values[-1]
        out[f"{name} {order} max"] = max(values)


def channel_scores(plane):
    """Every score of one 8-bit channel plane (rows x columns)."""
    out = {"chi2": chi2_pvalue(plane)}
    stretch_scores(out, plane, "chi2", chi2_pvalue, CHI2_PORTIONS)
    out["rs"] = rs_estimate(plane)
    out["spa"] = spa_estimate(plane)
    stretch_scores(out, plane, "spa", spa_estimate, SPA_PORTIONS)
    out["ws"] = ws_estimate(plane)
    return out


def picture_scores(rgb):
    """{detector: [R, G, B]} for an (rows, columns, 3) uint8 array."""
    per = [channel_scores(np.ascontiguousarray(rgb[:, :, i])) for i in range(3)]
    return {name: [float(p[name]) for p in per] for name in per[0]}


def load_rgb(path):
    with Image.open(path) as im:
        return np.asarray(im.convert("RGB"), dtype=np.uint8)


# ---------------------------------------------------------------------------------------------
# Embedding models, for the self-test and the simulated keyed mode

def replace_random(rgb, p, rng):
    """The low bit of a fraction p of the samples, chosen at random, replaced by a random bit."""
    flat = rgb.reshape(-1).copy()
    n = int(round(p * flat.size))
    idx = rng.choice(flat.size, size=n, replace=False)
    flat[idx] = (flat[idx] & 0xFE) | rng.integers(0, 2, size=n, dtype=np.uint8)
    return flat.reshape(rgb.shape)


def replace_columns(rgb, p, rng):
    """All three low bits of the first p of the pixels in column order replaced by random bits
    (roughly what a sequential hide in the columns does)."""
    h, w, _ = rgb.shape
    cols = np.transpose(rgb, (1, 0, 2)).reshape(-1).copy()
    n = int(round(p * cols.size))
    cols[:n] = (cols[:n] & 0xFE) | rng.integers(0, 2, size=n, dtype=np.uint8)
    return np.transpose(cols.reshape(w, h, 3), (1, 0, 2)).copy()


def hamming_k(load):
    """The largest k with k / (2^k - 1) >= load (load: message bits per sample, <= 1)."""
    if load <= 0:
        return 0
    if load > 1:
        raise ValueError(f"load {load} above one bit per sample")
    k = 1
    while (k + 1) / (2 ** (k + 1) - 1) >= load:
        k += 1
    return k


def hamming_change_rate(load):
    """Changes per sample of matrix embedding with the Hamming code chosen for load."""
    k = hamming_k(load)
    return 0.0 if k == 0 else load * (1.0 - 2.0 ** -k) / k


def plus_minus_one(rgb, rate, rng):
    """A fraction `rate` of the samples, chosen uniformly over the picture, moved by +1 or -1 at
    random; 0 only goes up and 255 only down."""
    flat = rgb.reshape(-1).astype(np.int16)
    n = int(round(rate * flat.size))
    idx = rng.choice(flat.size, size=n, replace=False)
    step = rng.choice(np.array([-1, 1], dtype=np.int16), size=n)
    vals = flat[idx]
    step[vals == 0] = 1
    step[vals == 255] = -1
    flat[idx] = vals + step
    return flat.astype(np.uint8).reshape(rgb.shape)


# ---------------------------------------------------------------------------------------------
# Self-test

def _selftest(cover_dir):
    ok = True

    def check(cond, text):
        nonlocal ok
        ok &= bool(cond)
        print(("  ok    " if cond else "  FAIL  ") + text)

    print("chi-square survival function against table values:")
    for stat, dof, want in ((3.841459, 1, 0.05), (18.307038, 10, 0.05), (124.342113, 100, 0.05),
                            (2.705543, 1, 0.10), (99.334129, 100, 0.50)):
        got = chi2_survival(stat, dof)
        check(abs(got - want) < 1e-5, f"Q(chi2={stat}, dof={dof}) = {got:.6f}, table {want}")

    print("Hamming codes for the simulated keyed mode (load -> k, changes per sample):")
    for load, k_want in ((1.0, 1), (0.6, 2), (0.4, 3), (0.25, 4), (0.1, 5), (0.05, 7)):
        k = hamming_k(load)
        rate = hamming_change_rate(load)
        check(k == k_want, f"load {load}: k = {k} (want {k_want}), change rate {rate:.4f}")

    paths = sorted(glob.glob(os.path.join(cover_dir, "*.png")))
    if not paths:
        print(f"no covers in {cover_dir}: run covers.sh first")
        return 1
    # Every 8th cover: a spread over the photos without a long run.
    paths = paths[::8]
    print(f"\n{len(paths)} covers from {cover_dir}, each channel counted separately "
          f"({3 * len(paths)} planes): mean and spread of the estimate")
    rng = np.random.default_rng(20240601)
    covers = [load_rgb(p) for p in paths]

    def estimates(make, detector):
        vals = []
        for rgb in covers:
            img = make(rgb)
            for i in range(3):
                vals.append(detector(np.ascontiguousarray(img[:, :, i])))
        return np.array(vals)

    estimators = (("rs", rs_estimate), ("spa", spa_estimate), ("ws", ws_estimate))
    print("\nLow bits of a fraction p of the samples, at random places, replaced by random bits:")
    print("  " + "p".rjust(6) + "".join(n.rjust(18) for n, _ in estimators))
    results = {}
    for p in (0.0, 0.05, 0.10, 0.25, 0.50, 1.0):
        row = []
        for name, fn in estimators:
            v = estimates(lambda rgb: replace_random(rgb, p, rng), fn)
            results[(name, p)] = v
            row.append(f"{v.mean():8.3f} ± {v.std():.3f}")
        print("  " + f"{p:6.2f}" + "".join(s.rjust(18) for s in row))
    for name, _ in estimators:
        for p in (0.0, 0.05, 0.10, 0.25, 0.50, 1.0):
            m = results[(name, p)].mean()
            if name == "rs" and p == 1.0:
                # With every low bit random, R and S meet on both sides of the RS diagram and
                # the quadratic degenerates (its leading and constant terms vanish): RS has no
                # answer there, which the paper shows too. Printed, not checked.
                print(f"  --    rs: mean estimate {m:.3f} at p = 1.0 (degenerate, not checked)")
                continue
            # Within a few hundredths, as the papers report on photos.
            check(abs(m - p) < 0.05, f"{name}: mean estimate {m:.3f} at p = {p}")
        if name != "rs":
            sd = results[(name, 0.0)].std()
            check(sd < 0.06, f"{name}: spread on covers {sd:.3f}")

    print("\nchi-square p-value (median over planes): covers, all low bits random, half random:")
    for label, make in (("cover", lambda rgb: rgb),
                        ("p = 1.0", lambda rgb: replace_random(rgb, 1.0, rng)),
                        ("p = 0.5", lambda rgb: replace_random(rgb, 0.5, rng))):
        v = estimates(make, chi2_pvalue)
        print(f"  {label:8s} median {np.median(v):.3g}   mean {v.mean():.3g}")
        results[("chi2", label)] = v
    check(np.median(results[("chi2", "cover")]) < 0.01, "chi2: covers give p-values near 0")
    check(np.median(results[("chi2", "p = 1.0")]) > 0.5, "chi2: full random low bits give p-values near 1")

    print("\nSequential: every low bit of the first 10 % of the pixels in column order random:")
    seq = [picture_scores(replace_columns(rgb, 0.10, rng)) for rgb in covers]
    base = [picture_scores(rgb) for rgb in covers]
    names = [n for n in detector_names() if n.startswith(("chi2 cols", "spa cols", "chi2 rows", "spa rows"))]
    print("  " + "score".ljust(24) + "cover".rjust(18) + "carrier".rjust(18))
    for n in names:
        a = np.array([s[n] for s in base]).ravel()
        b = np.array([s[n] for s in seq]).ravel()
        print("  " + n.ljust(24) + f"{a.mean():8.3f} ± {a.std():.3f}".rjust(18)
              + f"{b.mean():8.3f} ± {b.std():.3f}".rjust(18))
    spa5 = np.array([s["spa cols 5%"] for s in seq]).ravel().mean()
    spa25 = np.array([s["spa cols 25%"] for s in seq]).ravel().mean()
    spa50 = np.array([s["spa cols 50%"] for s in seq]).ravel().mean()
    check(abs(spa5 - 1.0) < 0.1, f"spa over the first 5 % of the columns: {spa5:.3f} (all carry: 1)")
    # A stretch that is full in one place and clean in another is no uniform spread, for which alone
    # SPA's quadratic is exact: the estimate lands below the share that carries where, as in
    # smooth pictures, few pairs in C_0 differ by one. So only a range is checked here.
    check(0.2 < spa25 < 0.45, f"spa over the first 25 % of the columns: {spa25:.3f} (0.4 carry)")
    check(0.08 < spa50 < 0.25, f"spa over the first 50 % of the columns: {spa50:.3f} (0.2 carry)")
    chi_first = np.median(np.array([s["chi2 cols 5%"] for s in seq]).ravel())
    check(chi_first > 0.3, f"chi2 over the first 5 % of the columns: median p {chi_first:.3g}")

    print("\n+-1 changes at a fraction r of the samples (what the simulated keyed mode does); the"
          "\nestimators are built for replaced low bits and should stay near 0:")
    print("  " + "r".rjust(6) + "".join(n.rjust(18) for n, _ in estimators))
    for r in (0.0, 0.05, 0.19):
        row = []
        for name, fn in estimators:
            v = estimates(lambda rgb: plus_minus_one(rgb, r, rng), fn)
            row.append(f"{v.mean():8.3f} ± {v.std():.3f}")
        print("  " + f"{r:6.2f}" + "".join(s.rjust(18) for s in row))

    print("\nself-test " + ("passed" if ok else "FAILED"))
    return 0 if ok else 1


def main(argv):
    if len(argv) >= 2 and argv[1] == "--selftest":
        return _selftest(argv[2] if len(argv) > 2 else "/tmp/quarvel-covers")
    if len(argv) < 2 or argv[1] in ("-h", "--help"):
        sys.stdout.write(__doc__)
        return 0 if len(argv) >= 2 else 2
    for path in argv[1:]:
        print(json.dumps({"picture": path, "scores": picture_scores(load_rgb(path))}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
