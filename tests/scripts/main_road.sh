#!/bin/sh
# The whole system through a real VM, the way a person drives it: a daemon started with
# `tavrok start` on a temporary state directory, a BOX created and started, commands, a shell on a
# terminal, files and checkpoints in it, then stop and quit. Each step checks its output and a
# failure names the step, then shows the end of the daemon's, the runner's and the guest's logs.
#
#   main_road.sh TAVROK PTY_SESSION [compat|secure|restart|many]
#
# compat   the road in compat isolation.
# secure   the same road in secure isolation: every runner in a cgroup of its own under a
#          delegated cgroup v2 parent, confined in its own namespaces. The parent is
#          $TAVROK_ROAD_CGROUP_PARENT when set; inside scripts/kvm-machine the script makes one
#          below the cgroup root with the cpu, memory and pids controllers; anywhere else it skips
#          (exit 77), since it would have to change the host's cgroups.
# restart  a daemon killed with SIGKILL while its BOX runs: the runner and its VM end with it, a
#          new daemon marks the BOX failed and reclaims the old run's folder (and its cgroup), and
#          the BOX starts again. In secure isolation where a cgroup parent is at hand as above,
#          in compat isolation elsewhere.
# many     eight BOXes started at once all come up (boots beyond the host's CPUs take turns), then
#          four of them print 4 MiB each at the same time and every byte arrives; compat isolation.
#
# Needs /dev/kvm on which a Linux guest boots (scripts/test runs it inside scripts/kvm-machine
# where the host has none). Written for a plain POSIX shell (the machine has dash and busybox).
# With TAVROK_ROAD_STAND_IN_RUNNER naming a stand-in runner (a program that answers the guest
# protocol itself), the daemon starts that instead of a VM: the road's own machinery then runs
# without KVM.
set -u

TAVROK=$1
PTY_SESSION=$2
MODE=${3:-compat}
SKIP=77

case $MODE in
    compat | secure | restart | many) ;;
    *) echo "main road: unknown mode $MODE" >&2; exit 2 ;;
esac

work=$(mktemp -d "${TMPDIR:-/tmp}/tavrok-road-XXXXXX") || exit 1
export TAVROK_STATE_DIR="$work/state"
export TAVROK_CONFIG="$work/config.json"
unset TAVROK_ENDPOINT TAVROK_ISOLATION_MODE TAVROK_CGROUP_PARENT TAVROK_HOST_BINARY
if [ -n "${TAVROK_ROAD_STAND_IN_RUNNER:-}" ]; then export TAVROK_HOST_BINARY="$TAVROK_ROAD_STAND_IN_RUNNER"; fi
STATE=$TAVROK_STATE_DIR
step_name="setting up"
daemon_up=0
made_cgroup=

say() { printf '%s\n' "$*"; }
step() {
    step_name=$1
    say "== $MODE road: $1"
}

# The ends of the logs, each shown once: the daemon's without the runner log excerpts it quotes,
# the runners' without their trace lines.
show_logs() {
    say "---- end of daemon.log"
    grep -v '\] libzerp-runner | ' "$STATE/daemon.log" 2>/dev/null | tail -n 30
    for run in "$STATE"/runs/*/; do
        [ -d "$run" ] || continue
        say "---- end of ${run}libzerp-runner.log (trace lines left out)"
        grep -v ' trace\] ' "${run}libzerp-runner.log" 2>/dev/null | tail -n 30
        say "---- end of ${run}guest-console.log"
        tail -n 30 "${run}guest-console.log" 2>/dev/null
    done
}

cleanup() {
    if [ "$daemon_up" = 1 ]; then "$TAVROK" quit >/dev/null 2>&1; fi
    if [ -n "$made_cgroup" ]; then rmdir "$made_cgroup"/*/ "$made_cgroup" 2>/dev/null; fi
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    say "main road ($MODE): FAILED at step \"$step_name\": $*" >&2
    show_logs >&2
    exit 1
}

# run ARG...: tavrok with ARGs; leaves $status, $out (standard output) and $err.
run() {
    "$TAVROK" "$@" >"$work/out" 2>"$work/err" </dev/null
    status=$?
    out=$(cat "$work/out")
    err=$(cat "$work/err")
}

expect_status() {
    [ "$status" = "$1" ] || fail "exit status $status, expected $1; stdout: [$out]; stderr: [$err]"
}
expect_contains() { # WHAT TEXT NEEDLE
    case $2 in *"$3"*) ;; *) fail "$1 does not contain [$3]: [$2]" ;; esac
}
expect_lacks() { # WHAT TEXT NEEDLE
    case $2 in *"$3"*) fail "$1 contains [$3]: [$2]" ;; esac
}
expect_eq() { # WHAT ACTUAL EXPECTED
    [ "$2" = "$3" ] || fail "$1 is [$2], expected [$3]"
}

# expect_alive: the BOX still answers a command and is still listed as running.
expect_alive() {
    run box exec "$BOX_ID" bash true
    expect_status 0
    run box list
    expect_status 0
    expect_contains "box list" "$out" "RUNNING"
}
digest() { sha256sum "$1" | cut -d' ' -f1; }
# slow_copy: standard input to standard output 64 KiB at a time, with a pause after each piece.
slow_copy() {
    while dd bs=65536 count=1 2>/dev/null >"$work/piece" && [ -s "$work/piece" ]; do
        cat "$work/piece"
        sleep 0.01
    done
}

UUID_PATTERN='[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}'
uuids_in() { printf '%s\n' "$1" | grep -oE "$UUID_PATTERN"; }

# The pid of the runner of the one running sandbox: the daemon's child whose command line names
# a run root (the runner's log helper has the same command line, and the runner as its parent).
# stat_field PID N: field N of /proc/PID/stat counted after the command name, which may hold
# blanks ("libzerp VM"): 1 is the state, 2 the parent's pid.
stat_field() {
    sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f"$2"
}

runner_pid() {
    for proc in /proc/[0-9]*; do
        cmdline=$(tr '\0' ' ' <"$proc/cmdline" 2>/dev/null) || continue
        case $cmdline in
            *" __libzerp-runner $STATE/runs/"*)
                [ "$(stat_field "${proc#/proc/}" 2)" = "$daemon_pid" ] || continue
                say "${proc#/proc/}"
                return 0
                ;;
        esac
    done
    return 1
}

# The only run root of the state directory: its name is the running sandbox's id.
sandbox_id() {
    ids=$(ls "$STATE/runs" 2>/dev/null | grep -E "^$UUID_PATTERN\$")
    [ "$(printf '%s\n' "$ids" | grep -c .)" = 1 ] || fail "expected one run root in $STATE/runs, found [$ids]"
    say "$ids"
}

# ---------------------------------------------------------------------------------------------
# Secure isolation needs a delegated cgroup v2 parent with the three controllers for its children.

wants_cgroup=0
case $MODE in
    secure) wants_cgroup=1 ;;
    restart) if [ -n "${TAVROK_ROAD_CGROUP_PARENT:-}" ] || [ -d /etc/kvm-machine ]; then wants_cgroup=1; fi ;;
esac
if [ "$wants_cgroup" = 1 ]; then
    step "delegated cgroup parent"
    parent=${TAVROK_ROAD_CGROUP_PARENT:-}
    if [ -z "$parent" ]; then
        if [ ! -d /etc/kvm-machine ]; then
            say "main road ($MODE): skipped: no delegated cgroup parent; set TAVROK_ROAD_CGROUP_PARENT," \
                "or run it inside scripts/kvm-machine"
            exit "$SKIP"
        fi
        root=/sys/fs/cgroup
        [ -f "$root/cgroup.controllers" ] || fail "cgroup v2 is not mounted at $root"
        for controller in cpu memory pids; do
            grep -qw "$controller" "$root/cgroup.controllers" ||
                fail "the $controller controller is missing: $(cat "$root/cgroup.controllers")"
        done
        echo "+cpu +memory +pids" >"$root/cgroup.subtree_control" || fail "enabling the controllers at $root"
        parent=$root/tavrok-road-$$
        mkdir "$parent" || fail "creating $parent"
        made_cgroup=$parent
        # The daemon stays outside; only runners go below, so the parent may hand the controllers on.
        echo "+cpu +memory +pids" >"$parent/cgroup.subtree_control" ||
            fail "enabling the controllers for the children of $parent"
    fi
    export TAVROK_CGROUP_PARENT="$parent"
fi

# ---------------------------------------------------------------------------------------------

step "tavrok start"
run start
expect_status 0
daemon_up=1
[ -s "$STATE/daemon.pid" ] || fail "no daemon.pid after start"
daemon_pid=$(cat "$STATE/daemon.pid")
if [ -n "${TAVROK_CGROUP_PARENT:-}" ]; then
    expect_contains "daemon.log" "$(cat "$STATE/daemon.log")" "isolation_mode=Secure"
fi

if [ "$MODE" = many ]; then
    # -----------------------------------------------------------------------------------------
    step "eight BOXes started at once"
    ids=
    i=0
    while [ $i -lt 8 ]; do
        run box new
        expect_status 0
        ids="$ids $(uuids_in "$out" | head -n 1)"
        i=$((i + 1))
    done
    for id in $ids; do
        { "$TAVROK" box start "$id" >"$work/start-$id" 2>&1 </dev/null; echo $? >"$work/status-$id"; } &
    done
    wait
    for id in $ids; do
        [ "$(cat "$work/status-$id")" = 0 ] || fail "box start $id: $(cat "$work/start-$id")"
    done
    run box list
    expect_status 0
    [ "$(printf '%s\n' "$out" | grep -c RUNNING)" = 8 ] || fail "not all eight are running: $out"

    step "four BOXes printing 4 MiB each at the same time"
    set -- $ids
    for id in "$1" "$2" "$3" "$4"; do
        {
            "$TAVROK" box exec "$id" bash "head -c 4194304 /dev/zero | tr '\\0' m" >"$work/out-$id" 2>"$work/err-$id" </dev/null
            echo $? >"$work/status-$id"
        } &
    done
    wait
    for id in "$1" "$2" "$3" "$4"; do
        [ "$(cat "$work/status-$id")" = 0 ] || fail "box exec in $id: status $(cat "$work/status-$id"): $(cat "$work/err-$id")"
        expect_eq "the bytes BOX $id printed" "$(tr -d m <"$work/out-$id" | wc -c) $(wc -c <"$work/out-$id")" "0 4194304"
    done

    step "tavrok quit"
    run quit
    expect_status 0
    daemon_up=0
    say "main road ($MODE): passed"
    exit 0
fi

step "box new"
run box new
expect_status 0
BOX_ID=$(uuids_in "$out" | head -n 1)
[ -n "$BOX_ID" ] || fail "no BOX id in the output: [$out]"
say "BOX $BOX_ID"

step "box start"
run box start "$BOX_ID"
expect_status 0
run box list
expect_status 0
expect_contains "box list" "$out" "RUNNING"

step "box exec bash (output and exit code)"
run box exec "$BOX_ID" bash "echo hello; exit 3"
expect_status 3
expect_eq "stdout" "$out" "hello"

if [ "$MODE" = restart ]; then
    # ---------------------------------------------------------------------------------------
    step "kill -9 of the daemon while the BOX runs"
    runner=$(runner_pid) || fail "no runner process for $STATE/runs"
    old_sandbox=$(sandbox_id)
    kill -KILL "$daemon_pid" || fail "killing the daemon $daemon_pid"
    daemon_up=0
    # The runner is tied to the daemon: it ends with it, and its VM with it. (Bounded by the
    # test's own time-out: a runner left running is the fault this looks for.)
    while [ -d "/proc/$runner" ] && [ "$(stat_field "$runner" 1)" != Z ]; do
        sleep 0.1
    done

    step "tavrok start again"
    run start
    expect_status 0
    daemon_up=1
    run box list
    expect_status 0
    expect_contains "box list" "$out" "FAILED"
    [ ! -e "$STATE/runs/$old_sandbox" ] || fail "the old run root runs/$old_sandbox is still there"
    if [ -n "${TAVROK_CGROUP_PARENT:-}" ]; then
        [ ! -e "$TAVROK_CGROUP_PARENT/$old_sandbox" ] || fail "the old sandbox's cgroup is still there"
    fi
    expect_contains "daemon.log" "$(cat "$STATE/daemon.log")" "marked failed after daemon restart box_id=$BOX_ID"

    step "box start after the restart"
    run box start "$BOX_ID"
    expect_status 0
    run box exec "$BOX_ID" bash "echo again"
    expect_status 0
    expect_eq "stdout" "$out" "again"
else
    # ---------------------------------------------------------------------------------------
    step "box exec python"
    run box exec "$BOX_ID" python -c "import sys; print(sum(range(10))); print('to stderr', file=sys.stderr); sys.exit(4)"
    expect_status 4
    expect_eq "stdout" "$out" "45"
    expect_eq "stderr" "$err" "to stderr"

    step "interactive shell on a terminal"
    "$PTY_SESSION" 'echo pty-$((6*7)); tty; exit 5\n' -- "$TAVROK" box exec -i "$BOX_ID" bash >"$work/pty" 2>&1 </dev/null
    status=$?
    out=$(cat "$work/pty")
    err=
    expect_status 5
    # The arithmetic ran in the BOX's shell: the typed line itself only holds the expression.
    expect_contains "the terminal" "$out" "pty-42"
    expect_contains "the terminal" "$out" "/dev/pts/"

    step "box fs upload, ls and download of a small tree"
    mkdir -p "$work/tree/sub/deeper" || fail "making the local tree"
    say "top file" >"$work/tree/a.txt"
    say "in a folder" >"$work/tree/sub/b.txt"
    head -c 70000 /dev/urandom >"$work/tree/sub/deeper/c.bin"
    run box fs "$BOX_ID" upload "$work/tree" /workspace/tree
    expect_status 0
    run box fs "$BOX_ID" ls /workspace/tree
    expect_status 0
    expect_contains "box fs ls" "$out" "a.txt"
    expect_contains "box fs ls" "$out" "sub"
    # Commands run in /workspace.
    run box exec "$BOX_ID" bash "cat tree/sub/b.txt; stat -c %s tree/sub/deeper/c.bin"
    expect_status 0
    expect_eq "the uploaded files seen in the BOX" "$out" "in a folder
70000"
    run box fs "$BOX_ID" download /workspace/tree "$work/back"
    expect_status 0
    # A listing names its entries from the workspace root down: the tree lands as back/tree.
    diff -r "$work/tree" "$work/back/tree" >"$work/diff" 2>&1 ||
        fail "the downloaded tree differs: $(cat "$work/diff"); downloaded: $(find "$work/back")"

    step "checkpoint create, a change, checkpoint restore"
    run box checkpoint create "$BOX_ID" --name road
    expect_status 0
    CHECKPOINT_ID=$(uuids_in "$out" | grep -v "$BOX_ID" | head -n 1)
    [ -n "$CHECKPOINT_ID" ] || fail "no checkpoint id in the output: [$out]"
    run box exec "$BOX_ID" bash "echo changed >tree/a.txt; rm tree/sub/b.txt; echo new >new.txt"
    expect_status 0
    run box checkpoint restore "$BOX_ID" "$CHECKPOINT_ID"
    expect_status 0
    run box exec "$BOX_ID" bash "cat tree/a.txt tree/sub/b.txt; ls"
    expect_status 0
    expect_contains "the workspace after the restore" "$out" "top file
in a folder"
    expect_lacks "the workspace after the restore" "$out" "new.txt"
    expect_lacks "the workspace after the restore" "$out" "changed"

    # ---------------------------------------------------------------------------------------
    # Data of some size through every road, the guest writing faster than the host reads and the
    # other way round; after each, the BOX still answers.
    MIB16=16777216

    step "exec with 16 MiB on standard output and 16 MiB on standard error"
    "$TAVROK" box exec "$BOX_ID" bash "head -c $MIB16 /dev/urandom >/tmp/out.bin; head -c $MIB16 /dev/urandom >/tmp/err.bin; cat /tmp/out.bin & cat /tmp/err.bin >&2; wait" \
        >"$work/out.bin" 2>"$work/err.bin" </dev/null
    status=$?
    out="$(wc -c <"$work/out.bin") bytes on stdout"
    err="$(wc -c <"$work/err.bin") bytes on stderr"
    expect_status 0
    run box exec "$BOX_ID" bash "sha256sum /tmp/out.bin /tmp/err.bin | cut -d' ' -f1; rm /tmp/out.bin /tmp/err.bin"
    expect_status 0
    expect_eq "the digests of stdout and stderr in the BOX" "$out" "$(digest "$work/out.bin")
$(digest "$work/err.bin")"
    expect_alive

    step "exec output read slowly by the command line's reader"
    "$TAVROK" box exec "$BOX_ID" bash "head -c $MIB16 /dev/zero | tr '\\0' s" </dev/null 2>"$work/err" |
        slow_copy >"$work/slow.bin"
    expect_eq "the bytes the slow reader got" "$(tr -d s <"$work/slow.bin" | wc -c) $(wc -c <"$work/slow.bin")" "0 $MIB16"
    expect_alive

    step "an interactive exec fed 16 MiB on standard input"
    head -c 12582912 /dev/urandom >"$work/in.bin"
    {
        # The first line's command reads the rest of the input.
        say "base64 -d | sha256sum | cut -d' ' -f1; exit 9"
        base64 "$work/in.bin"
    } >"$work/script"
    [ "$(wc -c <"$work/script")" -ge "$MIB16" ] || fail "the script is only $(wc -c <"$work/script") bytes"
    # Without a controlling terminal: standard input is read whole and run.
    setsid "$TAVROK" box exec -i "$BOX_ID" bash <"$work/script" >"$work/out" 2>"$work/err"
    status=$?
    out=$(cat "$work/out")
    err=$(cat "$work/err")
    expect_status 9
    expect_eq "the digest of the input in the BOX" "$out" "$(digest "$work/in.bin")"
    expect_alive

    step "box fs upload and download of a 16 MiB file"
    head -c $MIB16 /dev/urandom >"$work/big.bin"
    run box fs "$BOX_ID" upload "$work/big.bin" /workspace/big.bin
    expect_status 0
    run box exec "$BOX_ID" bash "sha256sum big.bin | cut -d' ' -f1"
    expect_status 0
    expect_eq "the digest of the uploaded file in the BOX" "$out" "$(digest "$work/big.bin")"
    run box fs "$BOX_ID" download /workspace/big.bin "$work/big-back.bin"
    expect_status 0
    cmp "$work/big.bin" "$work/big-back.bin" >/dev/null || fail "the downloaded file differs"
    run box exec "$BOX_ID" bash "rm big.bin"
    expect_alive

    step "box fs upload and download of a tree of 1,000 small files"
    i=0
    while [ $i -lt 1000 ]; do
        mkdir -p "$work/many/d$((i % 10))"
        say "small file $i" >"$work/many/d$((i % 10))/f$i.txt"
        i=$((i + 1))
    done
    run box fs "$BOX_ID" upload "$work/many" /workspace/many
    expect_status 0
    run box exec "$BOX_ID" bash "find many -type f | wc -l"
    expect_status 0
    expect_eq "files uploaded" "$out" "1000"
    run box fs "$BOX_ID" download /workspace/many "$work/many-back"
    expect_status 0
    diff -r "$work/many" "$work/many-back/many" >"$work/diff" 2>&1 ||
        fail "the downloaded tree differs: $(head -n 5 "$work/diff")"
    run box exec "$BOX_ID" bash "rm -r many"
    expect_alive

    step "a terminal shell with 16 MiB of output and 1 MiB of input"
    head -c 1048576 /dev/urandom >"$work/typed.bin"
    {
        # '%' (octal 045) is in neither the typed text, base64 nor the prompt.
        say "stty -echo; base64 -d | sha256sum | cut -d' ' -f1; head -c $MIB16 /dev/zero | tr '\\0' '\\045'; exit 6"
        base64 "$work/typed.bin"
        printf '\004'
    } >"$work/typed"
    "$PTY_SESSION" "@$work/typed" -- "$TAVROK" box exec -i "$BOX_ID" bash >"$work/pty" 2>&1 </dev/null
    status=$?
    out="$(wc -c <"$work/pty") bytes on the terminal"
    err=
    expect_status 6
    grep -q "$(digest "$work/typed.bin")" "$work/pty" || fail "the digest of the typed input is not on the terminal"
    expect_eq "the '%' on the terminal" "$(tr -cd % <"$work/pty" | wc -c)" "$MIB16"
    expect_alive
fi

# -------------------------------------------------------------------------------------------------
# Secure isolation: what the runner of the running BOX is held to, read back from the kernel.

if [ "$MODE" = secure ]; then
    step "the runner's cgroup and confinement"
    sandbox=$(sandbox_id)
    cgroup=$TAVROK_CGROUP_PARENT/$sandbox
    [ -d "$cgroup" ] || fail "no cgroup $cgroup"
    runner=$(runner_pid) || fail "no runner process"
    # A new BOX: 1 core, 128 MiB, 256 processes. Memory: the guest's plus the VMM's own
    # (64 MiB and a sixteenth); processes: the BOX's ceiling and 32 more for the VMM's threads.
    expect_eq "cpu.max" "$(cat "$cgroup/cpu.max")" "100000 100000"
    expect_eq "memory.max" "$(cat "$cgroup/memory.max")" "$(((128 + 64 + 8) * 1048576))"
    expect_eq "pids.max" "$(cat "$cgroup/pids.max")" "288"
    grep -qx "$runner" "$cgroup/cgroup.procs" || fail "runner $runner is not in $cgroup: $(cat "$cgroup/cgroup.procs")"
    # The VM's own threads live there too, and the memory the guest uses is charged there.
    [ "$(cat "$cgroup/pids.current")" -gt 1 ] || fail "pids.current is $(cat "$cgroup/pids.current")"
    [ "$(cat "$cgroup/memory.current")" -gt 16777216 ] ||
        fail "memory.current is $(cat "$cgroup/memory.current"), not the guest's memory"
    status_text=$(cat "/proc/$runner/status")
    expect_contains "the runner's status" "$status_text" "NoNewPrivs:	1"
    expect_contains "the runner's status" "$status_text" "Umask:	0077"
    for ns in user mnt net; do
        [ "$(readlink "/proc/$runner/ns/$ns")" != "$(readlink "/proc/self/ns/$ns")" ] ||
            fail "the runner shares the $ns namespace of the daemon's side"
    done
    grep -q ' /tmp tmpfs .*size=16384k' "/proc/$runner/mounts" ||
        fail "the runner has no private 16 MiB /tmp: $(grep ' /tmp ' "/proc/$runner/mounts")"
    expect_eq "the runner's uid map" "$(tr -s ' ' <"/proc/$runner/uid_map" | sed 's/^ //')" "0 $(id -u) 1"
fi

step "box stop"
run box stop "$BOX_ID"
expect_status 0
run box list
expect_status 0
expect_contains "box list" "$out" "STOPPED"
if [ "$MODE" = secure ]; then
    [ ! -e "$cgroup" ] || fail "the cgroup $cgroup is still there after the stop"
    [ ! -d "/proc/$runner" ] || [ "$(stat_field "$runner" 1)" = Z ] ||
        fail "the runner $runner still runs after the stop"
fi

step "tavrok quit"
run quit
expect_status 0
daemon_up=0
[ ! -e "$STATE/daemon.pid" ] || fail "daemon.pid is still there after quit"

say "main road ($MODE): passed"
