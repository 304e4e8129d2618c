#!/usr/bin/python3
"""Draws Quarvel's pictures: the logo, the donation button and the program icons.

    /usr/bin/python3 resources/make-art.py        (needs Pillow and the DejaVu fonts)

Everything is drawn from shapes in this file, so a run gives the same bytes every time; the
outputs are kept in the repository next to this script, and nothing at build time needs Python.

The motif: a small landscape picture (sky, sun, two hills) with a magnifying glass over it. The
glass shows the picture's pixels, and one of them glows orange: the bit in which a file hides.
Lens and handle together also read as a "Q".

The logo and the donation button are 24-bit BMP pictures without alpha. Both stand on a flat
background in the light grey of a dialog (KEY), which is also their bottom-left pixel, and no
surface inside the drawing uses that grey: the Info window may take the bottom-left colour as
transparent, or simply show the pictures as they are on its grey face.

Same bytes on every run holds for one Pillow and zlib; another version may round an edge pixel
or compress a PNG differently, so regenerate only when the drawing changes.
"""

import math
import os
import sys

from PIL import Image, ImageChops, ImageDraw, ImageFont

HERE = os.path.dirname(os.path.abspath(__file__))
FONT_DIR = "/usr/share/fonts/truetype/dejavu"

KEY = (240, 240, 240)           # background of the BMP pictures (a dialog's face colour)

INK = (29, 47, 77)              # outlines, lens ring and handle: a deep navy
INK_LIGHT = (74, 101, 145)      # the shine on ring and handle
SKY_TOP = (41, 121, 214)
SKY_LOW = (150, 207, 250)
SUN = (255, 209, 64)
SUN_RIM = (240, 186, 36)
HILL_BACK = (120, 196, 96)
HILL_BACK_LOW = (92, 170, 76)
HILL_FRONT = (46, 150, 82)
HILL_FRONT_LOW = (30, 118, 66)
BIT = (255, 128, 16)            # the highlighted pixel
BIT_GLOW = (255, 236, 170)
GRID = (29, 47, 77)

ICON_SIZES = (16, 24, 32, 48, 64, 128, 256)


# ---------------------------------------------------------------------------------------------
# Helpers. Geometry is given in units of the picture's side (0..1) and scaled to the canvas.

def lerp(a, b, t):
    return tuple(int(round(x + (y - x) * t)) for x, y in zip(a, b))


def vertical_gradient(w, h, top, bottom, y0=0, y1=None):
    """An RGB picture whose colour runs from top (at row y0) to bottom (at row y1)."""
    y1 = h if y1 is None else y1
    column = Image.new("RGB", (1, h))
    for y in range(h):
        t = min(max((y - y0) / max(y1 - y0, 1), 0.0), 1.0)
        column.putpixel((0, y), lerp(top, bottom, t))
    return column.resize((w, h), Image.NEAREST)


def new_mask(s):
    return Image.new("L", (s, s), 0)


def box(s, x0, y0, x1, y1):
    return [round(x0 * s), round(y0 * s), round(x1 * s) - 1, round(y1 * s) - 1]


def hill(s, mask_draw, base_y, peak_x, peak_y, width):
    """A smooth hill: a cosine bump from peak_x - width to peak_x + width, filled to the bottom."""
    points = [(0, s)]
    steps = 200
    for i in range(steps + 1):
        x = i / steps
        d = (x - peak_x) / width
        y = base_y - (base_y - peak_y) * (0.5 + 0.5 * math.cos(math.pi * d)) if abs(d) < 1 else base_y
        points.append((x * s, y * s))
    points.append((s, s))
    mask_draw.polygon(points, fill=255)


def paste_colour(canvas, colour, mask):
    canvas.paste(Image.new(canvas.mode, canvas.size, colour + ((255,) if canvas.mode == "RGBA" else ())),
                 (0, 0), mask)


# ---------------------------------------------------------------------------------------------
# The motif.

class Style:
    """Geometry and detail of one size, in units of the picture's side."""

    def __init__(self, margin, radius, border, cells, glass_r, ring, handle, grid_line, lens_c=(0.44, 0.44),
                 handle_end=(0.875, 0.875), sun=(0.755, 0.245, 0.1), back_hill=True, shine=True):
        self.margin = margin            # free space around the tile
        self.radius = radius            # corner radius of the tile
        self.border = border            # tile outline width
        self.cells = cells              # picture pixels across the glass
        self.glass_r = glass_r          # radius of the glass (inside the ring)
        self.ring = ring                # ring width
        self.handle = handle            # handle width
        self.grid_line = grid_line      # lines between the cells; 0: none, the cells alternate in shade
        self.lens_c = lens_c            # centre of the glass
        self.handle_end = handle_end    # centre of the handle's rounded end
        self.sun = sun                  # centre x, y and radius of the sun
        self.back_hill = back_hill
        self.shine = shine              # light on ring and handle

    @property
    def lens_r(self):
        """Radius to the middle of the ring."""
        return self.glass_r + self.ring / 2


def pixel_style(size, **px):
    """A style given in whole pixels of a small icon, so that edges and cells fall on pixel borders.
    Points (lens_c, handle_end, sun) are given in pixel coordinates as well."""
    units = {}
    for key, value in px.items():
        if isinstance(value, tuple):
            units[key] = tuple(v / size for v in value)
        elif isinstance(value, bool):
            units[key] = value
        else:
            units[key] = value / size
    units["cells"] = px["cells"]
    return Style(**units)


LOGO_STYLE = Style(margin=0.035, radius=0.17, border=0.022, cells=3, glass_r=0.204, ring=0.062, handle=0.095,
                   grid_line=0.012)
LARGE_STYLE = Style(margin=0.03, radius=0.17, border=0.026, cells=3, glass_r=0.202, ring=0.066, handle=0.10,
                    grid_line=0.012)
MEDIUM_STYLE = Style(margin=0.03, radius=0.16, border=0.035, cells=3, glass_r=0.20, ring=0.08, handle=0.12,
                     grid_line=0.02)
# 32 px: a glass of 13 pixels, three cells of 3 pixels between 1-pixel lines.
STYLE_32 = pixel_style(32, margin=1, radius=5, border=1, cells=3, glass_r=6.5, ring=3, handle=4, grid_line=1,
                       lens_c=(11.5, 11.5), handle_end=(26.5, 26.5), sun=(24.5, 8, 4), shine=False)
# 24 px: a glass of 9 pixels, three cells of 3 pixels without lines.
STYLE_24 = pixel_style(24, margin=1, radius=4, border=1, cells=3, glass_r=4.5, ring=2, handle=3, grid_line=0,
                       lens_c=(8.5, 8.5), handle_end=(19.5, 19.5), sun=(18.5, 6, 3),
                       shine=False)


def landscape(s, st):
    """The picture on the tile, as an RGB picture filling the whole canvas."""
    pic = vertical_gradient(s, s, SKY_TOP, SKY_LOW, y1=int(0.62 * s))
    if st.sun:
        cx, cy, r = st.sun
        m = new_mask(s)
        ImageDraw.Draw(m).ellipse(box(s, cx - r, cy - r, cx + r, cy + r), fill=255)
        paste_colour(pic, SUN_RIM, m)
        m = new_mask(s)
        r2 = r * 0.82
        ImageDraw.Draw(m).ellipse(box(s, cx - r2, cy - r2, cx + r2, cy + r2), fill=255)
        paste_colour(pic, SUN, m)
    if st.back_hill:
        m = new_mask(s)
        hill(s, ImageDraw.Draw(m), base_y=0.66, peak_x=0.80, peak_y=0.44, width=0.55)
        pic.paste(vertical_gradient(s, s, HILL_BACK, HILL_BACK_LOW, int(0.5 * s), s), (0, 0), m)
    m = new_mask(s)
    hill(s, ImageDraw.Draw(m), base_y=0.84, peak_x=0.24, peak_y=0.49, width=0.66)
    pic.paste(vertical_gradient(s, s, HILL_FRONT, HILL_FRONT_LOW, int(0.6 * s), s), (0, 0), m)
    return pic


def lens_view(s, st, pic):
    """What the glass shows: the same picture, pixelated into st.cells cells across the glass,
    with grid lines and one orange cell. Returns (RGB picture, circular mask of the glass).

    Across the glass lie a line, a cell, a line, a cell, ..., a line; the outer lines hide
    under the ring."""
    cx, cy = st.lens_c
    r_in = st.glass_r
    n = st.cells
    line = st.grid_line
    cell = (2 * r_in - line) / n          # one cell with the line before it
    x0, y0 = cx - r_in, cy - r_in
    view = Image.new("RGB", (s, s), GRID)
    d = ImageDraw.Draw(view)
    hot = (n // 2, n // 2)      # the middle cell carries the hidden bit
    for j in range(n):
        for i in range(n):
            left, top = x0 + i * cell + line, y0 + j * cell + line
            right, bottom = x0 + (i + 1) * cell, y0 + (j + 1) * cell
            # The mean colour of the picture under the cell, a touch brighter: glass gathers light.
            area = pic.crop(tuple(box(s, left, top, right, bottom)))
            colour = lerp(area.resize((1, 1), Image.BOX).getpixel((0, 0)), (255, 255, 255), 0.12)
            if line == 0 and (i + j) % 2:
                colour = lerp(colour, (255, 255, 255), 0.22)   # without lines, a checker shows the cells
            if (i, j) == hot:
                d.rectangle(box(s, left, top, right, bottom), fill=BIT)
                inset = (right - left) * 0.2 if line else 0
                d.rectangle(box(s, left + inset, top + inset, (left + right) / 2, (top + bottom) / 2),
                            fill=BIT_GLOW)
            else:
                d.rectangle(box(s, left, top, right, bottom), fill=colour)
    m = new_mask(s)
    ImageDraw.Draw(m).ellipse(box(s, cx - r_in, cy - r_in, cx + r_in, cy + r_in), fill=255)
    return view, m


def handle_polygon(s, st, width_units, start_r):
    cx, cy = st.lens_c
    ex, ey = st.handle_end
    ang = math.atan2(ey - cy, ex - cx)
    ux, uy = math.cos(ang), math.sin(ang)
    nx, ny = -uy, ux
    sx, sy = cx + ux * start_r, cy + uy * start_r
    w = width_units / 2
    pts = [(sx + nx * w, sy + ny * w), (ex + nx * w, ey + ny * w), (ex - nx * w, ey - ny * w),
           (sx - nx * w, sy - ny * w)]
    return [(x * s, y * s) for x, y in pts], (ex, ey, w)


def motif(s, st):
    """The whole drawing as an RGBA picture of s × s pixels (s is the supersampled size)."""
    canvas = Image.new("RGBA", (s, s), (0, 0, 0, 0))
    mg = st.margin
    tile = new_mask(s)
    ImageDraw.Draw(tile).rounded_rectangle(box(s, mg, mg, 1 - mg, 1 - mg), radius=round(st.radius * s),
                                           fill=255)
    inner = new_mask(s)
    b = st.border
    ImageDraw.Draw(inner).rounded_rectangle(box(s, mg + b, mg + b, 1 - mg - b, 1 - mg - b),
                                            radius=round((st.radius - b) * s), fill=255)
    paste_colour(canvas, INK, tile)
    pic = landscape(s, st)
    canvas.paste(pic, (0, 0), inner)

    # The handle first, so that the ring covers its start; it may reach over the tile's edge.
    cx, cy = st.lens_c
    poly, (ex, ey, w) = handle_polygon(s, st, st.handle, st.lens_r)
    m = new_mask(s)
    d = ImageDraw.Draw(m)
    d.polygon(poly, fill=255)
    d.ellipse(box(s, ex - w, ey - w, ex + w, ey + w), fill=255)
    paste_colour(canvas, INK, m)
    if st.shine:
        poly, (ex2, ey2, _) = handle_polygon(s, st, st.handle * 0.32, st.lens_r + st.ring / 2 + 0.03)
        m = new_mask(s)
        d = ImageDraw.Draw(m)
        # Shift the shine towards the upper side of the handle.
        off = st.handle * 0.18
        ang = math.atan2(st.handle_end[1] - cy, st.handle_end[0] - cx) - math.pi / 2
        dx, dy = math.cos(ang) * off * s, math.sin(ang) * off * s
        d.polygon([(x + dx, y + dy) for x, y in poly], fill=255)
        end = (ex2 - 0.045, ey2 - 0.045)
        m2 = new_mask(s)
        # Stop the shine short of the rounded end.
        ImageDraw.Draw(m2).polygon(
            [(0, 0), (end[0] * s + end[1] * s, 0), (0, end[0] * s + end[1] * s)], fill=255)
        m = ImageChops.multiply(m, m2)
        paste_colour(canvas, INK_LIGHT, m)

    # The ring (a full disc in ink), then the glass with its pixel view inside.
    r_out = st.lens_r + st.ring / 2
    m = new_mask(s)
    ImageDraw.Draw(m).ellipse(box(s, cx - r_out, cy - r_out, cx + r_out, cy + r_out), fill=255)
    paste_colour(canvas, INK, m)
    if st.shine:
        # A lighter arc on the ring's upper left, like light on a rim.
        m = new_mask(s)
        d = ImageDraw.Draw(m)
        r_mid = st.lens_r
        wdt = max(1, round(st.ring * 0.34 * s))
        d.arc(box(s, cx - r_mid, cy - r_mid, cx + r_mid, cy + r_mid), start=150, end=250, fill=255,
              width=wdt)
        paste_colour(canvas, INK_LIGHT, m)
    view, glass = lens_view(s, st, pic)
    canvas.paste(view, (0, 0), glass)
    return canvas


def render(size, st, supersample):
    big = motif(size * supersample, st)
    # Area averaging: exact coverage at the edges, and no ringing around them.
    return big.resize((size, size), Image.BOX)


# ---------------------------------------------------------------------------------------------
# The 16-pixel icon is laid out pixel by pixel: at that size a scaled drawing turns to mush.

ICON16 = [
    # . transparent, k ink, S/s sky (dark/light), u sun, g/G hill (light/dark),
    # v the sun's rounded edge, l/m glass over sky/hill, o bit, y its gleam
    ".kkkkkkkkkkkkkk.",
    "kSSSSSSSSSSSSSSk",
    "kSSSkkkkSSSvuuvk",
    "kSSkllllkSSuuuuk",
    "kskllllllksuuuuk",
    "kskllyollksvuuvk",
    "ksklloollksgggsk",
    "kskmmmmmmkgggggk",
    "ksGkmmmmkggggggk",
    "kGGGkkkkkkkggggk",
    "kGGGGGGGGkkkgggk",
    "kGGGGGGGGGkkkGGk",
    "kGGGGGGGGGGkkkGk",
    "kGGGGGGGGGGGkkkk",
    "kGGGGGGGGGGGGGGk",
    ".kkkkkkkkkkkkkk.",
]


def icon16():
    palette = {
        ".": (0, 0, 0, 0), "k": INK + (255,), "S": SKY_TOP + (255,), "s": lerp(SKY_LOW, (255,) * 3, 0.1) + (255,),
        "u": SUN + (255,), "g": HILL_BACK + (255,), "G": HILL_FRONT + (255,), "o": BIT + (255,),
        "y": BIT_GLOW + (255,), "l": lerp(SKY_LOW, (255,) * 3, 0.35) + (255,),
        "m": lerp(HILL_BACK, (255,) * 3, 0.2) + (255,), "v": lerp(SUN, SKY_LOW, 0.55) + (255,),
    }
    img = Image.new("RGBA", (16, 16))
    for y, row in enumerate(ICON16):
        assert len(row) == 16, row
        for x, ch in enumerate(row):
            img.putpixel((x, y), palette[ch])
    return img


# ---------------------------------------------------------------------------------------------
# The donation button: a rounded yellow-orange button with a red heart and "Spenden".

def donate():
    w, h, ss = 110, 53, 8
    W, H = w * ss, h * ss

    # Layout first: heart and text together sit in the middle of the button's face.
    font = ImageFont.truetype(os.path.join(FONT_DIR, "DejaVuSansCondensed-Bold.ttf"), 17)
    text = "Spenden"
    text_w = font.getlength(text)
    cap_top = font.getbbox("S", anchor="ls")[1]          # negative: the cap height above the baseline
    r = 4.3                                             # radius of the heart's two lobes
    heart_w, gap = 3.64 * r, 4
    face_top, face_bottom = 2, h - 3                    # the button's outline, rows 2 to 49
    mid_y = (face_top + face_bottom) / 2
    left = (w - (heart_w + gap + text_w)) / 2
    baseline = round(mid_y - cap_top / 2)
    hx = left + heart_w / 2
    hy = baseline + cap_top / 2 - 0.5 * r               # the heart's middle at the middle of the capitals

    base = Image.new("RGB", (W, H), KEY)
    # Soft shadow under the button.
    m = Image.new("L", (W, H), 0)
    ImageDraw.Draw(m).rounded_rectangle([2 * ss, 4 * ss, (w - 2) * ss - 1, (h - 1) * ss - 1], radius=13 * ss,
                                        fill=70)
    paste_colour(base, (120, 110, 96), m)
    # Border, face and a glossy upper half.
    outer = [2 * ss, face_top * ss, (w - 2) * ss - 1, face_bottom * ss - 1]
    m = Image.new("L", (W, H), 0)
    ImageDraw.Draw(m).rounded_rectangle(outer, radius=13 * ss, fill=255)
    paste_colour(base, (196, 112, 0), m)
    inner = [3 * ss, (face_top + 1) * ss, (w - 3) * ss - 1, (face_bottom - 1) * ss - 1]
    m = Image.new("L", (W, H), 0)
    ImageDraw.Draw(m).rounded_rectangle(inner, radius=12 * ss, fill=255)
    base.paste(vertical_gradient(W, H, (255, 222, 89), (255, 160, 28), 3 * ss, (h - 4) * ss), (0, 0), m)
    m = Image.new("L", (W, H), 0)
    ImageDraw.Draw(m).rounded_rectangle([5 * ss, 4 * ss, (w - 5) * ss - 1, 22 * ss], radius=10 * ss, fill=90)
    paste_colour(base, (255, 255, 235), m)
    # The heart: two circles and a point.
    m = Image.new("L", (W, H), 0)
    d = ImageDraw.Draw(m)
    for cx in (hx - r * 0.82, hx + r * 0.82):
        d.ellipse([(cx - r) * ss, (hy - r) * ss, (cx + r) * ss, (hy + r) * ss], fill=255)
    d.polygon([((hx - r * 1.72) * ss, (hy + r * 0.42) * ss), ((hx + r * 1.72) * ss, (hy + r * 0.42) * ss),
               (hx * ss, (hy + r * 2.25) * ss)], fill=255)
    d.rectangle([(hx - r * 0.9) * ss, hy * ss, (hx + r * 0.9) * ss, (hy + r * 0.8) * ss], fill=255)
    paste_colour(base, (214, 40, 57), m)
    # A small gleam on the heart.
    m = Image.new("L", (W, H), 0)
    ImageDraw.Draw(m).ellipse([(hx - r * 1.3) * ss, (hy - r * 0.7) * ss, (hx - r * 0.6) * ss,
                               hy * ss], fill=140)
    paste_colour(base, (255, 255, 255), m)
    img = base.resize((w, h), Image.BOX)

    # The text is drawn at its final size, so that FreeType's hinting keeps it crisp.
    d = ImageDraw.Draw(img)
    tx = round(left + heart_w + gap)
    d.text((tx, baseline + 1), text, font=font, fill=(255, 238, 170), anchor="ls")   # a light emboss
    d.text((tx, baseline), text, font=font, fill=(66, 34, 0), anchor="ls")
    # The bottom-left pixel must stay the background colour.
    assert img.getpixel((0, h - 1)) == KEY
    return img


# ---------------------------------------------------------------------------------------------

def logo():
    size = 635
    drawing = render(size, LOGO_STYLE, 4)
    img = Image.new("RGB", (size, size), KEY)
    img.paste(drawing, (0, 0), drawing)
    assert img.getpixel((0, size - 1)) == KEY
    return img


def icon(size):
    if size == 16:
        return icon16()
    if size == 24:
        return render(size, STYLE_24, 16)
    if size == 32:
        return render(size, STYLE_32, 16)
    if size <= 64:
        return render(size, MEDIUM_STYLE, 16)
    return render(size, LARGE_STYLE, 8 if size <= 128 else 4)


def save_bmp(img, path):
    # Pillow writes an "RGB" picture as an uncompressed 24-bit BMP with a 40-byte info header.
    img.save(path, format="BMP")


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else HERE
    os.makedirs(os.path.join(out, "icons"), exist_ok=True)
    save_bmp(logo(), os.path.join(out, "logo.bmp"))
    save_bmp(donate(), os.path.join(out, "donate.bmp"))
    for size in ICON_SIZES:
        img = icon(size)
        assert img.size == (size, size) and img.mode == "RGBA"
        img.save(os.path.join(out, "icons", f"quarvel-{size}.png"), format="PNG", optimize=True)


if __name__ == "__main__":
    main()
