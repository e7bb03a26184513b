#!/usr/bin/env bash
# scripts/kvm-machine end to end: each case boots the real machine (or fails before it).
#   kvm_machine_test.sh KVM_MACHINE PROBE_EXECUTABLE
# PROBE_EXECUTABLE is a test program of build/ that needs /dev/kvm; it must run inside unchanged.
set -uo pipefail

KVM_MACHINE=$1
PROBE=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/kvm-machine-test.XXXXXX")
listener=
trap '[[ -n $listener ]] && kill "$listener" 2>/dev/null; rm -rf "$work"' EXIT

failures=0
fail() {
    echo "FAIL [$case_name]: $*" >&2
    failures=$((failures + 1))
}

# run ARG...: runs the machine, leaving $status, $out and $err.
run() {
    "$KVM_MACHINE" "$@" >"$work/out" 2>"$work/err"
    status=$?
    out=$(cat "$work/out")
    err=$(cat "$work/err")
}

expect_status() {
    ((status == $1)) || fail "exit status $status, expected $1; stderr: $err"
}
expect_eq() { # WHAT ACTUAL EXPECTED
    [[ $2 == "$3" ]] || fail "$1 is [$2], expected [$3]"
}
expect_contains() { # WHAT ACTUAL NEEDLE
    [[ $2 == *"$3"* ]] || fail "$1 does not contain [$3]: [$2]"
}

port_is_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
    local port
    while :; do
        port=$((20000 + RANDOM % 20000))
        port_is_free "$port" && { echo "$port"; return; }
    done
}

# ---------------------------------------------------------------------------------------------
case_name="KVM is there; both streams and the exit status come back; arguments stay whole"
mkdir -p "$work/tree/sub"
echo "a file in a tree" >"$work/tree/sub/file"
echo "behind a link" >"$work/target"
ln -s "$work/target" "$work/link"
run --put "$work/tree:/opt/tree" --put "$work/link:/opt/link" -- sh -c '
        test -c /dev/kvm && grep -qw svm /proc/cpuinfo && echo ready
        echo out; echo err >&2; printf "[%s]" "$@"; echo; cat /opt/tree/sub/file /opt/link; exit 7' \
    sh "a  b" "it's" '$HOME' ""
expect_status 7
expect_eq stdout "$out" $'ready\nout\n[a  b][it\'s][$HOME][]\na file in a tree\nbehind a link'
expect_eq stderr "$err" "err"

# ---------------------------------------------------------------------------------------------
case_name="a --put test program runs; a host client reaches a --forward'ed loopback service"
# The service binds the machine's 127.0.0.1 only; the command ends once it has answered.
cat >"$work/hello" <<'EOF'
#!/bin/sh
printf 'Content-Type: text/plain\r\n\r\nhello from inside\n'
touch /tmp/served
EOF
chmod +x "$work/hello"
inner='mkdir -p /tmp/www/cgi-bin && cp "$1" /tmp/www/cgi-bin/hello &&
       httpd -p 127.0.0.1:8080 -h /tmp/www &&
       "$2" --gtest_brief=1 && until [ -e /tmp/served ]; do sleep 0.1; done'
for attempt in 1 2 3; do
    host_port=$(free_port)
    ( # the client: retries until the machine is up and the relay answers
        for _ in $(seq 1 3000); do
            reply=$(
                exec 2>/dev/null
                exec 3<>"/dev/tcp/127.0.0.1/$host_port" || exit
                printf 'GET /cgi-bin/hello HTTP/1.0\r\n\r\n' >&3
                cat <&3
            )
            [[ $reply == *"hello from inside"* ]] && { echo "$reply" >"$work/reply"; exit 0; }
            sleep 0.2
        done
    ) &
    client=$!
    run --timeout 300 --put "$work/hello:/opt/hello" --put "$PROBE" --forward "$host_port:8080" \
        -- sh -c "$inner" sh /opt/hello "$PROBE"
    # Another program may take the port between the check and qemu's bind.
    [[ $status == 125 && $err == *"host forwarding"* ]] || break
    kill "$client" 2>/dev/null
done
kill "$client" 2>/dev/null
wait "$client"
expect_status 0
expect_contains "the probe's output" "$out" "[  PASSED  ] 1 test"
expect_contains "the host client's reply" "$(cat "$work/reply" 2>/dev/null)" "hello from inside"

# ---------------------------------------------------------------------------------------------
case_name="the time-out ends COMMAND with 124"
run --timeout 60 -- sleep 1000
expect_status 124
expect_contains stderr "$err" "timed out after 60s"
# What the machine's kernel said last comes along, to tell a stalled machine from a slow COMMAND.
expect_contains stderr "$err" "last lines of the machine's console"

# ---------------------------------------------------------------------------------------------
case_name="a machine that cannot start names the stage"
held_port=$(free_port)
busybox nc -ll -p "$held_port" -e true </dev/null >/dev/null 2>&1 &
listener=$!
until ! port_is_free "$held_port"; do sleep 0.05; done
run --forward "$held_port:80" -- true
expect_status 125
expect_contains stderr "$err" "the machine failed at qemu start"
kill "$listener" 2>/dev/null
listener=

# ---------------------------------------------------------------------------------------------
case_name="a machine too small for its kernel names the inner boot"
run --memory 40 --timeout 300 -- true
expect_status 125
expect_contains stderr "$err" "the machine failed at inner boot"

# ---------------------------------------------------------------------------------------------
case_name="bad arguments are refused before anything boots"
for args in "--forward 1:70000 -- true" "--forward 8080 -- true" "--cpus 0 -- true" "--memory x -- true" \
    "--put /no/such/file -- true" "--put $PROBE:relative -- true" "--bogus -- true" "--cpus 2"; do
    # shellcheck disable=SC2086
    run $args
    expect_status 125
    [[ -n $err ]] || fail "no message for: $args"
done

if ((failures)); then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all kvm-machine checks passed"
