#!/usr/bin/env python3
"""Turns the page's folder (build-web/site/) into what is published (web/CMakeLists.txt
runs it):

    publish.py hosted INDEX.html SITE/index.html
        The hosted page's index.html: INDEX.html with the list of the catalogues of
        words in SITE/words/, of which the page downloads only those it shows.
    publish.py single SITE OUT.html [--firmware FILE]
        One HTML file that needs nothing else, not even a web server: the style sheet,
        the scripts, the page's modules (at data: addresses, named by an import map),
        every catalogue of words and the WebAssembly inlined. With --firmware it also
        carries that firmware, which the page then offers with no file to choose.
    publish.py firmware-name FILE
        Prints the single file's name for a firmware, from its application descriptor:
        otaflash-<project>-<version>.html. A file that is not a whole ESP32-S3
        application is refused: its line goes to standard error, and the status is 1.
    publish.py package SITE OUT.zip FOLDER FILE... [--tools FILE...]
        The zip for makers: in FOLDER/, SITE/index.html with every asset it loads under a
        name that carries the asset's content hash (app.1f2e3d4c.js), so that a browser
        that cached one release's files never mixes them with the next's (an import map
        names the hashed modules, a list the hashed catalogues of words), and FILEs as
        they are (the single file, README.txt); the FILEs after --tools go into
        FOLDER/tools/ (this script and the image checker, for check-manifest).
    publish.py check-manifest FOLDER
        Says whether the page in FOLDER will offer what FOLDER/firmware.json lists: the
        list as the page reads it, then the listed file's size, SHA-256 and the image
        check, and that the list's name and version are the image's project and version
        (the page shows what the image says). Prints what the page will offer and exits
        with 0, or says what is wrong on standard error and exits with 1.
    publish.py check-words FOLDER
        Checks the catalogues of words in FOLDER (or FOLDER/words/), such as web/site/words:
        each has the keys of en.json, with the same placeholders, and no empty text. Says
        so and exits with 0, or names each problem on standard error and exits with 1.
"""

import base64
import hashlib
import json
import os
import re
import sys
import zipfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
# The image checker of the build, beside the tool's: in the sources, or beside this
# script in the makers' zip.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "firmware"))
import check_app_image  # noqa: E402

WASM = "otaflash.wasm"
# Where the core's JavaScript names its WebAssembly (Emscripten's loader).
WASM_REFERENCE = f'wasmBinaryFile="{WASM}"'
LOCAL_REFERENCE = re.compile(r'\b(src|href)="(?!data:|https:|#)([^"]*)"')
SCRIPT = re.compile(r'<script\b([^>]*)\bsrc="([^"]*)"([^>]*)></script>')
MODULE_SCRIPT = re.compile(r'<script type="module" src="([^"]*)"[^>]*></script>')
# A static import of one of the page's own modules: import ... from './name.js'.
MODULE_IMPORT = re.compile(r"""\b(import\s*(?:[\w{}\s,*]+?\s*from\s*)?)(['"])\./([\w.-]+\.js)\2""")
WORDS = "words"  # the catalogues of words: words/<language>.json
# Where index.html lists them for web/site/words.js: {language: file, or the catalogue}.
WORDS_LIST = re.compile(r'<script type="application/json" id="words">.*?</script>\n', re.DOTALL)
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


def modules(site, entry):
    """The page's modules that `entry` imports, itself included, in the order found."""
    found = [entry]
    for name in found:
        for match in MODULE_IMPORT.finditer(read(os.path.join(site, name))):
            if match.group(3) not in found:
                found.append(match.group(3))
    return found


def catalogues(site):
    """The catalogues of words in SITE/words/: {language: file name}."""
    folder = os.path.join(site, WORDS)
    names = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
    return {name[:-len(".json")]: name for name in names if name.endswith(".json")}


def json_element(element_id, data, ascii_only=False):
    """A <script type="application/json"> element; with <, > and & escaped, the JSON cannot
    end the element."""
    text = json.dumps(data, ensure_ascii=ascii_only)
    text = text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
    return f'<script type="application/json" id="{element_id}">{text}</script>\n'


def with_words(page, words):
    """`page` with its list of catalogues of words replaced by `words`."""
    if len(WORDS_LIST.findall(page)) != 1:
        raise Refused('index.html has no <script type="application/json" id="words"> of its own line')
    return WORDS_LIST.sub(lambda _: json_element("words", words), page)


def hosted(index, out):
    """The hosted page's index.html: `index` with the catalogues of words beside `out`."""
    site = os.path.dirname(out)
    words = {language: f"{WORDS}/{name}" for language, name in catalogues(site).items()}
    with open(out, "w", encoding="utf-8") as file:
        file.write(with_words(read(index), words))


def before_modules(page, text):
    """`page` with `text` before its first module script, where an import map must be."""
    at = page.index('<script type="module"')
    return page[:at] + text + page[at:]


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

    # The modules, each at a data: address under its own name. A data: address cannot be
    # the base of a relative one, so their imports name each other as the import map does.
    (entry,) = MODULE_SCRIPT.findall(page)
    imports = {}
    for name in modules(site, entry):
        text = MODULE_IMPORT.sub(lambda m: f"{m.group(1)}{m.group(2)}{m.group(3)}{m.group(2)}",
                                 read(os.path.join(site, name)))
        imports[name] = f"data:text/javascript;base64,{base64.b64encode(text.encode()).decode('ascii')}"
    page = MODULE_SCRIPT.sub(lambda m: f'<script type="module">import "{m.group(1)}";</script>', page)
    page = before_modules(page, f'<script type="importmap">{json.dumps({"imports": imports})}</script>\n')
    words = {language: json.loads(read(os.path.join(site, WORDS, name)))
             for language, name in catalogues(site).items()}
    page = with_words(page, words)
    page = STYLE_SHEET.sub(style, page)
    page = SCRIPT.sub(script, page)
    left = LOCAL_REFERENCE.findall(page)
    if left:
        raise Refused(f"index.html refers to files that are not inlined: {left}")
    if firmware:
        # Read by firmware_source.js.
        element = json_element("offered-firmware", firmware_offer(firmware), ascii_only=True)
        at = page.index("<script>")
        page = page[:at] + element + page[at:]
    with open(out, "w", encoding="utf-8") as file:
        file.write(page)


def hashed_name(name, content):
    stem, extension = os.path.splitext(name)
    return f"{stem}.{hashlib.sha256(content).hexdigest()[:8]}{extension}"


def package(site, out, folder, files, tools=()):
    page = read(os.path.join(site, "index.html"))
    wasm = read(os.path.join(site, WASM), "rb")
    assets = {WASM: (hashed_name(WASM, wasm), wasm)}
    for name in sorted({reference for _, reference in LOCAL_REFERENCE.findall(page)}):
        content = (core_script(site, assets[WASM][0]).encode() if name == "otaflash.js"
                   else read(os.path.join(site, name), "rb"))
        assets[name] = (hashed_name(name, content), content)
    page = LOCAL_REFERENCE.sub(lambda m: f'{m.group(1)}="{assets[m.group(2)][0]}"', page)
    # The modules that the entry imports, and the catalogues, under hashed names too.
    (entry,) = MODULE_SCRIPT.findall(page)
    imports = {}
    for name in modules(site, next(name for name, (hashed, _) in assets.items() if hashed == entry))[1:]:
        content = read(os.path.join(site, name), "rb")
        assets[name] = (hashed_name(name, content), content)
        imports[f"./{name}"] = f"./{assets[name][0]}"
    page = before_modules(page, f'<script type="importmap">{json.dumps({"imports": imports})}</script>\n')
    words = {}
    for language, name in catalogues(site).items():
        content = read(os.path.join(site, WORDS, name), "rb")
        words[language] = f"{WORDS}/{hashed_name(name, content)}"
        assets[f"{WORDS}/{name}"] = (words[language], content)
    page = with_words(page, words)

    entries = [("index.html", page.encode())] + sorted(assets.values())
    entries += [(os.path.basename(path), read(path, "rb")) for path in files]
    entries += [(f"tools/{os.path.basename(path)}", read(path, "rb")) for path in tools]
    # Fixed times and modes: the same files make the same zip.
    with zipfile.ZipFile(out, "w") as archive:
        for name, content in entries:
            info = zipfile.ZipInfo(f"{folder}/{name}", date_time=(1980, 1, 1, 0, 0, 0))
            info.external_attr = 0o644 << 16
            archive.writestr(info, content, zipfile.ZIP_DEFLATED, compresslevel=9)


# firmware.json as the page reads it (web/site/firmware_source.js): the same rules, the
# same words. Fields besides these five are ignored, as the page ignores them.
MANIFEST = "firmware.json"
MANIFEST_FIELDS = ["name", "version", "file", "size", "sha256"]
MAX_TEXT_LENGTH = 100
MAX_FIRMWARE_SIZE = 0xFFFFFFFF  # the protocol's length field
MAX_SAFE_INTEGER = 2**53 - 1


# What counts as blank in "name" and "version", written out as the page has it: the
# characters of Unicode's White_Space property and the byte-order mark (neither Python's
# str.strip() nor JavaScript's trim() is that set).
BLANK_CHARACTER = r"[\t-\r \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\ufeff]"
BLANK = re.compile(f"{BLANK_CHARACTER}*")


def js_length(text):
    """A text's length as JavaScript counts it (UTF-16 code units)."""
    return len(text.encode("utf-16-le")) // 2


def is_folder_path(path):
    return (isinstance(path, str) and js_length(path) <= 255 and
            all(re.fullmatch(r"[A-Za-z0-9._+-]+", segment) and segment not in (".", "..")
                for segment in path.split("/")))


def listing_problem(listing):
    """Why the page refuses a listing, or '' when it takes it."""
    if not isinstance(listing, dict):
        return "it is not a JSON object"
    for key in ["name", "version"]:
        text = listing.get(key)
        if (not isinstance(text, str) or BLANK.fullmatch(text) or
                js_length(text) > MAX_TEXT_LENGTH or re.search(r"[\x00-\x1f\x7f]", text)):
            return f'"{key}" must be a text of 1 to {MAX_TEXT_LENGTH} characters'
    if not is_folder_path(listing.get("file")):
        return ('"file" must name a file in the page\'s own folder or below it, such as '
                '"app-2.4.1.bin" or "firmware/app.bin" (letters, digits, . _ + - and /; no '
                'address, no leading /, no ..)')
    size = listing.get("size")
    # JSON has one kind of number: 5.0 is the whole number 5, true is no number.
    whole = (not isinstance(size, bool) and isinstance(size, (int, float)) and
             float(size).is_integer() and abs(size) <= MAX_SAFE_INTEGER)
    if not whole or not 1 <= size <= MAX_FIRMWARE_SIZE:
        return (f'"size" must be the file\'s length in bytes, a whole number from 1 to '
                f"{MAX_FIRMWARE_SIZE}")
    digest = listing.get("sha256")
    if not isinstance(digest, str) or not re.fullmatch(r"[0-9a-fA-F]{64}", digest):
        return '"sha256" must be the file\'s SHA-256 as 64 hexadecimal digits'
    return ""


def same_firmware(listing, app):
    """Whether the list names the image's project and version. A list's name is for
    people ("My Synth" for the project my-synth): case, blanks, - and _ aside."""
    def plain(name):
        return re.sub(f"({BLANK_CHARACTER}|[_-])+", "", name).casefold()
    return listing["version"] == app["version"] and plain(listing["name"]) == plain(app["project"])


def check_manifest(folder):
    """The lines that say what the page in `folder` will offer; Refused with what is
    wrong, in the words of the page's report for support."""
    manifest = os.path.join(folder, MANIFEST)
    try:
        data = read(manifest, "rb")
    except OSError as error:
        raise Refused(f"{manifest} cannot be read: {error.strerror}: the page offers no "
                      "firmware and asks for a file")
    # As a browser decodes it: a byte-order mark is dropped, broken UTF-8 replaced.
    text = data.decode("utf-8", errors="replace").removeprefix("\ufeff")

    def no_constant(name):
        raise ValueError(name)
    try:
        listing = json.loads(text, parse_constant=no_constant)
    except ValueError:
        listing = None
        problem = "it is not valid JSON"
    else:
        problem = listing_problem(listing)
    if problem:
        raise Refused(f"{MANIFEST} cannot be used: {problem}")

    file = listing["file"]
    path = os.path.join(folder, *file.split("/"))
    try:
        image = read(path, "rb")
    except OSError as error:
        raise Refused(f"{MANIFEST} cannot be used: {file} cannot be read "
                      f"({error.strerror}): the page could not download it")
    size = int(listing["size"])
    if len(image) != size:
        raise Refused(f"{MANIFEST} cannot be used: {file} has {len(image):,} bytes, not the "
                      f"{size:,} of the firmware list")
    if hashlib.sha256(image).hexdigest() != listing["sha256"].lower():
        raise Refused(f"{MANIFEST} cannot be used: {file} is not the listed firmware: its "
                      "SHA-256 is not the list's")
    try:
        app = check_app_image.application(image)
    except check_app_image.Problem as problem:
        raise Refused(f"{MANIFEST} cannot be used: {file}: not an ESP32-S3 application "
                      f"image: {problem}: the page sends it only when the person ticks "
                      '"Send this file anyway"')
    if not same_firmware(listing, app):
        raise Refused(f"{MANIFEST} names {listing['name']} {listing['version']}, but {file} is "
                      f"{app['project']} {app['version']} (its application descriptor): the page "
                      "shows the image's name and version; correct the list or the file")
    lines = [f"{MANIFEST}: the page offers {listing['name']} {listing['version']}: {file}, "
             f"{size:,} bytes; its size, SHA-256 and image check pass",
             f"{file}: {app['line']}"]
    unknown = [key for key in listing if key not in MANIFEST_FIELDS]
    if unknown:
        lines.append(f"{MANIFEST}: the page ignores {', '.join(unknown)}")
    if not os.path.isfile(os.path.join(folder, "index.html")):
        lines.append(f"{folder} has no index.html: the page reads the {MANIFEST} beside it")
    return lines


# The catalogues of words (web/site/words/<language>.json), as web/site/words.js reads
# them: one flat object of "key": "text", or "key": {"one": ..., "other": ...} for a text
# that depends on a number. English is the source.
SOURCE_LANGUAGE = "en"
PLACEHOLDER = re.compile(r"\{(\w+)\}")
PLURAL_FORMS = {"zero", "one", "two", "few", "many", "other"}
LANGUAGE_TAG = re.compile(r"[a-z]{2,3}(-[A-Za-z0-9]{2,8})*")


def catalogue_problems(name, catalogue):
    """What is wrong with the form of one catalogue: [problem] (empty when it is sound)."""
    if not isinstance(catalogue, dict):
        return [f"{name}: not a JSON object"]
    problems = []
    for key, text in catalogue.items():
        if isinstance(text, dict):
            unknown = sorted(set(text) - PLURAL_FORMS)
            if unknown or "other" not in text:
                problems.append(f"{name}: {key}: plural forms must be among {', '.join(sorted(PLURAL_FORMS))}"
                                f", with other")
            texts = text.values()
        else:
            texts = [text]
        for form in texts:
            if not isinstance(form, str):
                problems.append(f"{name}: {key}: not a text")
            elif not form.strip():
                problems.append(f"{name}: {key}: empty text")
    return problems


def placeholders(text):
    """The placeholders of a text or of all plural forms of one."""
    forms = text.values() if isinstance(text, dict) else [text]
    return {name for form in forms if isinstance(form, str) for name in PLACEHOLDER.findall(form)}


def check_words(folder):
    """The lines that say the catalogues in `folder` (or its words/) are sound; Refused with
    every problem found, one a line."""
    if os.path.isdir(os.path.join(folder, WORDS)):
        folder = os.path.join(folder, WORDS)
    names = sorted(name for name in os.listdir(folder) if name.endswith(".json"))
    source_name = f"{SOURCE_LANGUAGE}.json"
    if source_name not in names:
        raise Refused(f"{folder} has no {source_name}, the catalogue every language is checked against")
    problems = []
    loaded = {}
    for name in names:
        if not LANGUAGE_TAG.fullmatch(name[:-len(".json")]):
            problems.append(f"{name}: not named by a language tag such as de.json or pt-BR.json")
        try:
            loaded[name] = json.loads(read(os.path.join(folder, name), "rb").decode("utf-8"))
        except (ValueError, UnicodeDecodeError) as error:
            problems.append(f"{name}: not valid JSON in UTF-8 ({error})")
            continue
        problems += catalogue_problems(name, loaded[name])
    source = loaded.get(source_name)
    if isinstance(source, dict):
        for name, catalogue in loaded.items():
            if name == source_name or not isinstance(catalogue, dict):
                continue
            for key in source:
                if key not in catalogue:
                    problems.append(f"{name}: missing {key}")
                elif placeholders(catalogue[key]) != placeholders(source[key]):
                    expected = ", ".join(f"{{{p}}}" for p in sorted(placeholders(source[key]))) or "none"
                    found = ", ".join(f"{{{p}}}" for p in sorted(placeholders(catalogue[key]))) or "none"
                    problems.append(f"{name}: {key}: placeholders {found}, not {expected} as in {source_name}")
                elif isinstance(source[key], dict) != isinstance(catalogue[key], dict):
                    problems.append(f"{name}: {key}: {'plural forms' if isinstance(source[key], dict) else 'one text'}"
                                    f" as in {source_name}")
            for key in catalogue:
                if key not in source:
                    problems.append(f"{name}: {key} is not in {source_name}")
    if problems:
        raise Refused("\n".join(problems))
    return [f"{len(names)} catalogues ({', '.join(n[:-len('.json')] for n in names)}): the same "
            f"keys and placeholders as {source_name}, no empty text"]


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
        files = arguments[4:]
        tools = []
        if "--tools" in files:
            at = files.index("--tools")
            files, tools = files[:at], files[at + 1:]
        package(arguments[1], arguments[2], arguments[3], files, tools)
    elif command == "check-manifest" and len(arguments) == 2:
        for line in check_manifest(arguments[1]):
            print(line)
    elif command == "hosted" and len(arguments) == 3:
        hosted(arguments[1], arguments[2])
    elif command == "check-words" and len(arguments) == 2:
        for line in check_words(arguments[1]):
            print(line)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    try:
        main(sys.argv[1:])
    except Refused as refused:
        sys.exit(f"{refused}")
