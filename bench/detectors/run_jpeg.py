#!/usr/bin/python3
"""How well the classic JPEG detectors tell the keyed mode's JPEG carriers from their photos.

    bench/detectors/run_jpeg.py [options] OUTPUT.md

For every JPEG cover (make_jpeg_covers.py makes them) and every load (10, 25, 50, 100 % of
`Kapazität unauffällig`, a file of random bytes), makes a carrier with
`quarvel-cli hide --stealth --password-file PW COVER.jpg DATA CARRIER.jpg`, scores covers and
carriers with every detector of jpeg_detect.py, and prints the area under the ROC curve per
detector and load, the estimated share of changed coefficients beside the true one (carrier
against cover, with jpeg-coefficients), as Markdown (stdout and OUTPUT.md).

Options:
  --cli PATH       quarvel-cli to use (default: $QUARVEL_CLI, else build/bin/quarvel-cli)
  --tool PATH      jpeg-coefficients (default: $QUARVEL_JPEG_COEFFICIENTS, else
                   build/bin/jpeg-coefficients)
  --covers DIR     the covers (default /tmp/quarvel-jpeg-covers; made when empty)
  --work DIR       cache of carriers and scores (default /tmp/quarvel-jpeg-detectors)
  --jobs N         processes at a time (default 2; a carrier's key derivation takes 256 MiB and
                   a second)
  --loads LIST     loads in percent (default 10,25,50,100)
  --limit N        only the first N covers (a quick try)
  --simulate       adds, per carrier, the same number of changes made in numpy as the keyed mode
                   makes them (1 to 2, -1 to -2, others +-1) but at places spread uniformly over
                   all non-zero AC coefficients of the photo; and the same number of plain
                   +-1 changes at uniform places, 1 and -1 to 0 as well (which the keyed mode
                   cannot do), to see what its rule "1 always to 2" adds
  --no-verify      skips extracting the 100 % carriers again
"""
import argparse
import concurrent.futures as cf
import datetime
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import jpeg_detect  # noqa: E402
import run  # noqa: E402
from make_covers import sha256 as sha256_file  # noqa: E402

PASSWORD = run.PASSWORD
MODE = "keyed-jpeg"
SIM_VERSION = "1"


def change_stats(cover, carrier):
    """What changed between the cover's and the carrier's coefficients."""
    out = {"changed": 0, "usable": 0, "max_change": 0, "zeros_touched": 0, "dc_changed": 0,
           "per_component": [], "luma_modes_changed": 0, "luma_modes_usable": 0}
    for a, b in zip(cover, carrier):
        if a.shape != b.shape:
            raise RuntimeError("carrier and cover differ in size")
        ac, bc = a[..., 1:], b[..., 1:]
        usable = ac != 0
        diff = ac != bc
        out["changed"] += int(diff.sum())
        out["usable"] += int(usable.sum())
        out["max_change"] = max(out["max_change"], int(np.abs(ac - bc).max()))
        out["zeros_touched"] += int(((ac == 0) != (bc == 0)).sum())
        out["dc_changed"] += int((a[..., 0] != b[..., 0]).sum())
        out["per_component"].append([int(diff.sum()), int(usable.sum())])
    idx = [8 * r + c for r, c in jpeg_detect.MODES]
    out["luma_modes_changed"] = int((cover[0][..., idx] != carrier[0][..., idx]).sum())
    out["luma_modes_usable"] = int((cover[0][..., idx] != 0).sum())
    return out


def _score_one(args):
    path, cache = args
    run.write_json(cache, jpeg_detect.photo_scores(path))
    return path


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("output")
    ap.add_argument("--cli", default=os.environ.get(
        "QUARVEL_CLI", os.path.join(HERE, "..", "..", "build", "bin", "quarvel-cli")))
    ap.add_argument("--tool", default=None)
    ap.add_argument("--covers", default="/tmp/quarvel-jpeg-covers")
    ap.add_argument("--work", default="/tmp/quarvel-jpeg-detectors")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--loads", default="10,25,50,100")
    ap.add_argument("--limit", type=int, default=0)
    ap.add_argument("--simulate", action="store_true")
    ap.add_argument("--no-verify", action="store_true")
    args = ap.parse_args(argv[1:])
    if args.tool:
        os.environ["QUARVEL_JPEG_COEFFICIENTS"] = os.path.abspath(args.tool)
    t_start = time.time()
    loads = [int(x) for x in args.loads.split(",")]
    cli = os.path.abspath(args.cli)
    work = args.work
    for sub in ("payloads", "scores", "info", "extracted"):
        os.makedirs(os.path.join(work, sub), exist_ok=True)
    log = lambda s: print(s, file=sys.stderr, flush=True)  # noqa: E731

    if not os.path.exists(os.path.join(args.covers, "manifest.tsv")):
        log(f"no covers in {args.covers}: making them with make_jpeg_covers.py")
        src = os.environ.get("QUARVEL_COVER_SOURCES", "/tmp/quarvel-covers-src")
        if not os.path.isdir(os.path.join(src, "mate-backgrounds")):
            subprocess.run([os.path.join(HERE, "covers.sh")], check=True)
        subprocess.run(["nice", "-n", "10", sys.executable, os.path.join(HERE, "make_jpeg_covers.py"),
                        src, args.covers], check=True)
    covers = sorted(f for f in os.listdir(args.covers) if f.endswith(".jpg"))
    if args.limit:
        covers = covers[: args.limit]
    names = [os.path.splitext(f)[0] for f in covers]
    cover_paths = [os.path.join(args.covers, f) for f in covers]
    for exe in (cli, jpeg_detect.tool()):
        if not os.access(exe, os.X_OK):
            sys.exit(f"no program at {exe}")
    cli_sha = sha256_file(cli)
    version = subprocess.run([cli, "--version"], capture_output=True, text=True).stdout.strip()
    pwfile = run.password_file(work)
    caps = run.capacities(work, cli, cli_sha, names, cover_paths)
    missing = [n for n in names if caps[n][1] is None]
    if missing:
        sys.exit(f"quarvel-cli info prints no 'Kapazität unauffällig' for {len(missing)} covers "
                 f"(first: {missing[0]}): this build has no keyed mode for JPEG photos")

    # Carriers.
    t0 = time.time()
    cover_sha = {n: sha256_file(p) for n, p in zip(names, cover_paths)}
    cover_coef = {}
    jobs = []
    for pct in loads:
        d = os.path.join(work, "carriers", str(pct))
        os.makedirs(d, exist_ok=True)
        for name, path in zip(names, cover_paths):
            size = int(caps[name][1] * pct // 100)
            stamp = {"cover": cover_sha[name], "maker": cli_sha, "size": size, "capacity": caps[name][1]}
            out = os.path.join(d, name + ".jpg")
            st = os.path.join(d, name + ".json")
            old = run.read_json(st)
            if old and os.path.exists(out) and all(old.get(k) == v for k, v in stamp.items()):
                continue
            jobs.append((pct, name, path, out, st, stamp))
    failures = []

    def make(job):
        pct, name, path, out, st, stamp = job
        data = run.payload(work, name, MODE, pct, stamp["size"])
        try:
            run.hide_with_cli(cli, "keyed", path, data, out, pwfile)
        except RuntimeError as e:
            failures.append(f"{name} at {pct} %: {e}")
            return
        stats = change_stats(jpeg_detect.coefficients(path), jpeg_detect.coefficients(out))
        if pct == 100 and not args.no_verify:
            base = os.path.join(work, "extracted", f"{pct}-{name}")
            r = subprocess.run(run.nice_cmd([cli, "extract", "--password-file", pwfile, out, base]),
                               capture_output=True, text=True)
            got = [f for f in os.listdir(os.path.dirname(base)) if f.startswith(os.path.basename(base))]
            same = False
            for g in got:
                with open(os.path.join(os.path.dirname(base), g), "rb") as f1, open(data, "rb") as f2:
                    same |= f1.read() == f2.read()
                os.remove(os.path.join(os.path.dirname(base), g))
            stats["extracted"] = bool(r.returncode == 0 and same)
            if not stats["extracted"]:
                failures.append(f"{name} at {pct} %: extract gave rc {r.returncode}, "
                                f"same bytes {same}: {r.stderr.strip()}")
        run.write_json(st, dict(stamp, **stats))

    if jobs:
        log(f"making {len(jobs)} carriers ({args.jobs} at a time)")
        with cf.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as ex:
            for i, _ in enumerate(ex.map(make, jobs), 1):
                if i % 50 == 0:
                    log(f"  {i}/{len(jobs)}")
    t_carriers = time.time() - t0
    stamps = {(pct, n): run.read_json(os.path.join(work, "carriers", str(pct), n + ".json"))
              for pct in loads for n in names}

    # The simulation: the carrier's number of changes, at uniform places.
    columns = [("keyed", pct) for pct in loads]
    sims = {"simulated": ("jpeg-sim", jpeg_detect.quarvel_like),
            "pm1": ("jpeg-pm1", jpeg_detect.plus_minus_one)}
    if args.simulate:
        for mode, (tag, change) in sims.items():
            for pct in loads:
                d = os.path.join(work, mode, str(pct))
                os.makedirs(d, exist_ok=True)
                for name, path in zip(names, cover_paths):
                    s = stamps[(pct, name)]
                    if not s:
                        continue
                    out = os.path.join(d, name + ".jpg")
                    st = os.path.join(d, name + ".json")
                    want = {"cover": cover_sha[name], "sim": SIM_VERSION, "share": s["changed"] / s["usable"]}
                    old = run.read_json(st)
                    if old and os.path.exists(out) and all(old.get(k) == v for k, v in want.items()):
                        continue
                    comps = jpeg_detect.coefficients(path)
                    rng = np.random.default_rng(run.seed_of(tag, name, pct))
                    jpeg_detect.replace_coefficients(path, change(comps, want["share"], rng), out)
                    run.write_json(st, dict(want, **change_stats(comps, jpeg_detect.coefficients(out))))
            columns += [(mode, pct) for pct in loads]

    def carrier_path(mode, pct, name):
        sub = "carriers" if mode == "keyed" else mode
        return os.path.join(work, sub, str(pct), name + ".jpg")

    def stamp_of(mode, pct, name):
        if mode == "keyed":
            return stamps[(pct, name)]
        return run.read_json(os.path.join(work, mode, str(pct), name + ".json"))

    # Only the covers whose carriers were all made count, so that every column has the same pairs.
    good = [i for i, n in enumerate(names)
            if all(stamp_of(m, p, n) and os.path.exists(carrier_path(m, p, n)) for m, p in columns)]
    if len(good) < len(names):
        log(f"{len(names) - len(good)} covers left out: a carrier is missing")
    names = [names[i] for i in good]
    cover_paths = [cover_paths[i] for i in good]

    # Scores.
    t0 = time.time()
    pictures = list(cover_paths) + [carrier_path(m, p, n) for m, p in columns for n in names]
    cache_of = {p: os.path.join(work, "scores", f"{sha256_file(p)}-v{jpeg_detect.VERSION}.json")
                for p in pictures}
    todo = [(p, c) for p, c in cache_of.items() if not os.path.exists(c)]
    run.score_pictures(todo, args.jobs, _score_one, log)
    scores = {p: run.read_json(cache_of[p]) for p in pictures}
    t_scores = time.time() - t0

    dets = jpeg_detect.DETECTORS
    title = {"keyed": "keyed", "simulated": "uniform sim.", "pm1": "±1 sim."}
    table = {}
    for m, pct in columns:
        for det in dets:
            a = np.array([scores[p][det] for p in cover_paths])
            b = np.array([scores[carrier_path(m, pct, n)][det] for n in names])
            table[(det, m, pct)] = run.auc(a, b)

    lines = []
    w = lines.append
    w(f"# Detector check on JPEG carriers, {datetime.datetime.now().strftime('%Y-%m-%d %H:%M')}")
    w("")
    kc = [caps[n][1] for n in names]
    w(f"- covers: {len(names)} JPEG photos of 512x512 (quality 85, 4:2:0) from `{args.covers}`; "
      "one carrier per cover and load")
    w(f"- command: `bench/detectors/run_jpeg.py {' '.join(argv[1:])}`")
    w(f"- quarvel-cli: `{cli}` ({version}, sha256 {cli_sha[:16]})")
    w(f"- loads: {', '.join(f'{p} %' for p in loads)} of `Kapazität unauffällig` "
      f"({min(kc)} to {max(kc)} bytes, median {int(np.median(kc))}), random bytes; password "
      f"`{PASSWORD}`")
    if args.simulate:
        w("- uniform sim.: per carrier, the same share of the non-zero AC coefficients changed in "
          "numpy as the keyed mode changes them, at places spread uniformly over all three "
          "components")
        w("- ±1 sim.: the same share of plain ±1 changes at uniform places, 1 and -1 to 0 as well "
          "(which the keyed mode cannot do: the carrying coefficients must stay the same)")
    w("- AUC: Mann-Whitney, ties half, shown as max(AUC, 1 - AUC); ↓: carriers score lower")
    for f in failures:
        w(f"- FAILED: {f}")
    w("")
    header = "| detector | " + " | ".join(f"{title[m]} {p} %" for m, p in columns) + " |"
    w(header)
    w("|---|" + "---:|" * len(columns))
    for det in dets:
        w(f"| {det} | " + " | ".join(run.cell(table[(det, m, p)]) for m, p in columns) + " |")
    w("")
    w("Largest AUC per column and the noise floor (95th percentile of the largest of the "
      f"{len(dets)} figures when each cover and its carrier swap labels at random):")
    w("")
    w("| carriers | load | largest AUC | detector | noise floor |")
    w("|---|---:|---:|---|---:|")
    for m, pct in columns:
        best = max((max(table[(d, m, pct)], 1 - table[(d, m, pct)]), d) for d in dets)
        cov = np.array([[scores[p][d] for d in dets] for p in cover_paths])
        car = np.array([[scores[carrier_path(m, pct, n)][d] for d in dets] for n in names])
        w(f"| {title[m]} | {pct} % | {best[0]:.3f} | {best[1]} | {run.null_max_auc(cov, car):.3f} |")
    w("")
    w("## Estimated and true share of changed coefficients")
    w("")
    w("True: changed / non-zero AC coefficients, carrier against cover: over all three components, "
      "over luma, and over the luma frequencies (1,2), (2,1), (2,2) that the estimates use. "
      "Estimates: mean ± spread over the photos; the paired column is the mean of "
      "(carrier's estimate − its cover's).")
    w("")
    w("| carriers | load | true, all | true, Y | true, Cb | true, Cr | true, Y at the 3 frequencies | "
      "qv beta | qv beta, paired | f5 beta | f5 beta, paired |")
    w("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")

    def ms(v):
        return f"{np.mean(v):.3f} ± {np.std(v, ddof=1):.3f}"

    cov_qv = np.array([scores[p]["qv beta"] for p in cover_paths])
    cov_f5 = np.array([scores[p]["f5 beta"] for p in cover_paths])
    w(f"| covers | – | 0 | 0 | 0 | 0 | 0 | {ms(cov_qv)} | – | {ms(cov_f5)} | – |")
    for m, pct in columns:
        st = [stamp_of(m, pct, n) for n in names]
        allr = np.mean([s["changed"] / s["usable"] for s in st])
        comp = [np.mean([s["per_component"][i][0] / max(1, s["per_component"][i][1]) for s in st])
                for i in range(3)]
        modes = np.mean([s["luma_modes_changed"] / max(1, s["luma_modes_usable"]) for s in st])
        qv = np.array([scores[carrier_path(m, pct, n)]["qv beta"] for n in names])
        f5 = np.array([scores[carrier_path(m, pct, n)]["f5 beta"] for n in names])
        w(f"| {title[m]} | {pct} % | {allr:.3f} | {comp[0]:.3f} | {comp[1]:.3f} | {comp[2]:.3f} | "
          f"{modes:.3f} | {ms(qv)} | {np.mean(qv - cov_qv):.3f} | {ms(f5)} | {np.mean(f5 - cov_f5):.3f} |")
    w("")
    w("## Checks of the carriers")
    w("")
    w("| carriers | load | largest change | zeros made or lost | DC changed | extracted again |")
    w("|---|---:|---:|---:|---:|---|")
    for m, pct in columns:
        st = [stamp_of(m, pct, n) for n in names]
        ex = [s.get("extracted") for s in st]
        exs = "–" if all(e is None for e in ex) else f"{sum(bool(e) for e in ex)} of {len(ex)}"
        w(f"| {title[m]} | {pct} % | {max(s['max_change'] for s in st)} | "
          f"{sum(s['zeros_touched'] for s in st)} | {sum(s['dc_changed'] for s in st)} | {exs} |")
    w("")
    w(f"Run: {time.time() - t_start:.0f} s ({t_carriers:.0f} s for {len(jobs)} new carriers, "
      f"{t_scores:.0f} s for {len(todo)} new scores, {args.jobs} at a time).")
    text = "\n".join(lines) + "\n"
    sys.stdout.write(text)
    with open(args.output, "w") as f:
        f.write(text)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
