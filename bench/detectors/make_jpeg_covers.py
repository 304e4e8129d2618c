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

from make_covers import PHOTOS, crops, write_manifest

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
    for name, crop, row in crops(root, FACTOR, CROP):
        crop.save(os.path.join(out, name + ".jpg"), quality=QUALITY, subsampling=2, optimize=False,
                  progressive=False)
        rows.append(row)
    write_manifest(out, rows)
    print(f"{len(rows)} JPEG covers ({CROP}x{CROP}, quality {QUALITY}, 4:2:0) from {len(PHOTOS)} photos in {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
