#!/usr/bin/env python3
"""The machine-file schema agrees with the tool: the demo machine and every
example of docs/machine-files.md are valid, and files the tool refuses for
their keys or types are invalid. Exits 77 (skipped) without jsonschema."""
import json
import re
import sys

try:
    import jsonschema
except ImportError:
    print("jsonschema is not installed: skipped")
    sys.exit(77)

source = sys.argv[1]
schema = json.load(open(f"{source}/examples/machines/machine.schema.json"))
jsonschema.Draft7Validator.check_schema(schema)
validator = jsonschema.Draft7Validator(schema)

guide = open(f"{source}/docs/machine-files.md").read()
valid = [("demo.json", json.load(open(f"{source}/examples/machines/demo.json")))]
valid += [(f"guide example {i + 1}", json.loads(block))
          for i, block in enumerate(re.findall(r"```json\n(.*?)```", guide, re.S))]

printer = {"kind": "printer", "vid": "2F1A", "pid": "0301", "deviceId": "MFG:Q;CMD:QNPAP;MODEL:J;"}
def machine(device=None, **keys):
    return dict(keys, devices=[dict(printer, **(device or {}))])
invalid = [
    ("no devices", {"timeScale": 5}),
    ("unknown machine key", machine(timescale=5)),
    ("time scale 0", machine(timeScale=0)),
    ("printer without device ID", {"devices": [{"kind": "printer", "vid": 1, "pid": 2}]}),
    ("fax without marker", {"devices": [{"kind": "fax", "vid": 1, "pid": 2}]}),
    ("marker on a printer", machine({"marker": "service"})),
    ("unknown kind", machine({"kind": "camera"})),
    ("bad hex", machine({"vid": "2G1A"})),
    ("vid too large", machine({"vid": 70000})),
    ("latency as text", machine({"npa": {"rules": [{"command": "E0", "replies": [{"latencyMs": "20"}]}]}})),
    ("odd hex bytes", machine({"npa": {"rules": [{"command": "E0", "replies": [{"data": "A5 0"}]}]}})),
    ("replies and busyThenAck", machine({"npa": {"rules": [{"command": "00", "busyThenAck": 2, "replies": []}]}})),
    ("busyFlags alone", machine({"npa": {"rules": [{"command": "00", "busyFlags": "92", "replies": []}]}})),
    ("unsolicited command below F0", machine({"npa": {"unsolicited": {"everyMs": 10, "command": "E0"}}})),
    ("times in an unsolicited reply", machine({"npa": {"unsolicited": {"everyMs": 10, "command": "F1", "reply": {"times": 2}}}})),
    ("model that is no string", machine(readPacketModels=[5])),
]

failed = False
for name, document in valid:
    errors = [e.message for e in validator.iter_errors(document)]
    if errors:
        failed = True
        print(f"{name}: refused by the schema: {errors}")
for name, document in invalid:
    if validator.is_valid(document):
        failed = True
        print(f"{name}: taken by the schema")
print(f"{len(valid)} valid and {len(invalid)} invalid files checked")
sys.exit(1 if failed else 0)
