#!/usr/bin/python3
"""How well the classic detectors tell Quarvel's carriers from untouched pictures.

    bench/detectors/run.py [options] OUTPUT.md

For every cover (covers.sh makes them) and every load (10, 25, 50 % of the mode's capacity, a
file of random bytes), makes a carrier with quarvel-cli, scores covers and carriers with every
detector of detect.py per channel, and prints the area under the ROC curve of each detector and
channel, per mode and load, as Markdown (stdout and OUTPUT.md).

Modes:
  plain      quarvel-cli hide BILD DATEI AUSGABE
  keyed      quarvel-cli hide --stealth --password-file PW BILD DATEI AUSGABE, when `info`
             prints "Kapazität unauffällig" (else the run says the build lacks the mode)
  simulated  with --simulate: the keyed mode's changes made in numpy (+-1 at the change rate of
             Hamming-code matrix embedding, at places spread uniformly over the picture)

Options:
  --cli PATH       quarvel-cli to use (default: $QUARVEL_CLI, else build/bin/quarvel-cli of this
                   repository)
  --covers DIR     the covers (default /tmp/quarvel-covers; covers.sh fills it when empty)
  --work DIR       cache of carriers and scores (default /tmp/quarvel-detectors); a rerun makes
                   only what a changed cover, binary or detector needs
  --simulate       adds the simulated keyed mode
  --no-keyed       leaves the real keyed mode out even when the binary has it
  --jobs N         processes at a time (default 2; the keyed mode's key derivation takes 256 MiB
                   and a second per carrier)
  --loads LIST     loads in percent (default 10,25,50)
  --limit N        only the first N covers (a quick try; the AUCs then mean little)
  --sim-seed N     another draw of the simulation's places and signs (default 0), to see how
                   much of a simulated figure is chance
"""
import argparse
import concurrent.futures as cf
import datetime
import hashlib
import json
import multiprocessing
import os
import re
import shutil
import subprocess
import sys
import time

import numpy as np
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import detect  # noqa: E402
from make_covers import sha256 as sha256_file  # noqa: E402

PASSWORD = "detektor-test"
# Changes only when the simulation changes, so that its carriers are made again.
SIM_VERSION = "1"
MODE_TITLE = {"plain": "plain", "keyed": "keyed", "simulated": "keyed (simulated)"}


def seed_of(*fields):
    return int.from_bytes(hashlib.sha256("/".join(map(str, fields)).encode()).digest()[:8], "little")


def read_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def write_json(path, obj):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(obj, f)
    os.replace(tmp, path)


def nice_cmd(cmd):
    return ["nice", "-n", "10"] + cmd


# ---------------------------------------------------------------------------------------------
# The command line program

def cli_info(cli, picture):
    """(plain capacity, keyed capacity or None) in bytes, from `quarvel-cli info`."""
    r = subprocess.run([cli, "info", picture], capture_output=True, text=True)
    plain = keyed = None
    for line in r.stdout.splitlines():
        m = re.match(r"\s*Kapazität:\s*([\d.,\s]+?)\s*Bytes", line)
        if m:
            plain = int(re.sub(r"\D", "", m.group(1)))
        m = re.match(r"\s*Kapazität unauffällig:\s*([\d.,\s]+?)\s*Bytes", line)
        if m:
            keyed = int(re.sub(r"\D", "", m.group(1)))
    if plain is None:
        raise RuntimeError(f"{cli} info {picture} printed no capacity:\n{r.stdout}{r.stderr}")
    return plain, keyed


def password_file(work):
    """The password every keyed carrier is made with, in a file for --password-file."""
    path = os.path.join(work, "password.txt")
    with open(path, "w") as f:
        f.write(PASSWORD + "\n")
    return path


def capacities(work, cli, cli_sha, names, cover_paths):
    """What `quarvel-cli info` says each cover holds, plain and keyed, cached per cover and
    binary."""
    caps = {}
    for name, path in zip(names, cover_paths):
        cache = os.path.join(work, "info", f"{sha256_file(path)[:24]}-{cli_sha[:24]}.json")
        c = read_json(cache)
        if c is None:
            c = list(cli_info(cli, path))
            write_json(cache, c)
        caps[name] = c
    return caps


def payload(work, name, mode, pct, size):
    path = os.path.join(work, "payloads", f"{mode}-{pct}-{name}.bin")
    if not (os.path.exists(path) and os.path.getsize(path) == size):
        data = np.random.default_rng(seed_of("payload", name, mode, pct)).bytes(size)
        with open(path, "wb") as f:
            f.write(data)
    return path


def hide_with_cli(cli, mode, cover, data, out, pwfile):
    cmd = [cli, "hide"]
    if mode == "keyed":
        cmd += ["--stealth", "--password-file", pwfile]
    cmd += [cover, data, out]
    r = subprocess.run(nice_cmd(cmd), capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed ({r.returncode}): {r.stderr.strip()}")


def simulate(cover_rgb, size, seed):
    """The keyed mode's changes: message bits over all samples give the load a, the Hamming
    code k and the change rate a (1 - 2^-k) / k; that share of the samples, chosen uniformly,
    moves by +-1."""
    samples = cover_rgb.size
    load = 8.0 * size / samples
    rate = detect.hamming_change_rate(load)
    rng = np.random.default_rng(seed)
    return detect.plus_minus_one(cover_rgb, rate, rng), load, rate


def changes(cover_rgb, carrier_rgb):
    if carrier_rgb.shape != cover_rgb.shape:
        raise RuntimeError("carrier and cover differ in size")
    d = np.abs(carrier_rgb.astype(np.int16) - cover_rgb.astype(np.int16))
    return float(np.count_nonzero(d)) / d.size, int(d.max())


# ---------------------------------------------------------------------------------------------
# Scores

def _score_worker_init():
    try:
        os.nice(10)
    except OSError:
        pass


def score_pictures(todo, jobs, score_one, log):
    """Scores the (picture, cache) pairs of todo in jobs processes, each writing its cache."""
    if not todo:
        return
    log(f"scoring {len(todo)} pictures ({jobs} processes)")
    ctx = multiprocessing.get_context("fork")
    with ctx.Pool(max(1, jobs), initializer=_score_worker_init) as pool:
        for i, _ in enumerate(pool.imap_unordered(score_one, todo, chunksize=4), 1):
            if i % 100 == 0:
                log(f"  {i}/{len(todo)}")


def _score_one(args):
    path, cache = args
    scores = detect.picture_scores(detect.load_rgb(path))
    write_json(cache, scores)
    return path


def score_cache_path(work, path):
    return os.path.join(work, "scores", f"{sha256_file(path)}-v{detect.VERSION}.json")


# ---------------------------------------------------------------------------------------------
# AUC

def cell(raw):
    """An AUC as the table shows it: a detector that ranks carriers below covers still tells
    them apart, so its mirror is shown, marked with an arrow."""
    v = max(raw, 1.0 - raw)
    return f"{v:.3f}" + (" ↓" if raw < 0.5 and v >= 0.5005 else "")


def ranks(values):
    """Ranks 1..n, ties sharing their mean rank."""
    order = np.argsort(values, kind="mergesort")
    sv = values[order]
    r = np.empty(len(values), dtype=np.float64)
    i = 0
    n = len(values)
    while i < n:
        j = i
        while j + 1 < n and sv[j + 1] == sv[i]:
            j += 1
        r[order[i : j + 1]] = (i + j) / 2.0 + 1.0
        i = j + 1
    return r


def auc(cover_scores, carrier_scores):
    """Mann-Whitney: the chance that a carrier scores above a cover, ties counting half."""
    n0, n1 = len(cover_scores), len(carrier_scores)
    r = ranks(np.concatenate([cover_scores, carrier_scores]))
    return (r[n0:].sum() - n1 * (n1 + 1) / 2.0) / (n0 * n1)


def null_max_auc(cover_mat, carrier_mat, rounds=2000, seed=1):
    """95th percentile of the largest max(AUC, 1 - AUC) over all columns when, for every cover,
    the cover and its carrier swap labels at random: the largest figure that detectors which
    see nothing reach by chance over this many scores."""
    n, d = cover_mat.shape
    r = np.empty((2 * n, d))
    for j in range(d):
        r[:, j] = ranks(np.concatenate([cover_mat[:, j], carrier_mat[:, j]]))
    rc, rs = r[:n], r[n:]
    rng = np.random.default_rng(seed)
    z = rng.integers(0, 2, size=(rounds, n)).astype(np.float64)
    pos = z @ rc + (1.0 - z) @ rs  # rank sum of whatever is called "carrier"
    a = (pos - n * (n + 1) / 2.0) / (n * n)
    m = np.maximum(a, 1.0 - a).max(axis=1)
    return float(np.percentile(m, 95))


# ---------------------------------------------------------------------------------------------

def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("output")
    default_cli = os.path.join(HERE, "..", "..", "build", "bin", "quarvel-cli")
    ap.add_argument("--cli", default=os.environ.get("QUARVEL_CLI", default_cli))
    ap.add_argument("--covers", default="/tmp/quarvel-covers")
    ap.add_argument("--work", default="/tmp/quarvel-detectors")
    ap.add_argument("--simulate", action="store_true")
    ap.add_argument("--no-keyed", action="store_true")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--loads", default="10,25,50")
    ap.add_argument("--limit", type=int, default=0)
    ap.add_argument("--sim-seed", type=int, default=0)
    args = ap.parse_args(argv[1:])
    t_start = time.time()
    loads = [int(x) for x in args.loads.split(",")]
    cli = os.path.abspath(args.cli)
    work = args.work
    for sub in ("payloads", "scores", "info"):
        os.makedirs(os.path.join(work, sub), exist_ok=True)
    log = lambda s: print(s, file=sys.stderr, flush=True)  # noqa: E731

    if not os.path.exists(os.path.join(args.covers, "manifest.tsv")):
        log(f"no covers in {args.covers}: making them with covers.sh")
        subprocess.run([os.path.join(HERE, "covers.sh"), args.covers], check=True)
    covers = sorted(f for f in os.listdir(args.covers) if f.endswith(".png"))
    if args.limit:
        covers = covers[: args.limit]
    names = [os.path.splitext(f)[0] for f in covers]
    cover_paths = [os.path.join(args.covers, f) for f in covers]
    if not os.access(cli, os.X_OK):
        sys.exit(f"no quarvel-cli at {cli} (--cli PATH)")
    cli_sha = sha256_file(cli)
    version = subprocess.run([cli, "--version"], capture_output=True, text=True).stdout.strip()
    pwfile = password_file(work)
    caps = capacities(work, cli, cli_sha, names, cover_paths)
    has_keyed = all(c[1] is not None for c in caps.values())
    modes = ["plain"]
    notes = []
    if has_keyed and not args.no_keyed:
        modes.append("keyed")
    elif not has_keyed:
        msg = ("quarvel-cli info prints no 'Kapazität unauffällig' line: this build has no keyed "
               "mode" + ("; its carriers are simulated instead (--simulate)." if args.simulate
                         else "; --simulate measures a numpy simulation of it instead."))
        log(msg)
        notes.append(msg)
    if args.simulate:
        modes.append("simulated")

    # Carriers.
    t0 = time.time()
    jobs = []  # (mode, pct, name, cover path, carrier path, stamp path, stamp)
    cover_sha = {n: sha256_file(p) for n, p in zip(names, cover_paths)}
    for mode in modes:
        for pct in loads:
            d = os.path.join(work, "carriers", mode, str(pct))
            os.makedirs(d, exist_ok=True)
            for name, path in zip(names, cover_paths):
                plain_cap, keyed_cap = caps[name]
                # The simulation fills the keyed mode's capacity where the binary states it; a
                # build without the mode gets the plain capacity, the nearest figure there is.
                cap = plain_cap if mode == "plain" else (keyed_cap if keyed_cap else plain_cap)
                size = int(cap * pct // 100)
                maker = f"sim{SIM_VERSION}" if mode == "simulated" else cli_sha
                stamp = {"cover": cover_sha[name], "maker": maker, "size": size, "capacity": cap}
                if mode == "simulated":
                    stamp["seed"] = args.sim_seed
                out = os.path.join(d, name + ".png")
                st = os.path.join(d, name + ".json")
                old = read_json(st)
                if old and os.path.exists(out) and all(old.get(k) == v for k, v in stamp.items()):
                    continue
                jobs.append((mode, pct, name, path, out, st, stamp))
    made = {m: 0 for m in modes}

    def make(job):
        mode, pct, name, path, out, st, stamp = job
        cover = detect.load_rgb(path)
        if mode == "simulated":
            # Seed 0 leaves the seed out, so that the default draw stays what it always was.
            extra = [stamp["seed"]] if stamp["seed"] else []
            rgb, load, rate = simulate(cover, stamp["size"], seed_of("sim", name, pct, *extra))
            Image.fromarray(rgb, "RGB").save(out)
            stamp = dict(stamp, load=load, rate=rate)
        else:
            data = payload(work, name, mode, pct, stamp["size"])
            hide_with_cli(cli, mode, path, data, out, pwfile)
        frac, mx = changes(cover, detect.load_rgb(out))
        write_json(st, dict(stamp, changed=frac, max_change=mx))
        return mode

    if jobs:
        log(f"making {len(jobs)} carriers ({args.jobs} at a time)")
        with cf.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as ex:
            for i, mode in enumerate(ex.map(make, jobs), 1):
                made[mode] += 1
                if i % 50 == 0:
                    log(f"  {i}/{len(jobs)}")
    t_carriers = time.time() - t0

    # Scores of every cover and carrier.
    t0 = time.time()
    pictures = list(cover_paths)
    for mode in modes:
        for pct in loads:
            pictures += [os.path.join(work, "carriers", mode, str(pct), n + ".png") for n in names]
    todo = []
    cache_of = {}
    for p in pictures:
        c = score_cache_path(work, p)
        cache_of[p] = c
        if not os.path.exists(c):
            todo.append((p, c))
    score_pictures(todo, args.jobs, _score_one, log)
    scores = {p: read_json(cache_of[p]) for p in pictures}
    t_scores = time.time() - t0

    # AUCs.
    detectors = detect.detector_names(detail=True)
    main_detectors = detect.detector_names(detail=False)
    columns = [(m, pct) for m in modes for pct in loads]
    table = {}  # (detector, channel index, mode, pct) -> raw AUC
    for mode, pct in columns:
        carrier_paths = [os.path.join(work, "carriers", mode, str(pct), n + ".png") for n in names]
        for det in detectors:
            for ci in range(3):
                a = np.array([scores[p][det][ci] for p in cover_paths])
                b = np.array([scores[p][det][ci] for p in carrier_paths])
                table[(det, ci, mode, pct)] = auc(a, b)

    lines = []
    w = lines.append
    w(f"# Detector check, {datetime.datetime.now().strftime('%Y-%m-%d %H:%M')}")
    w("")
    w(f"- covers: {len(names)} pictures of 256x256 from `{args.covers}`; one carrier per cover, "
      f"mode and load")
    w(f"- quarvel-cli: `{cli}` ({version}, sha256 {cli_sha[:16]})")
    def span(values):
        lo, hi = min(values), max(values)
        return f"{lo}" if lo == hi else f"{lo} to {hi}"

    keyed_caps = [c[1] for c in caps.values() if c[1] is not None]
    w(f"- loads: {', '.join(f'{p} %' for p in loads)} of each mode's capacity as `quarvel-cli info` "
      f"states it per cover (plain `Kapazität`: {span([c[0] for c in caps.values()])} bytes"
      + (f"; keyed `Kapazität unauffällig`: {span(keyed_caps)} bytes" if keyed_caps else "")
      + "), in a file of random bytes")
    for mode in modes:
        if mode == "plain":
            w("- plain: `quarvel-cli hide BILD DATEI AUSGABE`")
        elif mode == "keyed":
            w(f"- keyed: `quarvel-cli hide --stealth --password-file PW BILD DATEI AUSGABE`, password "
              f"`{PASSWORD}`")
        else:
            w("- keyed (simulated): **simulation in numpy**, not the program: +-1 at a share of the "
              "samples equal to the Hamming-code change rate for the load, chosen uniformly "
              f"over the picture (seed {args.sim_seed})")
    for n in notes:
        w(f"- {n}")
    w("- AUC: area under the ROC curve between covers and carriers (Mann-Whitney, ties half), "
      "shown as max(AUC, 1 - AUC); ↓ marks a detector whose score is lower on carriers. "
      "0.5: no better than a coin, 1: every carrier recognised.")
    w("")
    header = "| detector | ch | " + " | ".join(f"{MODE_TITLE[m]} {p} %" for m, p in columns) + " |"
    sep = "|---|---|" + "---:|" * len(columns)

    def emit_table(dets):
        w(header)
        w(sep)
        for det in dets:
            for ci, ch in enumerate(detect.CHANNELS):
                w(f"| {det} | {ch} | " + " | ".join(cell(table[(det, ci, m, p)]) for m, p in columns) + " |")

    emit_table(main_detectors)
    w("")
    w("## Largest AUC per mode and load")
    w("")
    w("Over every detector (the stretches below included) and channel. The noise floor is the "
      "95th percentile of the same largest figure when each cover and its carrier swap labels at "
      "random: what detectors that see nothing reach by chance with this many covers and scores.")
    w("")
    w("| mode | load | largest AUC | detector, channel | noise floor | changed samples | largest change |")
    w("|---|---:|---:|---|---:|---:|---:|")
    summary = {}
    for mode, pct in columns:
        best = max(((max(table[(d, c, mode, pct)], 1 - table[(d, c, mode, pct)]), d, c)
                    for d in detectors for c in range(3)))
        cov = np.array([[scores[p][d][c] for d in detectors for c in range(3)] for p in cover_paths])
        car = np.array([[scores[os.path.join(work, "carriers", mode, str(pct), n + ".png")][d][c]
                         for d in detectors for c in range(3)] for n in names])
        floor = null_max_auc(cov, car)
        stamps = [read_json(os.path.join(work, "carriers", mode, str(pct), n + ".json")) for n in names]
        changed = np.mean([s["changed"] for s in stamps])
        largest = max(s["max_change"] for s in stamps)
        summary[(mode, pct)] = best[0]
        w(f"| {MODE_TITLE[mode]} | {pct} % | {best[0]:.3f} | {best[1]}, {detect.CHANNELS[best[2]]} | "
          f"{floor:.3f} | {100 * changed:.2f} % | {largest} |")
    w("")
    w("## Every stretch of the sequential detectors")
    w("")
    emit_table([d for d in detectors if d not in main_detectors])
    w("")
    elapsed = time.time() - t_start
    w(f"Run: {elapsed:.0f} s ({t_carriers:.0f} s for {sum(made.values())} new carriers, "
      f"{t_scores:.0f} s for {len(todo)} new scores, {args.jobs} at a time).")
    text = "\n".join(lines) + "\n"
    sys.stdout.write(text)
    with open(args.output, "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
