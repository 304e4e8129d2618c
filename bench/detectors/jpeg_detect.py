#!/usr/bin/python3
"""Classic detectors of embedding in a JPEG photo's quantised DCT coefficients, in numpy.

    jpeg_detect.py --selftest [COVERS_DIR]   checks every detector on covers with known changes
    jpeg_detect.py PHOTO.jpg...              prints every score of every photo (JSON, one a line)

The coefficients come from jpeg-coefficients (bench/detectors/jpeg-coefficients.cpp, built with
the bench targets), which reads them as Quarvel does; its path is $QUARVEL_JPEG_COEFFICIENTS,
else build/bin/jpeg-coefficients of this repository. The quantisation tables come from Pillow.

Scores of a photo (one number each; run_jpeg.py turns covers' and carriers' into AUCs):

  chi2         Westfeld & Pfitzmann, "Attacks on steganographic systems" (1999), as they apply
               it to JSteg: JSteg replaces the low bit of every AC coefficient but 0 and 1, so the
               two values of each pair (2i, 2i+1), i != 0 ((-2, -1), (2, 3), (-4, -3), ...)
               become equally frequent. The statistic sum (h[2i] - n_i)^2 / n_i with
               n_i = (h[2i] + h[2i+1]) / 2 over the pairs with n_i >= 5, k - 1 degrees of
               freedom; the score is its p-value (near 1: looks embedded). Over the AC
               coefficients of all components (`chi2`) and of luma only (`chi2 Y`).
  chi2 stat    the same statistic per degree of freedom, all components: covers give p-values
               that underflow to 0, which the AUC cannot order; the statistic keeps their order
               (lower: more alike pairs).
  f5 beta      Fridrich, Goljan & Hogea, "Steganalysis of JPEG images: breaking the F5
               algorithm" (2002): the photo is decoded, 4 rows and 4 columns are cut from the
               top and the left, and the rest compressed again with the photo's own
               quantisation tables and sampling; the coefficients of that calibrated photo
               estimate the cover's. F5 moves a share beta of the non-zero AC coefficients one
               step toward 0, so at each frequency H(0) = h(0) + beta h(1) and
               H(d) = (1 - beta) h(d) + beta h(d + 1); beta by least squares over d = 0 and 1
               (the paper's closed form), for the luma modes (1,2), (2,1), (2,2), averaged.
  qv beta      the same calibration with the change model of Quarvel's keyed mode: a share beta
               of the non-zero AC coefficients changes parity; 1 always becomes 2 (-1: -2),
               other values move up or down at random, 0 never changes. So for d = |value|:
               H(1) = (1-beta) h(1) + beta h(2)/2, H(2) = (1-beta) h(2) + beta h(1) + beta h(3)/2,
               H(d) = (1-beta) h(d) + beta (h(d-1) + h(d+1))/2 for d >= 3; beta by least squares
               over d = 1..4, the same three modes, averaged.
  ... blur     both estimates again with the paper's low-pass before the recompression: the
               cropped luma filtered with [[0, e, 0], [e, 1-4e, e], [0, e, 0]], e = 0.05, which
               the paper uses against the spurious frequencies of a twice-compressed photo.

The estimates answer with the share of the non-zero AC coefficients that changed (about 0 for a
cover); they are not clipped, since the AUC only needs their order.
"""
import glob
import io
import json
import os
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image, JpegImagePlugin

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from detect import chi2_survival  # noqa: E402

# Bumped whenever a score changes, so that run_jpeg.py's cache forgets the old scores.
VERSION = "1"
CROP = 4
BLUR = 0.05
MODES = ((1, 2), (2, 1), (2, 2))  # (row, column) of the 8x8 block: natural index 8 row + column
QV_BINS = 4

DETECTORS = ("chi2", "chi2 Y", "chi2 stat", "f5 beta", "qv beta", "f5 beta blur", "qv beta blur")


def tool():
    return os.environ.get("QUARVEL_JPEG_COEFFICIENTS",
                          os.path.join(HERE, "..", "..", "build", "bin", "jpeg-coefficients"))


def parse_dump(data):
    """[(blocks high, blocks wide, 64) int16 array per component] of a jpeg-coefficients file."""
    if data[:4] != b"QJC1":
        raise ValueError("no coefficient file")
    _w, _h, n = np.frombuffer(data, dtype="<u4", count=3, offset=4)
    off = 16
    comps = []
    for _ in range(int(n)):
        bw, bh = np.frombuffer(data, dtype="<u4", count=2, offset=off)
        off += 8
        count = int(bw) * int(bh) * 64
        comps.append(np.frombuffer(data, dtype="<i2", count=count, offset=off)
                     .reshape(int(bh), int(bw), 64).astype(np.int32))
        off += 2 * count
    return comps


def dump_bytes(comps, width, height):
    out = [b"QJC1", np.array([width, height, len(comps)], dtype="<u4").tobytes()]
    for c in comps:
        out.append(np.array([c.shape[1], c.shape[0]], dtype="<u4").tobytes())
        out.append(np.ascontiguousarray(c, dtype="<i2").tobytes())
    return b"".join(out)


def coefficients(path):
    r = subprocess.run([tool(), path, "-"], capture_output=True)
    if r.returncode != 0:
        raise RuntimeError(f"jpeg-coefficients {path}: {r.stderr.decode(errors='replace').strip()}")
    return parse_dump(r.stdout)


def replace_coefficients(photo, comps, out):
    """Writes photo again as out with the coefficients comps (for the self-test)."""
    with Image.open(photo) as im:
        w, h = im.size
    with tempfile.NamedTemporaryFile(suffix=".bin", dir="/tmp") as f:
        f.write(dump_bytes(comps, w, h))
        f.flush()
        r = subprocess.run([tool(), "--replace", photo, f.name, out], capture_output=True)
    if r.returncode != 0:
        raise RuntimeError(f"jpeg-coefficients --replace: {r.stderr.decode(errors='replace').strip()}")


# ---------------------------------------------------------------------------------------------
# chi-square attack

def jsteg_chi2(values):
    """(p-value, statistic per degree of freedom) over the values (AC coefficients, any shape)
    but 0 and 1."""
    v = np.asarray(values).ravel()
    v = v[(v != 0) & (v != 1)]
    if v.size == 0:
        return 0.5, 0.0
    lo = int(v.min()) & ~1
    h = np.bincount(v - lo, minlength=2).astype(np.float64)
    if h.size % 2:
        h = np.append(h, 0.0)
    even, odd = h[0::2], h[1::2]  # pair i holds lo + 2i and lo + 2i + 1
    expected = (even + odd) / 2.0
    keep = expected >= 5.0
    keep[(0 - lo) // 2] = False  # the pair (0, 1), which JSteg leaves alone
    k = int(keep.sum())
    if k < 2:
        return 0.5, 0.0
    stat = float(np.sum((even[keep] - expected[keep]) ** 2 / expected[keep]))
    return chi2_survival(stat, k - 1), stat / (k - 1)


# ---------------------------------------------------------------------------------------------
# Calibration

def calibrated_luma(path, blur):
    """Luma coefficients of the photo decoded, cut by 4 at the top and the left, (low-passed,)
    and compressed again with its own tables and sampling."""
    with Image.open(path) as im:
        qtables = im.quantization
        sampling = JpegImagePlugin.get_sampling(im)
        im.draft("YCbCr", im.size)  # no colour conversion: the planes as decoded
        ycc = im.convert("YCbCr") if im.mode != "YCbCr" else im.copy()
    w, h = ycc.size
    ycc = ycc.crop((CROP, CROP, w, h))
    if blur:
        y, cb, cr = ycc.split()
        a = np.asarray(y, dtype=np.float64)
        p = np.pad(a, 1, mode="edge")
        f = (1 - 4 * blur) * a + blur * (p[:-2, 1:-1] + p[2:, 1:-1] + p[1:-1, :-2] + p[1:-1, 2:])
        y = Image.fromarray(np.clip(np.rint(f), 0, 255).astype(np.uint8), "L")
        ycc = Image.merge("YCbCr", (y, cb, cr))
    buf = io.BytesIO()
    ycc.save(buf, "JPEG", qtables=qtables, subsampling=sampling if sampling >= 0 else 2,
             optimize=False, progressive=False)
    with tempfile.NamedTemporaryFile(suffix=".jpg", dir="/tmp") as f:
        f.write(buf.getvalue())
        f.flush()
        luma = coefficients(f.name)[0]
    # The last row and column of blocks hold 4 rows (columns) of the photo and 4 that the
    # encoder repeats: flat, so they would add zeros that the photo has not. Left out.
    if (h - CROP) % 8:
        luma = luma[:-1]
    if (w - CROP) % 8:
        luma = luma[:, :-1]
    return luma


def mode_histogram(luma, mode, bins):
    """Counts of |value| = 0 .. bins at one frequency of every luma block."""
    v = np.abs(luma[..., 8 * mode[0] + mode[1]]).ravel()
    return np.bincount(np.minimum(v, bins + 1), minlength=bins + 2)[: bins + 1].astype(np.float64)


def f5_beta(stego, cal):
    """The paper's estimate at one frequency: least squares over d = 0, 1 of
    H(0) = h(0) + beta h(1), H(1) = h(1) + beta (h(2) - h(1))."""
    H, h = stego, cal
    den = h[1] ** 2 + (h[2] - h[1]) ** 2
    if den == 0:
        return 0.0
    return (h[1] * (H[0] - h[0]) + (H[1] - h[1]) * (h[2] - h[1])) / den


def qv_beta(stego, cal):
    """Least squares over d = 1 .. QV_BINS of H(d) = h(d) + beta D(d), D as in the module's
    description."""
    h = cal
    D = np.zeros(QV_BINS + 1)
    D[1] = -h[1] + h[2] / 2
    D[2] = -h[2] + h[1] + h[3] / 2
    for d in range(3, QV_BINS + 1):
        nxt = h[d + 1] if d + 1 < len(h) else 0.0
        D[d] = -h[d] + (h[d - 1] + nxt) / 2
    den = float(np.sum(D[1:] ** 2))
    if den == 0:
        return 0.0
    return float(np.sum(D[1:] * (stego[1 : QV_BINS + 1] - h[1 : QV_BINS + 1])) / den)


def calibrated_estimates(luma, cal):
    scale = luma.shape[0] * luma.shape[1] / (cal.shape[0] * cal.shape[1])
    f5, qv = [], []
    for m in MODES:
        H = mode_histogram(luma, m, QV_BINS + 1)
        h = mode_histogram(cal, m, QV_BINS + 1) * scale
        f5.append(f5_beta(H, h))
        qv.append(qv_beta(H, h))
    return float(np.mean(f5)), float(np.mean(qv))


# ---------------------------------------------------------------------------------------------

def photo_scores(path):
    comps = coefficients(path)
    ac_all = np.concatenate([c[..., 1:].ravel() for c in comps])
    p_all, stat_all = jsteg_chi2(ac_all)
    p_y, _ = jsteg_chi2(comps[0][..., 1:])
    s = {"chi2": p_all, "chi2 Y": p_y, "chi2 stat": stat_all}
    for blur, suffix in ((0.0, ""), (BLUR, " blur")):
        f5, qv = calibrated_estimates(comps[0], calibrated_luma(path, blur))
        s["f5 beta" + suffix] = f5
        s["qv beta" + suffix] = qv
    return s


# ---------------------------------------------------------------------------------------------
# Naive embeddings for the self-test, on the coefficients

def _ac_nonzero(comps):
    return [(c[..., 1:] != 0) for c in comps]


def jsteg(comps, rng):
    """Every AC coefficient but 0 and 1 gets a random low bit."""
    out = []
    for c in comps:
        c = c.copy()
        ac = c[..., 1:]
        use = (ac != 0) & (ac != 1)
        bits = rng.integers(0, 2, size=ac.shape)
        new = np.clip((ac & ~1) | bits, -1023, 1023)
        ac[use] = new[use]
        out.append(c)
    return out


def f5_like(comps, beta, rng):
    """A share beta of the non-zero AC coefficients moves one step toward 0."""
    out = []
    for c in comps:
        c = c.copy()
        ac = c[..., 1:]
        pick = (ac != 0) & (rng.random(ac.shape) < beta)
        ac[pick] -= np.sign(ac[pick])
        out.append(c)
    return out


def _plus_minus_one(comps, beta, rng, keep_nonzero):
    """A share beta of the non-zero AC coefficients moves up or down by one at random, never
    beyond +-1023; with keep_nonzero, 1 always to 2 and -1 always to -2."""
    out = []
    for c in comps:
        c = c.copy()
        ac = c[..., 1:]
        pick = (ac != 0) & (rng.random(ac.shape) < beta)
        step = np.where(rng.integers(0, 2, size=ac.shape) == 1, 1, -1)
        if keep_nonzero:
            step = np.where(ac == 1, 1, np.where(ac == -1, -1, step))
        step = np.where(ac == 1023, -1, np.where(ac == -1023, 1, step))
        ac[pick] += step[pick]
        out.append(c)
    return out


def quarvel_like(comps, beta, rng):
    """A share beta of the non-zero AC coefficients changes as the keyed mode changes them:
    1 to 2, -1 to -2, 1023 down, -1023 up, any other value up or down at random."""
    return _plus_minus_one(comps, beta, rng, keep_nonzero=True)


def plus_minus_one(comps, beta, rng):
    """The same, 1 and -1 to 0 as well (a comparison for run_jpeg.py: what the same number of
    plain +-1 changes shows; a carrier could not be read back so, since its carrying
    coefficients change)."""
    return _plus_minus_one(comps, beta, rng, keep_nonzero=False)


def _selftest(cover_dir):
    ok = True

    def check(cond, text):
        nonlocal ok
        ok &= bool(cond)
        print(("  ok    " if cond else "  FAIL  ") + text)

    if not os.access(tool(), os.X_OK):
        print(f"no jpeg-coefficients at {tool()}: build it (make jpeg-coefficients) or set "
              "QUARVEL_JPEG_COEFFICIENTS")
        return 1
    paths = sorted(glob.glob(os.path.join(cover_dir, "*.jpg")))
    if not paths:
        print(f"no covers in {cover_dir}: run make_jpeg_covers.py first")
        return 1
    paths = paths[::8]
    print(f"{len(paths)} covers from {cover_dir} (every 8th)")
    rng = np.random.default_rng(7)
    kinds = [("cover", None)]
    kinds += [("jsteg 100 %", lambda c: jsteg(c, rng))]
    for b in (0.05, 0.10, 0.25):
        kinds += [(f"f5-like {b}", lambda c, b=b: f5_like(c, b, rng))]
    for b in (0.05, 0.10, 0.25):
        kinds += [(f"keyed-like {b}", lambda c, b=b: quarvel_like(c, b, rng))]
    results = {k: [] for k, _ in kinds}
    with tempfile.TemporaryDirectory(dir="/tmp") as tmp:
        # Writing the cover back through the same tool must change nothing.
        c0 = coefficients(paths[0])
        replace_coefficients(paths[0], c0, os.path.join(tmp, "same.jpg"))
        same = coefficients(os.path.join(tmp, "same.jpg"))
        check(all(np.array_equal(a, b) for a, b in zip(c0, same)),
              "a photo written back with its own coefficients reads back the same")
        for path in paths:
            comps = coefficients(path)
            for kind, make in kinds:
                if make is None:
                    results[kind].append(photo_scores(path))
                    continue
                out = os.path.join(tmp, "x.jpg")
                replace_coefficients(path, make(comps), out)
                results[kind].append(photo_scores(out))
    print("\nmedian chi2 p-value (all components, luma), mean and spread of the estimates:\n")
    print("| embedding | chi2 | chi2 Y | f5 beta | qv beta | f5 beta blur | qv beta blur |")
    print("|---|---:|---:|---:|---:|---:|---:|")

    def ms(kind, det):
        v = np.array([r[det] for r in results[kind]])
        return float(v.mean()), float(v.std(ddof=1))

    for kind, _ in kinds:
        med = [float(np.median([r[d] for r in results[kind]])) for d in ("chi2", "chi2 Y")]
        cells = [f"{med[0]:.3g}", f"{med[1]:.3g}"]
        for det in ("f5 beta", "qv beta", "f5 beta blur", "qv beta blur"):
            m, s = ms(kind, det)
            cells.append(f"{m:.3f} ± {s:.3f}")
        print(f"| {kind} | " + " | ".join(cells) + " |")
    print()
    cov_p = np.median([r["chi2"] for r in results["cover"]])
    js_p = np.median([r["chi2"] for r in results["jsteg 100 %"]])
    check(cov_p < 0.01, f"chi2: covers' median p-value {cov_p:.3g} < 0.01")
    check(js_p > 0.5, f"chi2: JSteg-like carriers' median p-value {js_p:.3g} > 0.5")
    # The estimates must grow with the share changed and, at 0.25, stand clear of the covers'
    # mean. Exactness is not asked: on these covers calibration misses a cover's histogram by
    # about as much as the shares tested (see the table), and the estimate of a carrier also
    # takes in the calibrated photo's share of the changes.
    for det, kind in (("f5 beta", "f5-like"), ("qv beta", "keyed-like")):
        c, _ = ms("cover", det)
        means = [ms(f"{kind} {b}", det)[0] for b in (0.05, 0.10, 0.25)]
        check(c < means[0] < means[1] < means[2] and means[2] - c > 0.1,
              f"{det} on {kind} changes at 0.05, 0.10, 0.25: " +
              ", ".join(f"{m:.3f}" for m in means) + f" (covers {c:.3f})")
    print("\nall checks passed" if ok else "\nSOME CHECKS FAILED")
    return 0 if ok else 1


def main(argv):
    if len(argv) >= 2 and argv[1] == "--selftest":
        return _selftest(argv[2] if len(argv) > 2 else "/tmp/quarvel-jpeg-covers")
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    for p in argv[1:]:
        print(json.dumps({"photo": p, **photo_scores(p)}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
