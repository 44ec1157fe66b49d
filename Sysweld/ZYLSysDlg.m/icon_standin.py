"""An HTTP stand-in serving page icons for the legacy panel's icon tests.
Usage: icon_standin.py <folder>. Makes, with PIL, icon16.png and icon16.bmp
(16 x 16: white pixels, coloured ones, a half-transparent one), icon16.ico
(PNG images of 16 and 32 pixels), with icotool icon16-bitmap.ico (32 bits,
with a fully transparent pixel) and icon16-palette.ico (4 bits), each with
its RGBA pixels beside it (<name>.rgba); big.png (5 MiB) and huge.png (a PNG
whose header declares 100000 x 100000 pixels); serves the folder on a free port of
127.0.0.1, prints the port, and appends each request's path to
<folder>/requests.log."""
import http.server
import os
import struct
import subprocess
import sys
import zlib

from PIL import Image

folder = sys.argv[1]
icon = Image.new("RGBA", (16, 16), (255, 255, 255, 255))
for x in range(16):
    for y in range(16):
        if (x + y) % 3 == 0:
            icon.putpixel((x, y), (200, 30 + x, 40 + y, 255))
        elif (x * y) % 5 == 1:
            icon.putpixel((x, y), (254, 255, 255, 255))
icon.putpixel((0, 1), (10, 20, 30, 128))
icon.save(os.path.join(folder, "icon16.png"))
with open(os.path.join(folder, "icon16.png.rgba"), "wb") as out:
    out.write(icon.tobytes())
opaque = icon.convert("RGB")
opaque.save(os.path.join(folder, "icon16.bmp"))
with open(os.path.join(folder, "icon16.bmp.rgba"), "wb") as out:
    out.write(opaque.convert("RGBA").tobytes())
icon.resize((32, 32)).save(os.path.join(folder, "icon16.ico"), sizes=[(16, 16), (32, 32)])
with open(os.path.join(folder, "icon16.ico.rgba"), "wb") as out:
    out.write(icon.resize((32, 32)).tobytes())
holed = icon.copy()
holed.putpixel((2, 0), (10, 20, 30, 0))
holed.save(os.path.join(folder, "holed.png"))
subprocess.run(["icotool", "-c", "-o", os.path.join(folder, "icon16-bitmap.ico"), os.path.join(folder, "holed.png")],
               check=True)
with open(os.path.join(folder, "icon16-bitmap.ico.rgba"), "wb") as out:
    out.write(holed.tobytes())
palette = icon.convert("RGB").quantize(16)
palette.save(os.path.join(folder, "palette.png"))
subprocess.run(["icotool", "-c", "-o", os.path.join(folder, "icon16-palette.ico"), os.path.join(folder, "palette.png")],
               check=True)
with open(os.path.join(folder, "icon16-palette.ico.rgba"), "wb") as out:
    out.write(palette.convert("RGBA").tobytes())


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


huge = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 100000, 100000, 8, 6, 0, 0, 0))
huge += chunk(b"IDAT", zlib.compress(b"\x00" * 1000)) + chunk(b"IEND", b"")
with open(os.path.join(folder, "huge.png"), "wb") as out:
    out.write(huge)
with open(os.path.join(folder, "icon16.png"), "rb") as source:
    small = source.read()
with open(os.path.join(folder, "big.png"), "wb") as out:
    out.write(small + b"\x00" * (5 * 1024 * 1024 - len(small)))


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k):
        super().__init__(*a, directory=folder, **k)

    def log_message(self, *a):
        pass

    def do_GET(self):
        with open(os.path.join(folder, "requests.log"), "a") as log:
            log.write(self.path + "\n")
        super().do_GET()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
