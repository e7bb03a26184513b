#!/usr/bin/env bash
# The build's kvm-machine-files.txt, the one list of what scripts/test carries into the KVM
# machine, names every file that the command of an enabled `kvm` test names: its program, and
# the programs a test script is given. A file missing there fails its test only inside the
# machine, minutes into a run.
#   kvm_machine_files_test.sh CTEST BUILD_DIR
set -euo pipefail

CTEST=$1
BUILD=$2
LIST=$BUILD/kvm-machine-files.txt
[[ -f $LIST ]] || { echo "FAIL: $LIST is missing" >&2; exit 1; }

"$CTEST" --test-dir "$BUILD" --show-only=json-v1 -L kvm | python3 -c '
import json, os, sys
listed = set(line.strip() for line in open(sys.argv[1]) if line.strip())
tests = json.load(sys.stdin).get("tests", [])
missing = []
for test in tests:
    properties = {p["name"]: p["value"] for p in test.get("properties", [])}
    if properties.get("DISABLED"):
        continue
    for word in test.get("command", []):
        if os.path.isabs(word) and os.path.isfile(word) and word not in listed:
            missing.append(test["name"] + ": " + word)
for line in sorted(set(missing)):
    print("FAIL: not in kvm-machine-files.txt:", line, file=sys.stderr)
print(len(tests), "kvm tests,", len(listed), "listed files")
sys.exit(1 if missing else 0)
' "$LIST"
