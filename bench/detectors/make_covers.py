#!/usr/bin/python3
"""Cuts the cover pictures for the detector check out of photos unpacked from Debian packages.

Every photo the packages offer is a JPEG. A JPEG's 8x8 blocks and quantised coefficients leave
their own regularities in the low bits, and a detector that keys on those would measure the
JPEG, not the carrier. So each photo is first shrunk by an integer factor of at least 4 with
area averaging (each output sample the rounded mean of factor x factor input samples): an 8x8
block becomes 2x2 or less, and the averaging of 16 or more samples gives the low bits the noise
a camera picture has. Only then are 256x256 crops taken, on a grid, never overlapping, centred
in the shrunk photo.

    make_covers.py SOURCE_ROOT OUTPUT_DIR [--bmp]

SOURCE_ROOT is the folder into which covers.sh unpacked the packages; the photos used are named
below (chosen by looking at them: photos only, no drawings or flat artwork). A manifest.tsv in
OUTPUT_DIR names the photo, the factor and the place of every crop.
"""
import hashlib
import os
import sys

from PIL import Image

CROP = 256
FACTOR = 4

# (package, path inside the package) of every photo used. Left out on purpose, though the same
# packages ship them: analogpattern (a texture whose origin is unclear), umang, Fossa,
# Infinite-Sea, Painting-Colors (drawn artwork), the MATE desktop/abstract sets (artwork).
PHOTOS = [
    ("lomiri-wallpapers-16.04", "usr/share/backgrounds/Bridge_by_Sander_Klootwijk.jpg"),
    ("lomiri-wallpapers-16.04", "usr/share/backgrounds/Dragonfly_by_Bolly.jpg"),
    ("lomiri-wallpapers-16.04", "usr/share/backgrounds/Picture_0B_by_freespace.jpg"),
    ("lomiri-wallpapers-16.04", "usr/share/backgrounds/Picture_1A_by_freespace.jpg"),
    ("lomiri-wallpapers-16.04", "usr/share/backgrounds/Wine_by_Jakkub_Mede.jpg"),
    ("lomiri-wallpapers-16.04", "usr/share/backgrounds/aitzgorri_by_Aitzol_Berasategi.jpg"),
    ("lomiri-wallpapers-16.04", "usr/share/backgrounds/free_by_Peter_Nerlich.jpg"),
    ("lomiri-wallpapers-16.04", "usr/share/backgrounds/friends_by_Aitzol_Berasategi.jpg"),
    ("lomiri-wallpapers-16.04", "usr/share/backgrounds/greentock_by_Peter_Nerlich.jpg"),
    ("lomiri-wallpapers-16.04", "usr/share/backgrounds/life_by_Aitzol_Berasategi.jpg"),
    ("lomiri-wallpapers-16.04", "usr/share/backgrounds/picosdeeuropa_by_Aitzol_Berasategi.jpg"),
    ("lomiri-wallpapers-16.04", "usr/share/backgrounds/seeding_by_Clements_Engelhardt.jpg"),
    ("lomiri-wallpapers-16.04", "usr/share/backgrounds/sunset_by_Aitzol_Berasategi.jpg"),
    ("lomiri-wallpapers-20.04", "usr/share/backgrounds/Kleiber_by_Lukas_Baubkus.jpg"),
    ("mate-backgrounds", "usr/share/backgrounds/mate/nature/Aqua.jpg"),
    ("mate-backgrounds", "usr/share/backgrounds/mate/nature/Blinds.jpg"),
    ("mate-backgrounds", "usr/share/backgrounds/mate/nature/Dune.jpg"),
    ("mate-backgrounds", "usr/share/backgrounds/mate/nature/FreshFlower.jpg"),
    ("mate-backgrounds", "usr/share/backgrounds/mate/nature/Garden.jpg"),
    ("mate-backgrounds", "usr/share/backgrounds/mate/nature/GreenMeadow.jpg"),
    ("mate-backgrounds", "usr/share/backgrounds/mate/nature/LadyBird.jpg"),
    ("mate-backgrounds", "usr/share/backgrounds/mate/nature/RainDrops.jpg"),
    ("mate-backgrounds", "usr/share/backgrounds/mate/nature/Storm.jpg"),
    ("mate-backgrounds", "usr/share/backgrounds/mate/nature/TwoWings.jpg"),
    ("mate-backgrounds", "usr/share/backgrounds/mate/nature/Wood.jpg"),
    ("mate-backgrounds", "usr/share/backgrounds/mate/nature/YellowFlower.jpg"),
]


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def crops(root, factor, size):
    """Every crop of every photo: (name, crop, manifest row), shrunk by `factor`, `size` square."""
    for package, rel in PHOTOS:
        src = os.path.join(root, package, rel)
        with Image.open(src) as im:
            # The full decode, then the box average: Pillow's draft mode would scale inside the
            # JPEG decoder, which keeps more of the block structure.
            photo = im.convert("RGB")
        small = photo.reduce(factor)
        w, h = small.size
        nx, ny = w // size, h // size
        x0, y0 = (w - nx * size) // 2, (h - ny * size) // 2
        stem = os.path.splitext(os.path.basename(rel))[0].split("_by_")[0]
        digest = sha256(src)
        for j in range(ny):
            for i in range(nx):
                x, y = x0 + i * size, y0 + j * size
                name = f"{stem}-{j}{i}"
                yield name, small.crop((x, y, x + size, y + size)), (
                    name, package, rel, digest[:16], f"{photo.size[0]}x{photo.size[1]}", str(factor),
                    f"{x * factor},{y * factor}")


def write_manifest(out, rows):
    with open(os.path.join(out, "manifest.tsv"), "w") as f:
        f.write("crop\tpackage\tfile\tsha256 (first 16)\tphoto size\tshrunk by\tcrop origin in the photo\n")
        for r in rows:
            f.write("\t".join(r) + "\n")


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    root, out = argv[1], argv[2]
    bmp = "--bmp" in argv[3:]
    os.makedirs(out, exist_ok=True)
    rows = []
    for name, crop, row in crops(root, FACTOR, CROP):
        crop.save(os.path.join(out, name + ".png"), optimize=False)
        if bmp:
            crop.save(os.path.join(out, name + ".bmp"))
        rows.append(row)
    write_manifest(out, rows)
    print(f"{len(rows)} covers from {len(PHOTOS)} photos in {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
