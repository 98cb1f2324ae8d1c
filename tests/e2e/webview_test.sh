#!/usr/bin/env bash
# The web view's doors, used as a person would: blank windows and blocked
# links leave the app in place, a link reaches the real xdg-open and a
# handler of its own with descriptors 0-2 only, downloads need a press and
# never share a file, a blank title shows "Tessaron", a frame's own
# notification goes to the notification server, a load that fails once the
# service is gone brings the offline page, and Quit leaves no helper
# process behind.
# Usage: webview_test.sh <tessaron-local> <source dir> <artefact dir>
set -euo pipefail
source "$2/tests/e2e/lib.sh"
e2e_begin webview "$0" "$@"

start_display
start_desktop_peer
start_standin

# The user's browser, as xdg-open finds it: a desktop entry that is the
# default for web links. It records its arguments and open descriptors,
# then stays running as browsers do.
mkdir -p "$work/bin" "$work/home/.local/share/applications" "$work/home/.config" "$work/config" "$work/cache" \
  "$work/downloads"
cat >"$work/bin/browser" <<EOF
#!/usr/bin/python3
import json, os, sys, time
fds = []
for fd in sorted(int(n) for n in os.listdir("/proc/self/fd")):
    try:
        target = os.readlink("/proc/self/fd/%d" % fd)
    except OSError:
        continue  # the listing's own descriptor, closed by now
    fds.append([fd, target])
with open("$work/browser.jsonl", "a") as f:
    f.write(json.dumps({"pid": os.getpid(), "args": sys.argv[1:], "fds": fds}) + "\n")
time.sleep(600)
EOF
chmod +x "$work/bin/browser"
cat >"$work/home/.local/share/applications/e2e-browser.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=E2E Browser
Exec=$work/bin/browser %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
EOF
printf '[Default Applications]\nx-scheme-handler/http=e2e-browser.desktop\nx-scheme-handler/https=e2e-browser.desktop\n' \
  >"$work/home/.config/mimeapps.list"

HOME="$work/home" XDG_CONFIG_HOME= XDG_CACHE_HOME= XDG_DATA_HOME= XDG_DOWNLOAD_DIR="$work/downloads" \
  TESSARON_CONFIG_DIR="$work/config" TESSARON_CACHE_DIR="$work/cache" TESSARON_INSTANCE_PORT=$(free_port) \
  "$program" >"$work/program.log" 2>&1 &
pid=$!
pids+=($pid)
wait_until 60 reports_at_least 1 loaded || fail "the app page never reported"
win=$(xdotool search --onlyvisible --name '^Tessaron$' | head -1)
[ -n "$win" ] || fail "no window titled Tessaron"

# Runs a script in the app page and waits for its report.
runs=0
run_in_page() {
  runs=$((runs + 1))
  standin_command "$(python3 -c 'import json, sys; print(json.dumps({"do": "run", "tag": sys.argv[1], "code": sys.argv[2]}))' "run-$runs" "$1")" >/dev/null
  wait_until 20 ran "run-$runs" || fail "the page never ran: $1"
}
ran() { reports_of ran | grep -q "\"tag\": \"$1\""; }

# Blank windows and blocked links leave the app where it is. A listener
# added after them asks the program for the streamer tools again; the
# program takes the page's messages and the engine's window requests in
# the order they came, so its answer proves it has dealt with all three.
tools_before=$(count_reports streamerTools)
run_in_page 'window.open(); window.open("javascript:void 0"); window.open("about:blank#x"); TessaronDesktop.onStreamerTools(() => {}); "opened"'
wait_until 20 reports_at_least $((tools_before + 1)) streamerTools || fail "the program never answered after the windows"
run_in_page '"still here"'
[ "$(count_reports loaded)" -eq 1 ] || fail "the app page was loaded again"
windows_at_least 1 '^Tessaron$' || fail "the window lost its title: $(xdotool getwindowname "$win")"
import -window root "$artefacts/webview-after-window-open.png" || fail "no screenshot"

# Links go to the user's browser through xdg-open, as the link rule wrote
# them; a text with a line break opens nothing.
standin_command '{"do":"post","message":{"type":"open","url":"https://example.com/line\nbreak"}}' >/dev/null
standin_command '{"do":"post","message":{"type":"open","url":" HTTPS://Example.COM/first"}}' >/dev/null
wait_until 20 test -s "$work/browser.jsonl" || fail "the link never reached the browser: $(tail -5 "$work/cache/tessaron.log")"
run_in_page 'location.href = "https://example.com/second?sig=a%2Bb%3D&q=%22x%22"; "went"'
browser_calls() { [ "$(wc -l <"$work/browser.jsonl")" -ge "$1" ]; }
wait_until 20 browser_calls 2 || fail "the page's link never reached the browser"
python3 - "$work/browser.jsonl" <<'EOF' || fail "the browser got: $(cat "$work/browser.jsonl")"
import json, sys
calls = [json.loads(l) for l in open(sys.argv[1])]
args = [c["args"] for c in calls]
want = [["https://example.com/first"], ["https://example.com/second?sig=a%2Bb%3D&q=%22x%22"]]
if args != want:
    sys.exit("arguments %r, wanted %r" % (args, want))
for c in calls:
    extra = [fd for fd in c["fds"] if fd[0] > 2]
    if extra:
        sys.exit("the browser inherited descriptors: %r" % extra)
EOF
[ "$(count_reports loaded)" -eq 1 ] || fail "a link replaced the app page"

# Downloads that no press preceded are refused; each press lets one in,
# and three started together keep three files.
run_in_page 'for (let i = 0; i < 5; i++) { const a = document.createElement("a"); a.href = "/standin/download/auto.txt"; a.download = ""; document.body.append(a); a.click(); } "clicked"'
refused() { [ "$(grep -c "download: auto.txt refused" "$work/cache/tessaron.log")" -ge 1 ]; }
wait_until 20 refused || fail "an automatic download was not refused: $(ls "$work/downloads")"
run_in_page 'const a = document.createElement("a"); a.id = "dl"; a.href = "/standin/download/report.txt?delay=1"; a.download = ""; a.style.cssText = "position:fixed;inset:0;z-index:2147483647;background:#0f0"; document.body.append(a); "ready"'
read -r wx wy ww wh < <(window_geometry "$win")
wait_painted  # the link is drawn before it is pressed
xdotool mousemove $((wx + ww / 2)) $((wy + wh / 2)) click --repeat 3 --delay 150 1
files_done() {
  [ "$(find "$work/downloads" -name 'report*.txt' -size +0 | wc -l)" -ge 3 ] && ! ls "$work/downloads" | grep -q '\.download$'
}
wait_until 30 files_done || fail "three downloads did not keep three files: $(ls -la "$work/downloads")"
for f in "report.txt" "report (1).txt" "report (2).txt"; do
  [ "$(cat "$work/downloads/$f")" = "download of report.txt" ] || fail "$f holds: $(cat "$work/downloads/$f")"
done
[ ! -e "$work/downloads/auto.txt" ] || fail "an automatic download was saved"
[ "$(ls "$work/downloads" | wc -l)" -eq 3 ] || fail "the downloads folder holds: $(ls "$work/downloads")"
run_in_page 'document.getElementById("dl").remove(); "removed"'

# A link clicked in the app reaches the browser with its escapes as written.
run_in_page 'const a = document.createElement("a"); a.id = "signed"; a.href = "https://example.com/signed?sig=%7e%41&x=%2b"; a.textContent = "signed"; a.style.cssText = "position:fixed;inset:0;z-index:2147483647;background:#00f"; document.body.append(a); "ready"'
read -r wx wy ww wh < <(window_geometry "$win")
wait_painted  # the link is drawn before it is pressed
xdotool mousemove $((wx + ww / 2)) $((wy + wh / 2)) click 1
wait_until 20 browser_calls 3 || fail "the clicked link never reached the browser"
signed=$(python3 -c 'import json, sys; print(json.loads(open(sys.argv[1]).readlines()[2])["args"])' "$work/browser.jsonl")
[ "$signed" = "['https://example.com/signed?sig=%7e%41&x=%2b']" ] || fail "the clicked link reached the browser as $signed"
run_in_page 'document.getElementById("signed").remove(); "removed"'

# A frame of another site that calls window.open on its own, with no press:
# the browser opens nothing and the app stays on its page, although one of
# the windows names a page of the app. Each refusal is logged.
new_window_refusals() { grep -c "new window: .* refused: no press or key started it" "$work/cache/tessaron.log" || true; }
refusals_before=$(new_window_refusals)
hostile="<script>for (let i = 0; i < 5; i++) window.open('https://example.com/frame-popup'); window.open('$standin_url/invite/hostile');</script>"
run_in_page "const f = document.createElement('iframe'); f.id = 'hostile'; f.src = 'data:text/html,' + encodeURIComponent(\"$hostile\"); document.body.append(f); location.pathname"
last_result() { reports_of ran | tail -1 | python3 -c 'import json, sys; print(json.load(sys.stdin)["result"])'; }
path_before=$(last_result)
refusals_at_least() { [ "$(new_window_refusals)" -ge "$1" ]; }
wait_until 20 refusals_at_least $((refusals_before + 6)) ||
  fail "the frame's windows were not refused: $(grep 'new window' "$work/cache/tessaron.log")"
run_in_page 'document.getElementById("hostile").remove(); location.pathname'
[ "$(wc -l <"$work/browser.jsonl")" -eq 3 ] || fail "a frame's window.open reached the browser: $(tail -n +4 "$work/browser.jsonl")"
[ "$(count_reports loaded)" -eq 1 ] || fail "a frame's window.open moved the app"
[ "$(last_result)" = "$path_before" ] || fail "the app left $path_before for $(last_result)"

# A press in the app opens its window.
run_in_page 'const b = document.createElement("div"); b.id = "popup"; b.onclick = () => window.open("https://example.com/popup?s=%7e"); b.style.cssText = "position:fixed;inset:0;z-index:2147483647;background:#0ff"; document.body.append(b); "ready"'
wait_painted  # the button is drawn before it is pressed
xdotool mousemove $((wx + ww / 2)) $((wy + wh / 2)) click 1
wait_until 20 browser_calls 4 || fail "the page's window never reached the browser"
popup=$(python3 -c 'import json, sys; print(json.loads(open(sys.argv[1]).readlines()[3])["args"])' "$work/browser.jsonl")
[ "$popup" = "['https://example.com/popup?s=%7e']" ] || fail "the page's window reached the browser as $popup"
run_in_page 'document.getElementById("popup").remove(); "removed"'

# So does a press in a frame, which the engine itself tells apart.
pressed="<body style='margin:0;background:#f0f'><script>document.body.onclick = () => window.open('https://example.com/frame-press');</script>"
run_in_page "const f = document.createElement('iframe'); f.id = 'pressed'; f.src = 'data:text/html,' + encodeURIComponent(\"$pressed\"); f.style.cssText = 'position:fixed;inset:0;width:100%;height:100%;border:0;z-index:2147483647'; document.body.append(f); 'framed'"
# A frame's document draws apart from the page: press once it shows.
frame_shown() { import -window "$win" "$work/frame.png" 2>/dev/null && [ -n "$(colour_box "$work/frame.png" '#ff00ff')" ]; }
wait_until 30 frame_shown || fail "the pressed frame never showed"
xdotool mousemove $((wx + ww / 2)) $((wy + wh / 2)) click 1
wait_until 20 browser_calls 5 || fail "a press in a frame did not open its window"
last_args=$(python3 -c 'import json, sys; print(json.loads(open(sys.argv[1]).readlines()[4])["args"])' "$work/browser.jsonl")
[ "$last_args" = "['https://example.com/frame-press']" ] || fail "the frame's window reached the browser as $last_args"
run_in_page 'document.getElementById("pressed").remove(); "removed"'
for p in $(python3 -c 'import json, sys; [print(json.loads(l)["pid"]) for l in open(sys.argv[1])]' "$work/browser.jsonl"); do
  pids+=("$p")
done

# A frame of another origin can't blank the app with a click either.
run_in_page 'const f = document.createElement("iframe"); f.id = "other"; f.src = "data:text/html,<a href=about:blank target=_top style=position:fixed;inset:0;display:block;background:%23f0f>blank</a>"; f.style.cssText = "position:fixed;inset:0;width:100%;height:100%;border:0;z-index:2147483647"; document.body.append(f); "framed"'
# The frame's document draws apart from the page: press once it shows.
wait_until 30 frame_shown || fail "the frame never showed"
xdotool mousemove $((wx + ww / 2)) $((wy + wh / 2)) click 1
# The engine shows that blank document without asking; the app comes back
# at the page it was on.
wait_until 30 reports_at_least 2 loaded || fail "the app did not come back after a frame blanked it"
run_in_page '"back"'

# A blank title shows the product's name, not the address.
run_in_page 'document.title = "E2E title"; "titled"'
wait_until 10 windows_at_least 1 '^E2E title$' || fail "the page's title did not reach the window"
run_in_page 'document.title = ""; "blank"'
wait_until 10 windows_at_least 1 '^Tessaron$' || fail "a blank title shows: $(xdotool getwindowname "$win")"

# A frame's own notification goes to the notification server, and no
# second tray icon appears for it.
run_in_page 'const f = document.createElement("iframe"); document.body.append(f); f.contentWindow.Notification.requestPermission().then(() => new f.contentWindow.Notification("Frame note", { body: "from a frame" })); "asked"'
wait_until 20 peer_recorded '"summary":"Frame note"' || fail "the frame's notification never reached the server"
[ "$(grep -c '"event":"tray-registered"' "$work/peer.jsonl")" -eq 1 ] ||
  fail "a second tray icon appeared: $(grep tray-registered "$work/peer.jsonl")"

# A page of the app that the engine itself fails while the service is up
# (a redirect to javascript:, an empty answer) brings the offline page's
# layout with its window buttons in place of the engine's error page, and
# its retry goes back to the app page shown before.
run_in_page 'location.pathname'
app_path=$(last_result)
for broken in javascript empty; do
  loads_before=$(count_reports loaded)
  run_in_page "setTimeout(() => { location.href = '/channels/standin-broken/$broken'; }, 500); 'armed'"
  failed_page_shown() {
    import -window "$win" "$work/failed.png" 2>/dev/null || return 1
    read -r bx by bw bh < <(colour_box "$work/failed.png" '#5865f2') || return 1
    [ "$bw" -lt 300 ] && [ $((bx + bw / 2)) -gt $((ww / 2 - 100)) ] && [ $((bx + bw / 2)) -lt $((ww / 2 + 100)) ] ||
      return 1
    # The bar's buttons at the top right, in the muted colour of the page.
    read -r mx my mw _ < <(colour_box "$work/failed.png" '#b5bac1') || return 1
    [ "$my" -lt 32 ] && [ $((mx + mw)) -gt $((ww - 140)) ]
  }
  wait_until 30 failed_page_shown || fail "the engine's error page stayed after the $broken load"
  import -window root "$artefacts/webview-failed-load-$broken.png" || fail "no screenshot"
  xdotool mousemove $((wx + bx + bw / 2)) $((wy + by + bh / 2)) click 1
  wait_until 30 reports_at_least $((loads_before + 1)) loaded || fail "try again did not bring the app back"
  run_in_page 'location.pathname'
  [ "$(last_result)" = "$app_path" ] || fail "try again led to $(last_result), not $app_path"
done

# A load that fails once the service is gone brings the offline page with
# its buttons; when the service is back, the app returns.
run_in_page 'setTimeout(() => { location.href = "/channels/e2e"; }, 2000); "armed"'
stop_standin
offline_shown() {
  import -window "$win" "$work/offline.png" 2>/dev/null || return 1
  read -r bx _ bw _ < <(colour_box "$work/offline.png" '#5865f2') || return 1
  # The retry button alone, in the middle (the app's buttons sit left).
  [ "$bw" -lt 300 ] && [ $((bx + bw / 2)) -gt $((ww / 2 - 100)) ] && [ $((bx + bw / 2)) -lt $((ww / 2 + 100)) ]
}
wait_until 40 offline_shown || fail "a failed load did not bring the offline page"
import -window root "$artefacts/webview-offline-after-failed-load.png" || fail "no screenshot"
start_standin
wait_until 60 reports_at_least 1 loaded || fail "the app did not come back with the service"

# Quit ends the program and every engine process it started.
# (The opener waits for the browser, which stays: it is not the engine's.)
helpers=$(ps -o pid=,args= --ppid "$pid" | awk '/QtWebEngineProcess/ { print $1 }')
[ -n "$helpers" ] || fail "the program has no engine processes to check: $(ps -o pid,args --ppid "$pid")"
ps -o pid,args --ppid "$pid" >"$work/children-before-quit.txt"
kill -USR2 "$peer_pid"
wait_until 20 process_gone "$pid" || fail "Quit in the tray did not end the program"
helpers_gone() { for h in $helpers; do process_gone "$h" || return 1; done; }
wait_until 20 helpers_gone || fail "engine processes outlived Quit: $(ps -o pid,stat,args -p "$(echo $helpers | tr ' ' ,)")"

echo "PASS: blank windows, unprompted windows, links to a real xdg-open handler, downloads, blank title, frame notification, failed load, Quit"
