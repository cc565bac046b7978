#!/usr/bin/env bash
# Builds the packages into build/packages/ and checks them:
#   otaflash_<version>_amd64.deb          from build/ (the ci preset), with CPack;
#                                         lintian must report no error
#   otaflash-<version>-windows-x64.zip    from build-win/ (the mingw preset), with CPack
#   otaflash-<version>-web.zip            the page for makers to publish, from build-web/
#                                         (scripts/web.sh, web/publish.py)
# The version is the one of project() in CMakeLists.txt. Builds what is not built yet
# and installs what packaging needs when it is missing. scripts/test.sh runs it last.
#   scripts/package.sh [--try-install]
# --try-install also installs the .deb with apt on this machine, checks the manual page,
# the udev rule and a run of the tool, and removes the package again (needs root).
set -euo pipefail
cd "$(dirname "$0")/.."

try_install=false
[[ ${1:-} == --try-install ]] && try_install=true

# dpkg-shlibdeps (dpkg-dev) derives the .deb's dependencies from the binary.
scripts/install-deps.sh dpkg-dev lintian unzip man-db groff-base gzip

fail() {
    echo "package.sh: $*" >&2
    exit 1
}

out=build/packages
rm -rf "$out"
mkdir -p "$out"

echo "== Debian package =="
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$(nproc)" --target otaflash otaflash_package_files
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/CMakeCache.txt)
[[ -n $version ]] || fail "no project version in build/CMakeCache.txt"

# The manual page, as man shows it: no warning from groff.
man_warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l build/packaging/otaflash.1.gz 2>&1 >/dev/null)
[[ -z $man_warnings ]] || fail "the manual page has warnings:"$'\n'"$man_warnings"

# The udev rule, read by udev's own parser (Debian 12's udevadm has no "verify"): in a
# mount namespace of its own, the rule alone stands in the system's rules folder while
# "udevadm test" runs the rules against a device. Needs root for the namespace; this
# machine needs no udev: its udevadm is taken from Debian's package, unpacked aside.
check_udev_rule() {
    local rule=packaging/linux/60-otaflash.rules work udevadm report
    if [[ $(id -u) -ne 0 ]]; then
        echo "(not root: the udev rule is not checked)"
        return
    fi
    work=$(mktemp -d)
    udevadm=$(command -v udevadm || true)
    if [[ -z $udevadm ]]; then
        (cd "$work" && apt-get download -qq udev 2>&1 | grep -v unsandboxed || true)
        dpkg -x "$work"/udev_*.deb "$work/udev"
        udevadm="$work/udev/bin/udevadm"
    fi
    mkdir "$work/rules"
    cp "$rule" "$work/rules/"
    report=$(unshare -m sh -c 'mount --bind "$1" /usr/lib/udev/rules.d && "$2" test /sys/class/tty/tty' \
        sh "$work/rules" "$udevadm" 2>&1 || true)
    rm -rf "$work"
    [[ $report == *"Reading rules file: /usr/lib/udev/rules.d/60-otaflash.rules"* ]] ||
        fail "udevadm did not read the rule:"$'\n'"$report"
    if grep -F "60-otaflash.rules:" <<<"$report"; then
        fail "udevadm finds fault with $rule"
    fi
    echo "udevadm reads $rule without complaint"
}
check_udev_rule

cpack --config build/CPackConfig.cmake -B "$out" >/dev/null
rm -rf "$out/_CPack_Packages"
deb="$out/otaflash_${version}_amd64.deb"
[[ -f $deb ]] || fail "CPack made no $deb"

documents=$(cd docs && ls *.md *.png | sed 's|^|./usr/share/doc/otaflash/docs/|')
expected_deb=$(sort <<EOF
./usr/bin/otaflash
./usr/lib/udev/rules.d/60-otaflash.rules
./usr/share/doc/otaflash/README.md
./usr/share/doc/otaflash/changelog.gz
./usr/share/doc/otaflash/copyright
./usr/share/man/man1/otaflash.1.gz
$documents
EOF
)
deb_files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
[[ $deb_files == "$expected_deb" ]] || fail "$deb holds:"$'\n'"$deb_files"
# The README's links lead into docs/, which the package carries beside it.
unpacked=$(mktemp -d)
dpkg-deb -x "$deb" "$unpacked"
python3 tests/docs/check_links.py "$unpacked"/usr/share/doc/otaflash/README.md \
    "$unpacked"/usr/share/doc/otaflash/docs/*.md || fail "$deb: a document's link leads nowhere"
rm -rf "$unpacked"

echo "lintian $deb:"
lintian --fail-on error "$deb" || fail "lintian reports errors"
echo "$deb"

echo "== Windows zip =="
scripts/build-windows.sh --build-only
cpack --config build-win/CPackConfig.cmake -B "$out" >/dev/null
rm -rf "$out/_CPack_Packages"
zip="$out/otaflash-${version}-windows-x64.zip"
[[ -f $zip ]] || fail "CPack made no $zip"
zip_files=$(unzip -Z1 "$zip" | sort)
[[ $zip_files == $'README.txt\notaflash.exe' ]] || fail "$zip holds:"$'\n'"$zip_files"
# Notepad wants CRLF line ends: every line must have one.
readme=$(unzip -p "$zip" README.txt)
lines=$(printf '%s' "$readme" | grep -c '')
crlf_lines=$(printf '%s' "$readme" | grep -c $'\r$' || true)
[[ $lines -gt 0 && $lines -eq $crlf_lines ]] ||
    fail "README.txt: $crlf_lines of $lines lines end in CRLF"
echo "$zip"

echo "== Web zip =="
scripts/web.sh >/dev/null
web_zip="$out/otaflash-${version}-web.zip"
cp "build-web/${web_zip##*/}" "$web_zip" || fail "the web build made no ${web_zip##*/} (its version differs?)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unzip -q "$web_zip" -d "$work"
web="$work/otaflash-${version}-web"
[[ $(ls -A "$work") == "otaflash-${version}-web" ]] || fail "$web_zip does not hold one folder otaflash-${version}-web/"
web_files=$(cd "$web" && ls | sort)
assets=$(grep -vxE 'index\.html|otaflash\.html|README\.txt|tools|words' <<<"$web_files" || true)
[[ $(ls "$web/tools" | tr '\n' ' ') == "check_app_image.py publish.py " ]] ||
    fail "$web_zip: tools/ holds: $(ls "$web/tools")"
# The page's modules, each under its own name, beside the core and the style.
modules=$(cd web/site && ls ./*.js | sed -E 's|^\./||; s/\.js$/.*.js/')
[[ $(sed -E 's/\.[0-9a-f]{8}\./.*./' <<<"$assets" | sort | tr '\n' ' ') == \
    "$( (echo "$modules"; echo "otaflash.*.js otaflash.*.wasm style.*.css" | tr ' ' '\n') | sort | tr '\n' ' ')" ]] ||
    fail "$web_zip holds:"$'\n'"$web_files"
# One catalogue of words a language, as the sources have them.
catalogues=$(cd "$web/words" && ls | sort)
[[ $(sed -E 's/\.[0-9a-f]{8}\.json$/.json/' <<<"$catalogues" | tr '\n' ' ') == \
    "$(cd web/site/words && ls | sort | tr '\n' ' ')" ]] ||
    fail "$web_zip: words/ holds:"$'\n'"$catalogues"
# Every asset is named by its content, and the page names what is there.
for asset in $assets $(sed 's|^|words/|' <<<"$catalogues"); do
    hash=$(sha256sum "$web/$asset" | cut -c1-8)
    [[ $asset == *".$hash."* ]] || fail "$asset is not named by its content ($hash)"
done
local_references() {
    grep -oE '\b(src|href)="[^"]*"' "$1" | sed -E 's/^[a-z]+="(.*)"$/\1/' | grep -vE '^(data:|https:|#)' || true
}
# What index.html loads: its scripts and style, the modules of its import map, and the
# catalogues it lists.
index_references() {
    local_references "$1"
    grep -oE ': "\./[^"]+\.js"' "$1" | sed -E 's|^: "\./(.*)"$|\1|'
    grep -oE '"words/[^"]+\.json"' "$1" | tr -d '"'
}
for reference in $(index_references "$web/index.html"); do
    [[ -f $web/$reference ]] || fail "index.html loads $reference, which is not in $web_zip"
done
wasm=$(grep -x 'otaflash\..*\.wasm' <<<"$assets")
grep -q "\"$wasm\"" "$web"/otaflash.*.js || fail "the core's script does not load $wasm"
[[ -z $(local_references "$web/otaflash.html") ]] || fail "otaflash.html loads other files"
lines=$(grep -c '' "$web/README.txt")
crlf_lines=$(grep -c $'\r$' "$web/README.txt" || true)
[[ $lines -gt 0 && $lines -eq $crlf_lines ]] || fail "README.txt: $crlf_lines of $lines lines end in CRLF"
# The hosted page's download, each file compressed as a web server sends it.
# A page in any one language downloads English and that language's catalogue: count the
# largest.
hosted=0
for file in index.html $assets "words/$(grep -x 'en\..*\.json' <<<"$catalogues")"; do
    hosted=$((hosted + $(gzip -9c "$web/$file" | wc -c)))
done
largest_catalogue=0
for file in "$web"/words/*.json; do
    [[ $file == */en.*.json ]] && continue
    size=$(gzip -9c "$file" | wc -c)
    if ((size > largest_catalogue)); then largest_catalogue=$size; fi
done
hosted=$((hosted + largest_catalogue))
single=$(stat -c %s "$web/otaflash.html")
single_gzip=$(gzip -9c "$web/otaflash.html" | wc -c)
echo "the hosted page: $hosted bytes with gzip -9 (at most 300000); otaflash.html: $single bytes, $single_gzip with gzip -9"
[[ $hosted -le 300000 ]] || fail "the hosted page is $hosted bytes compressed, more than 300000"
echo "$web_zip"

if $try_install; then
    echo "== Installing $deb on this machine =="
    [[ $(id -u) -eq 0 ]] || fail "--try-install needs root"
    dpkg-query -W -f='${Status}' otaflash 2>/dev/null | grep -q "install ok installed" &&
        fail "otaflash is installed already; remove it first"
    apt-get -o DPkg::Lock::Timeout=600 install -y -q "./$deb"
    man -w otaflash
    page=$(man otaflash 2>&1) || fail "man otaflash: $page"
    [[ $page == *"update the firmware of an ESP32"* ]] || fail "man otaflash shows:"$'\n'"$page"
    [[ -f /usr/lib/udev/rules.d/60-otaflash.rules ]] || fail "the udev rule is not installed"
    # -h prints the banner and the usage listing, and exits 0.
    [[ $(/usr/bin/otaflash -h 2>/dev/null) == "Ver ${version%.*}" ]] || fail "otaflash -h"
    apt-get -o DPkg::Lock::Timeout=600 remove -y -q otaflash
    left=$(ls /usr/bin/otaflash /usr/lib/udev/rules.d/60-otaflash.rules \
        /usr/share/man/man1/otaflash.1.gz /usr/share/doc/otaflash 2>/dev/null || true)
    [[ -z $left ]] || fail "left behind after apt remove: $left"
    echo "installed and removed cleanly"
fi
