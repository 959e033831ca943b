#!/usr/bin/env bash
# qxflash report --html rendered by headless Chromium (Debian's chromium): the charts' elements
# checked in the DOM the browser built, and a screenshot whose path is printed. Exit 77 (skipped)
# without chromium.
#
#   report_page_chromium.sh QXFLASH OUTDIR
set -euo pipefail
qxflash=$1
out=$2
chromium=$(command -v chromium || true)
if [[ -z $chromium ]]; then
    echo "chromium is not installed (scripts/install-deps package): skipped"
    exit 77
fi
rm -rf "$out"
mkdir -p "$out"
work=$(mktemp -d "${TMPDIR:-/tmp}/report_page.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Three days, two stations, four devices a day: 0, 1 and 2 of them fail their first run (and
# are ok at the second), all on station L1.
python3 - "$work/record.jsonl" <<'EOF'
import json, sys
fails = {15: 0, 16: 1, 17: 2}
with open(sys.argv[1], "w") as f:
    for day, failing in fails.items():
        for k in range(4):
            runs = ["failed", "ok"] if k < failing else ["ok"]
            for n, result in enumerate(runs):
                line = {"time": f"2026-12-{day}T0{k}:0{n}:00.000Z", "host": "line-3",
                        "tool": "qxflash", "schema": 2, "command": "watch",
                        "station": "L1" if k < 2 else "L2", "tags": {}, "port": "ttyACM0",
                        "usb": {"serial": f"D{day}{k}"},
                        "image": {"path": "/srv/fw.sim", "size": 4096, "sha256": "ab" * 32},
                        "result": result,
                        "reason": {"kind": "CompareFailed", "text": "..."} if result == "failed" else None,
                        "seconds": 20 + day - 15 + k,
                        "phases": {"handshake": 1.5, "protection": 0.2, "write": 9 + day - 15,
                                   "read_back": 7, "compare": 0.1, "run_request": 1.2,
                                   "run_check": 0.4, "close": 0.6}}
                f.write(json.dumps(line) + "\n")
EOF
"$qxflash" report "$work/record.jsonl" --html "$out/page.html" >"$work/report.txt"

# Each run bounded in time, in a session of its own whose every process is ended after it.
sandbox=()
[[ $(id -u) -eq 0 ]] && sandbox=(--no-sandbox)
chrome() {
    local into=$1
    shift
    local profile
    profile=$(mktemp -d "$work/profile.XXXXXX")
    local status=0
    setsid timeout -k 5 60 "$chromium" --headless --disable-gpu --disable-quic --no-first-run \
        --disable-background-networking --disable-component-update --disable-sync \
        "${sandbox[@]}" --user-data-dir="$profile" "$@" >"$into" 2>"$work/chromium.err" &
    local pid=$!
    wait "$pid" || status=$?
    kill -KILL -- "-$pid" 2>/dev/null || true
    if [[ $status -ne 0 ]]; then
        echo "chromium ended with status $status:" >&2
        tail -5 "$work/chromium.err" >&2
        return 1
    fi
}
chrome "$work/dom.html" --dump-dom "file://$out/page.html"
chrome /dev/null --window-size=1000,1300 --screenshot="$out/page.png" "file://$out/page.html"

python3 - "$work/dom.html" "$out/page.png" <<'EOF'
import html.parser, struct, sys

class Charts(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.svg = None
        self.bars = {}  # svg id: [(group, yield)]
        self.phases = 0
        self.scripts = 0
    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "script":
            self.scripts += 1
        if tag == "svg":
            self.svg = a.get("id")
            self.bars.setdefault(self.svg, [])
        if tag == "rect" and a.get("class") == "yield":
            self.bars[self.svg].append((a["data-group"], a["data-yield"]))
        if tag == "rect" and a.get("class") == "phase" and self.svg == "phases-by-day":
            self.phases += 1

charts = Charts()
charts.feed(open(sys.argv[1], encoding="utf-8").read())
failures = []
def expect(what, got, want):
    if got != want:
        failures.append(f"{what}: {got!r}, expected {want!r}")
expect("yield per day", charts.bars.get("yield-by-day"),
       [("2026-12-15", "100.0"), ("2026-12-16", "75.0"), ("2026-12-17", "50.0")])
expect("yield per station", charts.bars.get("yield-by-station"), [("L1", "50.0"), ("L2", "100.0")])
expect("phase columns (8 phases, 3 days)", charts.phases, 24)
expect("scripts", charts.scripts, 0)
png = open(sys.argv[2], "rb").read()
expect("screenshot is a PNG", png[:8], b"\x89PNG\r\n\x1a\n")
expect("screenshot size", struct.unpack(">II", png[16:24]), (1000, 1300))
for f in failures:
    print("report page:", f, file=sys.stderr)
sys.exit(1 if failures else 0)
EOF
echo "report page rendered by $("$chromium" --version 2>/dev/null | head -1): screenshot $out/page.png"
