#!/usr/bin/env bash
# The stand-in under a live page, as the other tests lean on it: restarted
# while the page stays, it still hands the page its next command; and
# after a flood of reports from the page, the next command's answer comes
# behind them, all of them in order.
# Usage: standin_test.sh <tessaron-local> <source dir> <artefact dir>
set -euo pipefail
source "$2/tests/e2e/lib.sh"
e2e_begin standin "$0" "$@"

start_display
start_standin
mkdir -p "$work/config" "$work/cache"
TESSARON_CONFIG_DIR="$work/config" TESSARON_CACHE_DIR="$work/cache" TESSARON_INSTANCE_PORT=$(free_port) \
  "$program" >"$work/program.log" 2>&1 &
pids+=($!)
wait_until 60 reports_at_least 1 loaded || fail "the app page never reported"

# What the page gave back for the "run" command tagged $1.
ran_result() {
  reports_of ran | python3 -c '
import json, sys
for line in sys.stdin:
    data = json.loads(line)
    if data["tag"] == sys.argv[1]:
        print(data["result"])' "$1"
}
ran_is() { [ "$(ran_result "$1")" = "$2" ]; }
run_in_page() {  # tag, code
  standin_command "$(python3 -c 'import json, sys; print(json.dumps({"do": "run", "tag": sys.argv[1], "code": sys.argv[2]}))' "$1" "$2")" \
    || fail "the stand-in took no command"
}

# A few commands first, so the page has numbers to remember, and a mark
# that tells this page from a reloaded one.
for i in 1 2 3; do run_in_page "before$i" "window.standinMark = $i"; done
wait_until 30 ran_is before3 3 || fail "the page ran no command: $(reports_of ran)"
stop_standin
start_standin
run_in_page after "window.standinMark"
wait_until 30 ran_is after 3 ||
  fail "the page ran no command after the stand-in restarted (ran: $(reports_of ran | tr '\n' ' '))"

# Twenty thousand reports at once, then a command.
flood=20000
run_in_page flood "for (let i = 0; i < $flood; i++) dispatchEvent(new Event('resize')); 'sent'"
wait_until 30 ran_is flood sent || fail "the page did not run the flood"
run_in_page next "'here'"
wait_until 30 ran_is next here || fail "the answer after $flood reports never came ($(count_reports resized) arrived)"
standin_reports | python3 -c '
import json, sys
kinds = [r["report"]["kind"] for r in json.load(sys.stdin)]
resized = [i for i, k in enumerate(kinds) if k == "resized"]
ran = [i for i, k in enumerate(kinds) if k == "ran"]
if len(resized) < int(sys.argv[1]) or resized[-1] > ran[-1]:
    sys.exit("%d resized reports, the last at %d, the last answer at %d" % (len(resized), resized[-1], ran[-1]))
' "$flood" || fail "the reports did not all come in order"
echo "PASS: standin restart under a live page, flood of reports"
