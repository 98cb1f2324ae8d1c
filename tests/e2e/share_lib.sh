# Helpers of the screen-share scripts, on top of lib.sh.

# start_app [VAR=value ...]: starts the program with private folders (and
# the given environment) and waits for its window and the app page; its
# pid in $app_pid, the main window's id in $win.
start_app() {
  mkdir -p "$work/config" "$work/cache"
  env "$@" TESSARON_CONFIG_DIR="$work/config" TESSARON_CACHE_DIR="$work/cache" TESSARON_INSTANCE_PORT=$(free_port) \
    "$program" >"$work/program.log" 2>&1 &
  app_pid=$!
  pids+=($app_pid)
  wait_until 60 windows_at_least 1 '^Tessaron$' || fail "no window titled Tessaron was mapped"
  wait_until 60 reports_at_least 1 loaded || fail "the app page never reported"
  win=$(xdotool search --onlyvisible --name '^Tessaron$' | head -1)
}

# share_live <frames> <audio frames> <peak>: asks the page for its share's
# figures; succeeds when the share hasn't ended and they reach these.
share_live() {
  standin_command '{"do":"shareStats"}' >/dev/null
  reports_of shareStats | tail -1 | python3 -c '
import json, sys
s = json.loads(sys.stdin.readline() or "{}")
ok = not s.get("ended", True) and s["frames"] >= int(sys.argv[1]) and s["audioFrames"] >= int(sys.argv[2]) \
    and s["peak"] >= float(sys.argv[3])
sys.exit(0 if ok else 1)' "$@" 2>/dev/null
}

# whole_screen_shared: succeeds when the page's first share is the web
# view's own capture of the whole 1600 x 1000 screen (perhaps scaled to
# the asked height of 720); says what it got otherwise.
whole_screen_shared() {
  reports_of share | python3 -c '
import json, sys
share = json.loads(sys.stdin.readline())
if "error" in share:
    sys.exit("the share failed: %r" % share)
w, h = share["frame"]
if not share["settings"].get("deviceId", "").startswith("screen:") or abs(w / h - 1.6) > 0.01 or h not in (720, 1000):
    sys.exit("unexpected share: %r" % share)
'
}

# The pid of the engine's page (renderer) process under the program, if any.
page_process() {
  local queue=("$app_pid") pid child
  while [ ${#queue[@]} -gt 0 ]; do
    pid=${queue[0]}
    queue=("${queue[@]:1}")
    for child in $(ps -o pid= --ppid "$pid"); do
      if tr '\0' ' ' <"/proc/$child/cmdline" 2>/dev/null | grep -q -- '--type=renderer'; then
        echo "$child"
        return
      fi
      queue+=("$child")
    done
  done
}
