#!/usr/bin/env python3
"""Prints the benchmark's tables (Markdown) from the results of bench/run.sh.

  report.py RESULTS.tsv CODEC.txt NOTES MESSAGES DEFAULT_MESSAGES CODEC_MB RUNS

RESULTS.tsv: workload, tool, run, wall s, user s, system s, peak RSS KB.
CODEC.txt: "tool figure value" lines (MB/s)."""
import os
import platform
import statistics
import subprocess
import sys


def load(path):
    runs = {}
    with open(path) as f:
        for line in f:
            workload, tool, _, wall, user, system, rss = line.split("\t")
            r = runs.setdefault((workload, tool), {"wall": [], "cpu": [], "rss": []})
            r["wall"].append(float(wall))
            r["cpu"].append(float(user) + float(system))
            r["rss"].append(int(rss) / 1024)
    return {k: {m: statistics.median(v) for m, v in r.items()} for k, r in runs.items()}


def machine():
    model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    curl = subprocess.run(["curl", "--version"], capture_output=True, text=True).stdout.split()[1]
    return (f"{os.cpu_count()} CPUs (nproc {len(os.sched_getaffinity(0))}), {model}; "
            f"Linux {platform.release()}; Python {platform.python_version()}; curl {curl}; "
            f"load average at the end {open('/proc/loadavg').read().split()[0]}")


def seconds(s):
    return f"{s:.2f} s" if s < 10 else f"{s:.1f} s"


def cell(r, extra=""):
    return f"{seconds(r['wall'])}{extra}, CPU {seconds(r['cpu'])}, {r['rss']:.0f} MB"


def main():
    results_path, codec_path, notes_path, messages, default_messages, codec_mb, runs = sys.argv[1:]
    messages, default_messages, codec_mb = int(messages), int(default_messages), int(codec_mb)
    r = load(results_path)
    codec = {}
    with open(codec_path) as f:
        for line in f:
            tool, name, value = line.split()
            codec[(tool, name)] = float(value)
    notes = set()
    if os.path.exists(notes_path):
        notes = {line.strip() for line in open(notes_path) if line.strip()}

    def rate(key, count):
        return count / r[key]["wall"]

    codec_bytes = codec_mb * 1_000_000
    core_enc = codec_bytes / r[("b64enc", "coreutils")]["wall"] / 1e6
    core_dec = codec_bytes / r[("b64dec", "coreutils")]["wall"] / 1e6
    zem_enc, zem_dec = codec[("zem", "base64_encode_MBps")], codec[("zem", "base64_decode_MBps")]
    py_enc, py_dec = codec[("python", "base64_encode_MBps")], codec[("python", "base64_decode_MBps")]

    print(f"Machine: {machine()}.")
    print(f"Medians of {runs} runs; wall time, CPU time (user + system) and peak memory (RSS) of the "
          "whole process. zem32 tuned: step interval 0, poll sleep 1 ms, body step delay 0, close pause "
          "and login pacing 0; default: the designed parameters.")
    for note in sorted(notes):
        print(f"Note: {note.replace('zem_bench: ', '')}.")
    print()
    print("| work | zem32 tuned | zem32 default | Python | curl |")
    print("|---|---|---|---|---|")
    many = []
    for t in ("zem", "python", "curl"):
        speed = rate(("many", t), messages)
        many.append(cell(r[("many", t)], f" ({speed:,.0f} msg/s)"))
    dm = r[("many", "zem-default")]
    default_many = (f"{seconds(dm['wall'])} for {default_messages} ({default_messages / dm['wall']:,.1f} msg/s), "
                    f"CPU {seconds(dm['cpu'])}, {dm['rss']:.0f} MB")
    print(f"| {messages:,} × 2 KB messages on one SMTP connection (smtp-sink) | {many[0]} | {default_many} "
          f"| {many[1]} (smtplib) | {many[2]} (libcurl, one handle) |")
    print(f"| one message with a 20 MB attachment (smtp-sink) | {cell(r[('attach', 'zem')])} "
          f"| {cell(r[('attach', 'zem-default')])} | {cell(r[('attach', 'python')])} (smtplib + email) "
          f"| {cell(r[('attach', 'curl')])} (`curl -F`) |")
    print(f"| retrieve + decode 50 × 1 MB messages from Dovecot | {cell(r[('pop3', 'zem')])} "
          f"| {cell(r[('pop3', 'zem-default')])} | {cell(r[('pop3', 'python')])} (poplib + email) "
          f"| {cell(r[('pop3', 'curl')])} (raw only) |")
    print(f"| base64 encode / decode {codec_mb} MB in memory | {zem_enc:,.0f} / {zem_dec:,.0f} MB/s | "
          f"— | {py_enc:,.0f} / {py_dec:,.0f} MB/s | coreutils (page cache to /dev/null): {core_enc:,.0f} / {core_dec:,.0f} MB/s |")
    print(f"| retrieval over loopback, 20 MB: quoted-printable attachment / text part through the parser "
          f"/ base64 attachment | {codec[('zem', 'retrieve_qp_MBps')]:,.0f} / "
          f"{codec[('zem', 'retrieve_text_MBps')]:,.0f} / {codec[('zem', 'retrieve_base64_MBps')]:,.0f} MB/s "
          f"| — | binascii.a2b_qp in memory: {codec[('python', 'qp_decode_MBps')]:,.0f} MB/s | — |")
    print(f"| MIME parser on a 50 MB mailbox in memory: base64 attachments / quoted-printable attachments "
          f"| {codec[('zem', 'parser_base64_MBps')]:,.0f} / {codec[('zem', 'parser_qp_MBps')]:,.0f} MB/s | — | — | — |")
    print()

    rows = []

    def goal(text, figure, ratio, target, met):
        rows.append(f"| {text} | {figure} | {ratio:.2f}× (goal {target}) | {'yes' if met else 'no'} |")

    zem_many, py_many = rate(("many", "zem"), messages), rate(("many", "python"), messages)
    goal(f"{messages:,} × 2 KB: at least 2× smtplib's throughput",
         f"{zem_many:,.0f} vs {py_many:,.0f} msg/s", zem_many / py_many, "≥ 2", zem_many >= 2 * py_many)
    za, ca = r[("attach", "zem")], r[("attach", "curl")]
    goal("20 MB attachment: wall time not above curl's", f"{seconds(za['wall'])} vs {seconds(ca['wall'])}",
         ca["wall"] / za["wall"], "≥ 1", za["wall"] <= ca["wall"])
    rows.append(f"| 20 MB attachment: memory stays constant | {za['rss']:.0f} MB peak for a 20 MB file "
                f"| | {'yes' if za['rss'] < 20 else 'no'} |")
    zp, pp, cp = r[("pop3", "zem")], r[("pop3", "python")], r[("pop3", "curl")]
    goal("50 MB retrieval + decoding: at least 2× poplib + email", f"{seconds(zp['wall'])} vs {seconds(pp['wall'])}",
         pp["wall"] / zp["wall"], "≥ 2", pp["wall"] >= 2 * zp["wall"])
    goal("50 MB retrieval + decoding: within 2× of curl's raw retrieval",
         f"{seconds(zp['wall'])} vs {seconds(cp['wall'])}", cp["wall"] / zp["wall"], "≥ 0.5",
         zp["wall"] <= 2 * cp["wall"])
    for name, ours, core in (("encode", zem_enc, core_enc), ("decode", zem_dec, core_dec)):
        goal(f"base64 {name}: 1 GB/s or more", f"{ours:,.0f} MB/s", ours / 1000, "≥ 1", ours >= 1000)
        goal(f"base64 {name}: not slower than coreutils", f"{ours:,.0f} vs {core:,.0f} MB/s", ours / core,
             "≥ 1", ours >= core)
    for name, key in (("quoted-printable (parser, in memory)", "parser_qp_MBps"),
                      ("MIME parser (in memory)", "parser_base64_MBps")):
        v = codec[("zem", key)]
        goal(f"{name}: 500 MB/s or more", f"{v:,.0f} MB/s", v / 500, "≥ 1", v >= 500)
    print("Ratios: zem32 tuned's speed over the peer's, or over the goal's figure.")
    print()
    print("| goal | figures (zem32 tuned vs peer) | ratio | met |")
    print("|---|---|---|---|")
    print("\n".join(rows))


if __name__ == "__main__":
    main()
