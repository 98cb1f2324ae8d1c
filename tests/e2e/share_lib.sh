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
