#!/usr/bin/env bash
# Regenerates the small zip fixtures of the updater tests: archives written by
# Python's zipfile (including hostile entry names) and by Info-ZIP zip.
set -euo pipefail
usage() {
  echo "usage: tests/updater/data/make_fixtures.sh"
  echo "Regenerates the zip fixtures of the updater tests in tests/updater/data (they are committed;"
  echo "run it only to change them). Needs python3 and zip."
}
case "${1-}" in
  -h|--help) usage; exit 0 ;;
  -*) echo "make_fixtures.sh: unknown option: $1" >&2; usage >&2; exit 2 ;;
  ?*) echo "make_fixtures.sh: unexpected argument: $1" >&2; usage >&2; exit 2 ;;
esac
cd "$(dirname "$0")"
rm -f pyzip_layout.zip pyzip_empty.zip pyzip_badcrc.zip infozip_tree.zip pyzip_hostile_*.zip

python3 - <<'PY'
import zipfile

def add(z, name, data=b"", mode=None):
    info = zipfile.ZipInfo(name, date_time=(2026, 1, 2, 3, 4, 6))
    info.compress_type = zipfile.ZIP_DEFLATED
    if mode is not None:
        info.external_attr = mode << 16
    z.writestr(info, data)

with zipfile.ZipFile("pyzip_layout.zip", "w") as z:
    add(z, "Contents/MacOS/brevindal", b"#!/bin/sh\necho new\n")
    add(z, "Contents/Resources/version", b"2.0.0.0")
    add(z, "Contents/Resources/empty/")                 # parent exists by now: created
    add(z, "Contents/Resources/lonely/missing/")         # parent never listed: not created
    add(z, "Contents/Plugins/x/")                         # not created, but...
    add(z, "Contents/Plugins/x/p.txt", b"plugin")        # ...its file is written
    add(z, "Contents\\MacOS\\winexe", b"exe")
    add(z, "a..b/ok..txt", b"dots inside names are fine")
    add(z, "Contents/Resources/\u8bfe\u7a0b.txt", "课程".encode("utf-8"))
    add(z, "Contents/Resources/last.txt", b"last")

# One hostile name each, after a good entry: the whole archive is refused.
hostile = {
    "climb": "../evil.txt",
    "inner_climb": "Contents/../../evil2.txt",
    "backslash_climb": "..\\..\\evil3.txt",
    "inner_backslash_climb": "Contents\\..\\..\\evil4.txt",
    "absolute": "/tmp/evil5.txt",
    "drive": "C:\\evil6.txt",
    "long_name": "Contents/Resources/evil" + "n" * 300,
}
for label, name in hostile.items():
    with zipfile.ZipFile("pyzip_hostile_%s.zip" % label, "w") as z:
        add(z, "Contents/Resources/version", b"2.0.0.0")
        add(z, name, b"escape")

with zipfile.ZipFile("pyzip_empty.zip", "w") as z:
    pass

payload = b"0123456789" * 50
with zipfile.ZipFile("pyzip_badcrc.zip", "w") as z:
    info = zipfile.ZipInfo("Contents/Resources/data.bin", date_time=(2026, 1, 2, 3, 4, 6))
    info.compress_type = zipfile.ZIP_STORED
    z.writestr(info, payload)
raw = bytearray(open("pyzip_badcrc.zip", "rb").read())
at = raw.find(payload)
raw[at + 100] ^= 0xFF  # stored data no longer matches its CRC
open("pyzip_badcrc.zip", "wb").write(bytes(raw))
PY

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/Contents/MacOS" "$tmp/Contents/Resources/Locales"
printf '#!/bin/sh\necho infozip\n' > "$tmp/Contents/MacOS/brevindal_updater"
chmod 0755 "$tmp/Contents/MacOS/brevindal_updater"
printf '1.5.0.0' > "$tmp/Contents/Resources/version"
printf 'IDS_APP_NAME=x\n' > "$tmp/Contents/Resources/Locales/zh-CN.txt"
(cd "$tmp" && TZ=UTC touch -d '2026-01-02 03:04:06' $(find . -mindepth 1) && zip -q -r -X "$OLDPWD/infozip_tree.zip" Contents)
