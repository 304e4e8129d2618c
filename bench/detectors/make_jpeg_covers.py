#!/usr/bin/python3
"""Cuts the JPEG covers of the detector check out of the same photos as make_covers.py.

Each photo is decoded whole, shrunk by 2 in both directions with area averaging (Pillow's
reduce(2): each output sample the rounded mean of 2x2 decoded samples), cut into 512x512 crops
on a grid, never overlapping, centred, and each crop saved once as a JPEG by Pillow
(libjpeg-turbo): quality 85, the standard tables scaled to it, 4:2:0 subsampling, baseline,
the standard Huffman tables (no optimisation), no EXIF or ICC. So every cover is compressed once
at a known quality, as the covers of JPEG steganalysis usually are. The shrinking by 2 (not by 4
as for the PNG covers) keeps the crops large enough for 4096 luma blocks each while the shrunk
photo's old block grid, now at a period of 4, falls evenly on the new grid and on the grid
shifted by 4 that calibration uses.

    make_jpeg_covers.py SOURCE_ROOT OUTPUT_DIR

SOURCE_ROOT is the folder into which covers.sh unpacked the packages. A manifest.tsv in
OUTPUT_DIR names the photo, the factor and the place of every crop.
"""
import os
import sys

from PIL import Image

from make_covers import PHOTOS, sha256

CROP = 512
FACTOR = 2
QUALITY = 85


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    root, out = argv[1], argv[2]
    os.makedirs(out, exist_ok=True)
    rows = []
    for package, rel in PHOTOS:
        src = os.path.join(root, package, rel)
        with Image.open(src) as im:
            photo = im.convert("RGB")
        small = photo.reduce(FACTOR)
        w, h = small.size
        nx, ny = w // CROP, h // CROP
        x0, y0 = (w - nx * CROP) // 2, (h - ny * CROP) // 2
        stem = os.path.splitext(os.path.basename(rel))[0].split("_by_")[0]
        digest = sha256(src)
        for j in range(ny):
            for i in range(nx):
                x, y = x0 + i * CROP, y0 + j * CROP
                name = f"{stem}-{j}{i}"
                crop = small.crop((x, y, x + CROP, y + CROP))
                crop.save(os.path.join(out, name + ".jpg"), quality=QUALITY, subsampling=2,
                          optimize=False, progressive=False)
                rows.append((name, package, rel, digest[:16], f"{photo.size[0]}x{photo.size[1]}",
                             str(FACTOR), f"{x * FACTOR},{y * FACTOR}"))
    with open(os.path.join(out, "manifest.tsv"), "w") as f:
        f.write("crop\tpackage\tfile\tsha256 (first 16)\tphoto size\tshrunk by\tcrop origin in the photo\n")
        for r in rows:
            f.write("\t".join(r) + "\n")
    print(f"{len(rows)} JPEG covers ({CROP}x{CROP}, quality {QUALITY}, 4:2:0) from {len(PHOTOS)} photos in {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
