#!/usr/bin/python3
"""Idle cost of the main window: CPU of the program and its web processes
while the meeting list is shown and nothing changes, beside a bare WebKitGTK
window with a static page measured over the same seconds.

    tests/harness/with-desktop tests/harness/with-pulse /usr/bin/python3 bench/idle_cost.py build/<dir>/src/nupi [SECONDS] [RUNS]

The program runs signed in against make run's stand-in (its demo meetings),
in a private home. After the list shows and a settling pause, both process
trees are read from /proc at the start and the end of the window (default
60 s). Prints each tree's CPU as a share of one core (by process from the
kernel's ticks, by thread from the scheduler's exact count), their ratios,
and what woke the main page during the window: timers set, animation
frames, the native commands and the fetches it sent, by caller, the
animations running and the changes to the document.

Diagnosis only: IDLE_STOP_TIMERS=1 ends every timer of the page first (what
they cost); IDLE_EVAL='script' runs a script of one's own in the page after
that (a single interval posting one command, say, to weigh one wake);
IDLE_TRACE='strace -f -c -o FILE -p {pid}' runs a tracer over the window
({pid} the program, {web} its web process; `perf record -g -p {web}` too).

The kernel counts CPU in clock ticks (10 ms): over 60 s one tick is 0.017 %
of a core, about a sixth of the bare window's whole figure, so compare
several runs. What the page's code cannot see (the engine's own memory
polls and allocator scavenging) shows with perf or strace on the web
process during the window.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
sys.path.insert(0, os.path.join(ROOT, "shell", "tests"))
from control_client import ControlClient  # noqa: E402

TITLE = "Weekly product sync"
TICK = os.sysconf("SC_CLK_TCK")

# Counts, by the first caller outside this probe, every timer set, every
# animation frame asked for and every native command sent from now on.
PROBE = r"""
if (window.__idle) return true;
const seen = window.__idle = { timers: {}, frames: {}, commands: {}, fetches: {}, from: performance.now() };
const caller = () => {
  const lines = (new Error().stack || '').split('\n').slice(2).filter((l) => !l.includes('__idle'));
  return (lines[0] || '?').trim().replace(/^at /, '').replace(/nupi-app:\/\/localhost\//, '').slice(0, 120);
};
const count = (m, k) => { m[k] = (m[k] || 0) + 1; };
const st = window.setTimeout, si = window.setInterval, raf = window.requestAnimationFrame;
window.setTimeout = function (f, ms, ...a) { count(seen.timers, 'timeout ' + (ms | 0) + ' ms ' + caller()); return st.call(this, f, ms, ...a); };
window.setInterval = function (f, ms, ...a) { count(seen.timers, 'interval ' + (ms | 0) + ' ms ' + caller()); return si.call(this, f, ms, ...a); };
window.requestAnimationFrame = function (f) { count(seen.frames, caller()); return raf.call(this, f); };
// The bridge is frozen, but its channel's method is looked up at each call.
const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.nupi;
if (channel) {
  const post = channel.postMessage.bind(channel);
  channel.postMessage = (m) => { try { count(seen.commands, JSON.parse(m).cmd); } catch (e) { count(seen.commands, '?'); } return post(m); };
}
seen.mutations = 0;
new MutationObserver((list) => { seen.mutations += list.length; }).observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
seen.animations = () => document.getAnimations().filter((a) => a.playState === 'running').map((a) => (a.animationName || a.constructor.name) + ' on ' + (a.effect && a.effect.target ? a.effect.target.className || a.effect.target.tagName : '?'));
return true;
"""

# What the probe saw, with the fetches since it started (resource timing).
RESULT = r"""
const s = window.__idle;
if (!s) return null;
for (const e of performance.getEntriesByType('resource')) {
  if (e.startTime < s.from) continue;
  let k = e.name;
  try { const u = new URL(e.name); k = u.host + u.pathname.replace(/[0-9a-f-]{20,}/g, '{id}'); } catch (x) {}
  s.fetches[k] = (s.fetches[k] || 0) + 1;
}
return { timers: s.timers, frames: s.frames, commands: s.commands, fetches: s.fetches, animations: s.animations(), mutations: s.mutations };
"""

def tree(root):
    """The pids of root and all its descendants."""
    parent = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                s = f.read()
            parent[int(d)] = int(s[s.rindex(")") + 2:].split()[1])
        except (OSError, ValueError):
            pass
    out, todo = set(), [root]
    while todo:
        p = todo.pop()
        out.add(p)
        todo.extend(c for c, pp in parent.items() if pp == p and c not in out)
    return out


def cpu_ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            s = f.read()
        fields = s[s.rindex(")") + 2:].split()
        # utime, stime, and the waited-for children's cutime, cstime.
        return sum(int(x) for x in fields[11:15])
    except (OSError, ValueError):
        return None


def sample(root):
    return {p: t for p in tree(root) if (t := cpu_ticks(p)) is not None}


def used(before, after):
    """Ticks spent between two samples. A process reaped meanwhile hands its
    whole count to its parent's children figures, so what it had spent
    before the window comes off again."""
    total = sum(t - before.get(p, 0) for p, t in after.items())
    return total - sum(t for p, t in before.items() if p not in after)


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def by_name(before, after):
    """Ticks spent per process name (the program, its web and network processes)."""
    out = {}
    for p, t in after.items():
        name = comm(p)
        out[name] = out.get(name, 0) + t - before.get(p, 0)
    return out


def threads(pids):
    """Nanoseconds on a CPU so far per thread of pids, keyed by (pid, tid,
    process name, thread name). The scheduler's own count is exact where the
    ticks of one thread round its few milliseconds away."""
    out = {}
    for p in pids:
        proc = comm(p)
        try:
            tasks = os.listdir(f"/proc/{p}/task")
        except OSError:
            continue
        for t in tasks:
            try:
                with open(f"/proc/{p}/task/{t}/comm") as f:
                    name = f.read().strip()
                with open(f"/proc/{p}/task/{t}/schedstat") as f:
                    out[(p, int(t), proc, name)] = int(f.read().split()[0])
            except (OSError, ValueError, IndexError):
                continue
    return out


def by_thread(before, after):
    """Seconds on a CPU per process and thread name, threads of one name
    added up; a thread born in the window counts from its start, one that
    ended in it does not count."""
    out = {}
    for k, t in after.items():
        name = f"{k[2]}/{k[3]}"
        out[name] = out.get(name, 0) + (t - before.get(k, 0)) / 1e9
    return {k: v for k, v in out.items() if v > 0}


def program_env(home, base):
    env = dict(os.environ, HOME=home, NUPI_TEST_SOCKET=os.path.join(home, "control.sock"), NUPI_TEST_API_BASE=base)
    for k in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"):
        env[k] = os.path.join(home, k.lower())
        os.makedirs(env[k])
    return env


def one(program, seconds, base):
    home = tempfile.mkdtemp(prefix="nupi-bench-idle-")
    procs = []
    try:
        env = program_env(home, base)
        nupi = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(nupi)
        c = ControlClient.connect(env["NUPI_TEST_SOCKET"], 60)
        c.wait_until("main", "return document.getElementById('app')?.dataset.ready === 'true'", 60)
        c.eval("main", "localStorage.setItem('nupi.session', JSON.stringify({ token: 'tok-session', user: { id: 'u-me' } }));"
                       " setTimeout(() => location.reload(), 0); return true")
        time.sleep(1)
        c.wait_until("main", "return [...document.querySelectorAll('#app *')].some((e) => e.childElementCount === 0 && "
                             "e.textContent.trim() === %s)" % json.dumps(TITLE), 60)
        bare = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "bare_webkit.py")], env=dict(os.environ, HOME=home),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(bare)
        # Let the first passes, loads and the bare window's first paint settle.
        time.sleep(8)
        if os.environ.get("IDLE_STOP_TIMERS") == "1":
            # Diagnosis only: every timer of the page ended, to see what they cost.
            c.eval("main", "for (let i = 1; i < 100000; i++) { clearInterval(i); clearTimeout(i); } return true")
        if os.environ.get("IDLE_EVAL"):
            # Diagnosis only: a script of one's own run in the page before the window.
            c.eval("main", os.environ["IDLE_EVAL"])
        c.eval("main", PROBE)
        a0, b0, t0 = sample(nupi.pid), sample(bare.pid), time.monotonic()
        at0, bt0 = threads(a0), threads(b0)
        trace = None
        if os.environ.get("IDLE_TRACE"):
            # Diagnosis only: a tracer over the window, given the program's pid
            # and its web process's ({pid}, {web}); its figures skew the CPU's.
            web = ",".join(str(p) for p in a0 if p != nupi.pid and comm(p) == "WebKitWebProces")
            trace = subprocess.Popen(os.environ["IDLE_TRACE"].format(pid=nupi.pid, web=web or nupi.pid), shell=True,
                                     start_new_session=True)
        time.sleep(seconds)
        if trace:
            os.killpg(trace.pid, signal.SIGINT)
            trace.wait(30)
        a1, b1, t1 = sample(nupi.pid), sample(bare.pid), time.monotonic()
        at1, bt1 = threads(a1), threads(b1)
        woke = c.eval("main", RESULT)
        shown = c.eval("main", "return [...document.querySelectorAll('#app *')].some((e) => e.childElementCount === 0 && "
                               "e.textContent.trim() === %s)" % json.dumps(TITLE))
        c.close()
        wall = t1 - t0
        share = lambda d: {k: v / TICK / wall for k, v in d.items()}  # noqa: E731
        return (used(a0, a1) / TICK / wall, used(b0, b1) / TICK / wall, woke, shown, share(by_name(a0, a1)), share(by_name(b0, b1)),
                {k: v / wall for k, v in by_thread(at0, at1).items()}, {k: v / wall for k, v in by_thread(bt0, bt1).items()})
    finally:
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(20)
                except subprocess.TimeoutExpired:
                    p.kill()
        shutil.rmtree(home, ignore_errors=True)


def main():
    program = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    standin = subprocess.Popen([os.path.join(ROOT, "scripts", "standin"), "--port", "0", "--exit-on-eof"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = json.loads(standin.stdout.readline())["port"]
        base = f"http://127.0.0.1:{port}"
        for run in range(runs):
            app, bare, woke, shown, parts, bare_parts, tasks, bare_tasks = one(program, seconds, base)
            print(f"run {run + 1}: {seconds:.0f} s idle, meeting list shown: {shown}")
            print(f"  nupi and its web processes: {100 * app:.2f} % of a core  "
                  + ", ".join(f"{k} {100 * v:.2f}" for k, v in sorted(parts.items())))
            print(f"  bare WebKitGTK window:      {100 * bare:.2f} % of a core  "
                  + ", ".join(f"{k} {100 * v:.2f}" for k, v in sorted(bare_parts.items())))
            for label, t in (("nupi threads", tasks), ("bare threads", bare_tasks)):
                top = sorted(t.items(), key=lambda kv: -kv[1])
                print(f"  {label} (scheduler's count): {100 * sum(t.values()):.3f} % in all; "
                      + ", ".join(f"{k} {100 * v:.3f}" for k, v in top[:10]))
            print(f"  ratio: {app / bare:.2f}" if bare > 0 else "  ratio: the bare window used no measurable CPU")
            if sum(bare_tasks.values()) > 0:
                print(f"  ratio by the scheduler's count: {sum(tasks.values()) / sum(bare_tasks.values()):.2f}")
            print(f"  running animations: {(woke or {}).get('animations')}; changes to the document: {(woke or {}).get('mutations')}")
            for kind in ("timers", "frames", "commands", "fetches"):
                got = sorted((woke or {}).get(kind, {}).items(), key=lambda kv: -kv[1])
                print(f"  {kind} in the window: {sum(n for _, n in got)}")
                for what, n in got[:12]:
                    print(f"    {n:6d}  {what}")
    finally:
        standin.stdin.close()
        standin.wait(10)


if __name__ == "__main__":
    main()
