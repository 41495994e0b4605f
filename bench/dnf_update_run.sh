#!/usr/bin/env bash
# A whole nupi-dnf-update run with an update available (check, then upgrade
# of nupi 1.0 to 1.1), side by side in one run with the same two DNF commands
# run directly on the same configuration; and the helper's own CPU time,
# without DNF's. As root: the release-built helper runs for real in a private
# namespace (tests/harness/with-dnf-scene) against real DNF 4, a local
# repository of test packages and a private install root, reset to 1.0
# before every run (outside the timing). Nothing on the machine changes.
#   bench/dnf_update_run.sh [RUNS] [RELEASE_DIR]   (default 20, build/release)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
runs="${1:-20}"
release="${2:-$here/build/release}"
helper="$release/src/bin/nupi-dnf-update/nupi-dnf-update"
[ -x "$helper" ] || { echo "$helper is missing: build the release tree" >&2; exit 1; }

scene="$(mktemp -d /tmp/nupi-dnf-bench-XXXXXX)"
trap 'rm -rf "$scene"' EXIT
"$here/src/bin/nupi-dnf-update/tests/make-packages" "$scene/packages"
mkdir -p "$scene/repo" "$scene/etc-dnf"
cp "$scene/packages/"*.rpm "$scene/repo/"
createrepo_c --quiet "$scene/repo"
# Already in the helper's merged form, so the direct runs read the same text.
cat > "$scene/etc-dnf/dnf.conf" <<EOF
[main]
cachedir=$scene/cache
gpgcheck=0
installroot=$scene/root0
releasever=1
reposdir=$scene/no-repos
[nupi-test]
baseurl=file://$scene/repo
name=Nupi test packages
EOF
printf '[commands]\napply_updates = yes\n' > "$scene/etc-dnf/automatic.conf"
"$here/tests/harness/with-dnf-scene" "$scene" /usr/bin/dnf --assumeyes install nupi-1.0 \
  >"$scene/install.log" 2>&1 || { cat "$scene/install.log" >&2; exit 1; }
sed -i "s|^installroot=.*|installroot=$scene/root|" "$scene/etc-dnf/dnf.conf"

cat > "$scene/runner.py" <<'EOF'
import os, shutil, statistics, subprocess, sys, time

scene, helper, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
root, pristine = f"{scene}/root", f"{scene}/root0"
quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}

def reset():
    shutil.rmtree(root, ignore_errors=True)
    subprocess.run(["cp", "-a", pristine, root], check=True)

def installed():
    return subprocess.run(["rpm", "--root", root, "-q", "nupi"], capture_output=True, text=True).stdout.strip()

def helper_run():
    null = os.open("/dev/null", os.O_WRONLY)
    t0 = time.perf_counter()
    pid = os.posix_spawn(helper, [helper, "dnf4"], os.environ, file_actions=[
        (os.POSIX_SPAWN_DUP2, null, 1), (os.POSIX_SPAWN_DUP2, null, 2)])
    # Still a zombie: its own time on the CPU, without its children's.
    os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
    wall = time.perf_counter() - t0
    own = int(open(f"/proc/{pid}/schedstat").read().split()[0]) / 1e6
    _, status = os.waitpid(pid, 0)
    os.close(null)
    assert status == 0, f"helper ended with wait status {status}"
    return wall, own

def direct_run():
    config = ["--config", "/etc/dnf/dnf.conf"]
    t0 = time.perf_counter()
    check = subprocess.run(["/usr/bin/dnf", *config, "--refresh", "check-upgrade", "nupi"], **quiet).returncode
    assert check == 100, f"check-upgrade answered {check}"
    subprocess.run(["/usr/bin/dnf", *config, "--assumeyes", "upgrade", "nupi"], check=True, **quiet)
    return time.perf_counter() - t0

ours, direct, cpu = [], [], []
for i in range(runs):
    # Alternate which goes first, so neither always meets a warmer cache.
    for which in ((0, 1) if i % 2 == 0 else (1, 0)):
        reset()
        if which == 0:
            wall, own = helper_run()
            ours.append(wall)
            cpu.append(own)
        else:
            direct.append(direct_run())
        assert installed() == "nupi-1.1-1.noarch", installed()

def median(xs):
    return 1000 * statistics.median(xs)

def p90(xs):
    xs = sorted(xs)
    return 1000 * xs[min(len(xs) - 1, round(0.9 * (len(xs) - 1)))]

print(f"runs: {runs} each, update available (1.0 -> 1.1)")
print(f"helper, whole run:   median {median(ours):7.1f} ms  p90 {p90(ours):7.1f} ms")
print(f"two DNF commands:    median {median(direct):7.1f} ms  p90 {p90(direct):7.1f} ms")
print(f"ratio of medians:    {statistics.median(ours) / statistics.median(direct):.3f} (goal <= 1.05)")
print(f"helper's own CPU:    median {statistics.median(cpu):.2f} ms  max {max(cpu):.2f} ms (goal < 10 ms)")
EOF
"$here/tests/harness/with-dnf-scene" "$scene" /usr/bin/python3 "$scene/runner.py" "$scene" "$helper" "$runs"
