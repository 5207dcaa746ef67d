#!/usr/bin/env bash
# kelvarin list and info on the local sample bus: --json is the library's JSON
# byte for byte, the table shows every device in aligned columns, info finds
# each device and refuses an unknown bus id.
source "$(dirname "$0")/lib.sh"
: "${EXAMPLE:?EXAMPLE must name the C example}"

run example "$EXAMPLE"
sed -n 2p "$WORK/example.out" > "$WORK/library.json"
[ "$(json_busids "$WORK/library.json" | wc -l)" -ge 5 ] || bad "the sample bus is not visible: $(cat "$WORK/library.json")"
# The kernel's names: the root hub, devices on a root port, behind one hub and
# behind two.
want_ids="1-1 1-1.1 1-1.1.3 1-1.2 1-1.4 1-3 usb1"
got_ids=$(json_busids "$WORK/library.json" | sort | xargs)
[ "$got_ids" = "$want_ids" ] && ok "the sample bus has the kernel's bus ids" || bad "bus ids: $got_ids"

expect_rc list_json 0 "$KELVARIN" list --json
if cmp -s "$WORK/library.json" "$WORK/list_json.out"; then ok "list --json is the library's JSON unchanged"; else
  bad "list --json differs from the library's JSON"; diff "$WORK/library.json" "$WORK/list_json.out" >&2 || true; fi

expect_rc list_table 0 "$KELVARIN" list
contains list_table out "046d:c31c"
# Names the kernel keeps in sysfs, where the devices' strings cannot be read.
contains list_table out "Logitech USB Headset"
contains list_table out "Ultra Fit"
# One header line and one line per device, each column starting where its
# header starts.
python3 - "$WORK/library.json" "$WORK/list_table.out" <<'PY' && ok "table rows are aligned under their headers" || bad "table layout"
import json, sys
devices = json.load(open(sys.argv[1]))
lines = open(sys.argv[2]).read().splitlines()
assert len(lines) == len(devices) + 1, lines
head = lines[0]
cols = [head.index(h) for h in ("BUSID", "VID:PID", "VENDOR", "PRODUCT", "SPEED", "CLASS")]
for d, line in zip(devices, lines[1:]):
    cells = [d["busid"], d["vid"][2:] + ":" + d["pid"][2:], d["vendor"], d["product"], d["speed"], d["class"]]
    for c, text in zip(cols, cells):
        assert line[c:c + len(text)] == text, (line, c, text)
        assert c == 0 or line[c - 1] == " ", (line, c)
PY

# info BUSID --json is the list's object for that bus id, for every device.
python3 -c 'import json,sys
seen=set()
for d in json.load(open(sys.argv[1])):
    if d["busid"] not in seen:
        seen.add(d["busid"]); print(d["busid"], json.dumps(d))' "$WORK/library.json" > "$WORK/expected_info"
while read -r busid object; do
  expect_rc "info_$busid" 0 "$KELVARIN" info "$busid" --json
  echo "$object" > "$WORK/want_$busid.json"
  json_equal "$WORK/want_$busid.json" "$WORK/info_$busid.out" && ok "info $busid --json matches the list" \
    || bad "info $busid --json: $(out "info_$busid")"
done < "$WORK/expected_info"

busid=$(python3 -c 'import json,sys; print(next(d["busid"] for d in json.load(open(sys.argv[1])) if d["vid"]=="0x046d" and d["pid"]=="0xc31c"))' "$WORK/library.json")
expect_rc info_table 0 "$KELVARIN" info "$busid"
contains info_table out "046d:c31c"
contains info_table out "/sys/bus/usb/devices/$busid"

# A device two hubs deep, and the external hub rather than the root hub.
expect_rc info_deep 0 "$KELVARIN" info 1-1.1.3
contains info_deep out "046d:0a44"
contains info_deep out "/sys/bus/usb/devices/1-1.1.3"
expect_rc info_hub 0 "$KELVARIN" info 1-1
contains info_hub out "05e3:0610"
expect_rc info_root 0 "$KELVARIN" info usb1
contains info_root out "1d6b:0002"

expect_rc info_unknown 1 "$KELVARIN" info 9-99
contains info_unknown err "no local USB device with bus id '9-99'"

finish
