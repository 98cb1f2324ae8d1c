#!/usr/bin/env bash
# `cmake --install` of the shipped program, into a prefix whose name needs
# quoting in a desktop entry: the program with the shipped origin, a
# desktop entry that validates and takes tessaron: links (and is listed
# for uninstalling), the handler cache that names it, the icon at each
# size of the theme, the manual page, copyright and change log; and the
# program's component alone (what the package holds) installs all of it.
# Usage: layout_test.sh <cmake> <build dir> <scratch dir>
set -euo pipefail
cmake_command=$1
build_dir=$2
mkdir -p "$3"
work=$(mktemp -d "$3/layout.XXXXXX")
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix="$work/my \$apps"
"$cmake_command" --install "$build_dir" --prefix "$prefix" >"$work/install.log" 2>&1 \
  || fail "the install step failed: $(tail -5 "$work/install.log")"

program="$prefix/bin/tessaron"
[ -x "$program" ] || fail "no program at $program"
[ ! -e "$prefix/bin/tessaron-local" ] || fail "a plain install also installed the stand-in build"
version=$("$program" --version) || fail "the installed program does not run"
[[ "$version" =~ ^Tessaron\ 3\.0\.0\ \(https:// ]] || fail "the installed program is not the shipped one: $version"

entry="$prefix/share/applications/tessaron.desktop"
[ -f "$entry" ] || fail "no desktop entry at $entry"
desktop-file-validate "$entry" || fail "the desktop entry does not validate: $(cat "$entry")"
# The entry read and Exec split as GLib-based desktops do, and the keys
# that route links and windows to it.
/usr/bin/python3 - "$entry" "$program" <<'PY' || fail "the desktop entry's keys: $(cat "$entry")"
import sys
from gi.repository import GLib
entry, program = sys.argv[1], sys.argv[2]
keys = GLib.KeyFile()
keys.load_from_file(entry, GLib.KeyFileFlags.NONE)
def get(key):
    try:
        return keys.get_string("Desktop Entry", key)
    except GLib.Error:
        return None
want = {"Type": "Application", "Name": "Tessaron", "Icon": "tessaron", "Terminal": "false",
        "StartupWMClass": "Tessaron", "MimeType": "x-scheme-handler/tessaron;"}
problems = [f"{k}={get(k)!r}, not {v!r}" for k, v in want.items() if get(k) != v]
_, exec_args = GLib.shell_parse_argv(get("Exec"))
if exec_args != [program, "%u"]:
    problems.append(f"Exec splits into {exec_args!r}")
if "Network" not in (get("Categories") or "").split(";"):
    problems.append("no Network category")
sys.exit("; ".join(problems) or None)
PY
# The list that uninstalling works from names the entry too.
grep -qxF "$entry" "$build_dir/install_manifest.txt" || fail "install_manifest.txt does not list $entry"
grep -qx 'x-scheme-handler/tessaron=tessaron.desktop;' "$prefix/share/applications/mimeinfo.cache" \
  || fail "the handler cache does not name the entry: $(cat "$prefix/share/applications/mimeinfo.cache" 2>&1)"

# Each size of the theme: a PNG of exactly that size, with alpha, drawn
# from the artwork (its middle is opaque, its corner clear).
for size in 16 24 32 48 64 128 256; do
  icon="$prefix/share/icons/hicolor/${size}x${size}/apps/tessaron.png"
  [ -f "$icon" ] || fail "no ${size}x${size} icon"
  read -r geometry corner middle < <(convert "$icon" -format "%wx%h %[fx:p[0,0].a] %[fx:p[w/2,h/2].a]\n" info:)
  [ "$geometry" = "${size}x${size}" ] || fail "the ${size}x${size} icon is $geometry"
  [ "$corner" = 0 ] && [ "$middle" = 1 ] || fail "the ${size}x${size} icon is not the artwork (corner $corner, middle $middle)"
done

# The copyright and change log of Debian's documentation folder, and the
# manual page.
doc="$prefix/share/doc/tessaron"
grep -q '^Copyright: ' "$doc/copyright" 2>/dev/null || fail "no copyright file in $doc"
zcat "$doc/changelog.gz" 2>/dev/null | head -1 | grep -q '^tessaron (3\.0\.0) ' \
  || fail "no change log of this version in $doc: $(zcat "$doc/changelog.gz" 2>&1 | head -1)"

zcat "$prefix/share/man/man1/tessaron.1.gz" 2>/dev/null | grep -q '^\.TH TESSARON 1 ' || fail "no manual page of tessaron"

# The package installs the component alone: it holds every file of the plain install.
component_prefix="$work/component"
"$cmake_command" --install "$build_dir" --component program --prefix "$component_prefix" >"$work/component.log" 2>&1 \
  || fail "the install of the program component failed: $(tail -5 "$work/component.log")"
plain_files=$(cd "$prefix" && find . -type f ! -name mimeinfo.cache | sort)
component_files=$(cd "$component_prefix" && find . -type f ! -name mimeinfo.cache | sort)
[ "$plain_files" = "$component_files" ] \
  || fail "the program component differs from the plain install: $(diff <(echo "$plain_files") <(echo "$component_files"))"

echo "PASS: program, desktop entry, handler cache, icons and documents under '$prefix'"
