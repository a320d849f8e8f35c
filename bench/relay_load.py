#!/usr/bin/env python3
"""One relay throughput run: N messages injected over SMTP into the server under test, which
must pass them on to an smtp-sink that runs with -c and writes its counters to SINK_LOG.

The messages are spread evenly over DOMAINS recipient domains (bench@d1.SUFFIX ...), one
smtp-source per domain (smtp-source has a single recipient address), together holding
SESSIONS concurrent sessions. The clock starts just before the first smtp-source starts and
stops when the sink's message counter has grown by N; the time all injections were accepted
is noted too. Prints one JSON line; the exit status is 1 when the run failed (the line then
has "error").

usage: relay_load.py SINK_LOG PORT N SIZE DOMAINS [--sessions S] [--suffix relay.test]
                     [--label L] [--server-pid P] [--harness DIR] [--timeout SECONDS]
                     [--sender ADDRESS]

--sender is the envelope sender and the From: of every message (a domain of the server
makes it sign them).
"""
import argparse
import json
import os
import re
import subprocess
import sys
import time

POLL_SECONDS = 0.005
COUNTER = re.compile(rb"mesg=(\d+)")


def sink_count(log_path):
    """The sink's latest message counter (0 before its first session ended)."""
    with open(log_path, "rb") as log:
        try:
            log.seek(-256, os.SEEK_END)
        except OSError:
            log.seek(0)
        counts = COUNTER.findall(log.read())
    return int(counts[-1]) if counts else 0


def server_cpu(harness, pid):
    """CPU seconds of the server's process tree, by the shared harness's reader; None
    without a pid."""
    if not pid or not harness:
        return None
    sys.path.insert(0, os.path.join(harness, "load"))
    import mailproto  # the harness's own /proc reader, used where it lies

    stats = mailproto.tree_stats([pid])
    return stats["cpu_s"] if stats else None


def injectors(args):
    """The smtp-source command lines: one per domain, N and SESSIONS shared out evenly."""
    commands = []
    for k in range(args.domains):
        count = args.n // args.domains + (1 if k < args.n % args.domains else 0)
        sessions = max(1, args.sessions // args.domains + (1 if k < args.sessions % args.domains
                                                           else 0))
        if count == 0:
            continue
        commands.append([
            "smtp-source", "-s", str(min(sessions, count)), "-m", str(count),
            "-l", str(args.size), "-M", "source.bench.test", "-f", args.sender,
            "-t", "bench@d%d.%s" % (k + 1, args.suffix), "127.0.0.1:%d" % args.port])
    return commands


def run(args):
    result = {"label": args.label, "n": args.n, "size": args.size, "domains": args.domains,
              "sessions": args.sessions}
    baseline = sink_count(args.sink_log)
    cpu_before = server_cpu(args.harness, args.server_pid)
    start = time.monotonic()
    deadline = start + args.timeout
    sources = [subprocess.Popen(c, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
               for c in injectors(args)]
    injected_at = None
    received = 0
    while time.monotonic() < deadline:
        if injected_at is None and all(p.poll() is not None for p in sources):
            injected_at = time.monotonic()
            failed = [p for p in sources if p.returncode != 0]
            if failed:
                result["error"] = "smtp-source: " + failed[0].stderr.read().decode(
                    "utf-8", "replace").strip()[:300]
                break
        received = sink_count(args.sink_log) - baseline
        if received >= args.n:
            break
        time.sleep(POLL_SECONDS)
    end = time.monotonic()
    for p in sources:
        if p.poll() is None:
            p.kill()
        p.wait()
    cpu_after = server_cpu(args.harness, args.server_pid)
    result["received"] = received
    if "error" not in result and received < args.n:
        result["error"] = "timeout: the sink got %d of %d" % (received, args.n)
    seconds = end - start
    result["relay_s"] = round(seconds, 4)
    if injected_at is not None:
        result["inject_s"] = round(injected_at - start, 4)
    if "error" not in result:
        result["msgs_per_s"] = round(args.n / seconds, 2)
        result["mb_per_s"] = round(args.n * args.size / 1e6 / seconds, 3)
    if cpu_before is not None and cpu_after is not None:
        result["server_cpu_ms_per_msg"] = round((cpu_after - cpu_before) * 1000 / args.n, 3)
    print(json.dumps(result), flush=True)
    return 1 if "error" in result else 0


def main():
    parser = argparse.ArgumentParser(description="one relay throughput run")
    parser.add_argument("sink_log")
    parser.add_argument("port", type=int, help="the server's SMTP port on 127.0.0.1")
    parser.add_argument("n", type=int)
    parser.add_argument("size", type=int, help="smtp-source payload bytes per message")
    parser.add_argument("domains", type=int)
    parser.add_argument("--sessions", type=int, default=16)
    parser.add_argument("--suffix", default="relay.test")
    parser.add_argument("--label", default="server")
    parser.add_argument("--server-pid", type=int)
    parser.add_argument("--harness", help="the shared peer benchmark folder, for CPU figures")
    parser.add_argument("--timeout", type=float, default=300.0)
    parser.add_argument("--sender", default="bench@source.bench.test")
    args = parser.parse_args()
    if args.n < 1 or args.domains < 1 or args.sessions < 1:
        parser.error("N, DOMAINS and SESSIONS must be positive")
    sys.exit(run(args))


if __name__ == "__main__":
    main()
