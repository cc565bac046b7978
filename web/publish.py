#!/usr/bin/env python3
"""Turns the page's folder (build-web/site/) into what is published (web/CMakeLists.txt
runs it):

    publish.py single SITE OUT.html [--firmware FILE]
        One HTML file that needs nothing else, not even a web server: the style sheet,
        the scripts and the WebAssembly inlined. With --firmware it also carries that
        firmware, which the page then offers with no file to choose.
    publish.py firmware-name FILE
        Prints the single file's name for a firmware, from its application descriptor:
        otaflash-<project>-<version>.html. A file that is not a whole ESP32-S3
        application is refused: its line goes to standard error, and the status is 1.
    publish.py package SITE OUT.zip FOLDER FILE...
        The zip for makers: in FOLDER/, SITE/index.html with every asset it loads under a
        name that carries the asset's content hash (app.1f2e3d4c.js), so that a browser
        that cached one release's files never mixes them with the next's, and FILEs as
        they are (the single file, README.txt).
"""

import base64
import hashlib
import json
import os
import re
import sys
import zipfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "firmware"))
import check_app_image  # noqa: E402  (the image checker of the build, beside the tool's)

WASM = "otaflash.wasm"
# Where the core's JavaScript names its WebAssembly (Emscripten's loader).
WASM_REFERENCE = f'wasmBinaryFile="{WASM}"'
LOCAL_REFERENCE = re.compile(r'\b(src|href)="(?!data:|https:|#)([^"]*)"')
SCRIPT = re.compile(r'<script\b([^>]*)\bsrc="([^"]*)"([^>]*)></script>')
STYLE_SHEET = re.compile(r'<link\b[^>]*\brel="stylesheet"[^>]*\bhref="([^"]*)"[^>]*>')


class Refused(Exception):
    pass


def read(path, mode="r"):
    with open(path, mode, **({} if "b" in mode else {"encoding": "utf-8"})) as file:
        return file.read()


def core_script(site, wasm_url):
    """otaflash.js with its WebAssembly at `wasm_url`: another name, or the bytes
    themselves as a data: URI with the prefix that the loader recognises (it then fetches
    nothing from the page's folder, which a page opened from disk may not)."""
    script = read(os.path.join(site, "otaflash.js"))
    if script.count(WASM_REFERENCE) != 1:
        raise Refused(f"otaflash.js does not name {WASM} once as {WASM_REFERENCE}")
    return script.replace(WASM_REFERENCE, f'wasmBinaryFile="{wasm_url}"')


def inline_text(text, closing, name):
    """Text safe to stand inside <script> or <style>: a closing tag inside it is
    escaped (JavaScript reads <\\/script as </script); an HTML comment opening is not
    expected in our files and is refused rather than guessed at."""
    if "<!--" in text:
        raise Refused(f"{name} holds <!--, which cannot be inlined as it stands")
    escaped = re.sub(f"</({closing})", r"<\\/\1", text, flags=re.IGNORECASE)
    if closing == "style" and escaped != text:
        raise Refused(f"{name} holds </style")
    return escaped


def firmware_offer(path):
    """What the single file says of the firmware it carries, with its bytes, after the
    image check; Refused with the check's line when the file is not a whole ESP32-S3
    application."""
    image = read(path, "rb")
    try:
        app = check_app_image.application(image)
    except check_app_image.Problem as problem:
        raise Refused(f"{path}: not an ESP32-S3 application image: {problem}")
    return {
        "name": app["project"],
        "version": app["version"],
        "file": os.path.basename(path),
        "size": len(image),
        "sha256": hashlib.sha256(image).hexdigest(),
        "base64": base64.b64encode(image).decode("ascii"),
    }


def firmware_file_name(offer):
    # The descriptor's texts may hold anything printable: a file name keeps what every
    # system takes.
    def safe(text):
        return re.sub(r"[^A-Za-z0-9._+-]", "_", text)
    return f"otaflash-{safe(offer['name'])}-{safe(offer['version'])}.html"


def single(site, out, firmware=None):
    page = read(os.path.join(site, "index.html"))
    wasm = base64.b64encode(read(os.path.join(site, WASM), "rb")).decode("ascii")

    def style(match):
        name = match.group(1)
        return f"<style>\n{inline_text(read(os.path.join(site, name)), 'style', name)}</style>"

    def script(match):
        before, name, after = match.groups()
        if re.search(r"\b(defer|async|type)\b", before + after):
            raise Refused(f"<script src=\"{name}\"> has attributes that inlining would change")
        text = (core_script(site, f"data:application/octet-stream;base64,{wasm}") if name == "otaflash.js"
                else read(os.path.join(site, name)))
        return f"<script{before.rstrip()}>\n{inline_text(text, 'script', name)}</script>"

    page = STYLE_SHEET.sub(style, page)
    page = SCRIPT.sub(script, page)
    left = LOCAL_REFERENCE.findall(page)
    if left:
        raise Refused(f"index.html refers to files that are not inlined: {left}")
    if firmware:
        # Read by firmware_source.js; JSON with <, > and & escaped cannot end the element.
        data = json.dumps(firmware_offer(firmware))
        data = data.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
        element = f'<script type="application/json" id="offered-firmware">{data}</script>\n'
        at = page.index("<script>")
        page = page[:at] + element + page[at:]
    with open(out, "w", encoding="utf-8") as file:
        file.write(page)


def hashed_name(name, content):
    stem, extension = os.path.splitext(name)
    return f"{stem}.{hashlib.sha256(content).hexdigest()[:8]}{extension}"


def package(site, out, folder, files):
    page = read(os.path.join(site, "index.html"))
    wasm = read(os.path.join(site, WASM), "rb")
    assets = {WASM: (hashed_name(WASM, wasm), wasm)}
    for name in sorted({reference for _, reference in LOCAL_REFERENCE.findall(page)}):
        content = (core_script(site, assets[WASM][0]).encode() if name == "otaflash.js"
                   else read(os.path.join(site, name), "rb"))
        assets[name] = (hashed_name(name, content), content)
    page = LOCAL_REFERENCE.sub(lambda m: f'{m.group(1)}="{assets[m.group(2)][0]}"', page)

    entries = [("index.html", page.encode())] + sorted(assets.values())
    entries += [(os.path.basename(path), read(path, "rb")) for path in files]
    # Fixed times and modes: the same files make the same zip.
    with zipfile.ZipFile(out, "w") as archive:
        for name, content in entries:
            info = zipfile.ZipInfo(f"{folder}/{name}", date_time=(1980, 1, 1, 0, 0, 0))
            info.external_attr = 0o644 << 16
            archive.writestr(info, content, zipfile.ZIP_DEFLATED, compresslevel=9)


def main(arguments):
    command = arguments[0] if arguments else ""
    if command == "single" and len(arguments) in (3, 5):
        firmware = None
        if len(arguments) == 5:
            if arguments[3] != "--firmware":
                sys.exit(__doc__)
            firmware = arguments[4]
        single(arguments[1], arguments[2], firmware)
    elif command == "firmware-name" and len(arguments) == 2:
        print(firmware_file_name(firmware_offer(arguments[1])))
    elif command == "package" and len(arguments) >= 4:
        package(arguments[1], arguments[2], arguments[3], arguments[4:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    try:
        main(sys.argv[1:])
    except Refused as refused:
        sys.exit(f"{refused}")
