"""The table of scripts/bench: every figure of one run next to its reference, the ratio and whether
the goal holds; everything, with the machine and the lengths used, also goes to a JSON file.

    report.py CORE_JSON INSTALL_JSON CLIENT_JSON REFERENCE_INSTALL_SECONDS OUT_JSON

CORE_JSON is Google Benchmark's JSON of bench_core, INSTALL_JSON the line of bench_install,
CLIENT_JSON the line of client_run.js, REFERENCE_INSTALL_SECONDS the seconds of each
curl + sha256sum + unzip round, comma-separated. Exits 3 when a goal is missed.
"""
import datetime
import json
import os
import statistics
import sys

MB = 1_000_000
# How far the second half of the memory run may rise above the first half's peak: page-sized noise.
RSS_SLACK_BYTES = 256 * 1024


def machine():
    with open("/proc/cpuinfo", encoding="utf-8") as info:
        models = [line.split(":", 1)[1].strip() for line in info if line.startswith("model name")]
    return {
        "cpu": models[0] if models else "unknown",
        "cores": os.cpu_count(),
        "date": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
    }


def core_micros(core):
    """Microseconds per call by benchmark name. CPU time: on a shared machine the time the thread
    waited for a core is not the call's cost. The settings write waits for the disk: real time."""
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}

    def cost(benchmark):
        clock = "real_time" if benchmark["name"] == "SettingsWrite" else "cpu_time"
        return benchmark[clock] * scale[benchmark["time_unit"]]

    return {benchmark["name"]: cost(benchmark) for benchmark in core["benchmarks"]}


# Each row: (figure, measured, reference, ratio, goal, holds: True/False, None when only recorded).

def state_row(micros):
    state = micros["StateSnapshotAndJSON"]
    return ("State snapshot + JSON text", f"{state:.1f} µs", "—", "—", "< 20 µs", state < 20)


def throughput_rows(client):
    seconds = client["lengths"]["seconds"]
    rate, bare = client["state_requests_per_second"], client["bare_requests_per_second"]
    cost, bare_cost = client["state_cpu_us_per_request"], client["bare_cpu_us_per_request"]
    return [
        (f"/api/state, wrk -c4, {seconds:g} s", f"{rate:,.0f} req/s", f"{bare:,.0f} req/s (bare server)",
         f"{rate / bare:.2f}", "≥ 0.80", rate / bare >= 0.8),
        ("/api/state, server CPU per request", f"{cost:.1f} µs", f"{bare_cost:.1f} µs (bare server)",
         f"{cost / bare_cost:.2f}×", "recorded", None),
    ]


def streams_row(client):
    lengths = client["lengths"]
    streams, idle = client["streams_cpu_percent"], client["idle_cpu_percent"]
    return (f"CPU, {lengths['streams']:g} event streams, {lengths['streamSeconds']:g} s", f"{streams:.2f} % of a core",
            f"{idle:.2f} % (idle client)", f"{streams - idle:+.2f} %", "< 2 % above idle", streams - idle < 2)


def memory_rows(client):
    samples = client["rss_samples_bytes"]
    half = max(1, len(samples) // 2)
    # Growth: the second half of the run above the first half's peak (start-up settling is allowed).
    growth = max(samples[half:] or samples) - max(samples[:half])
    # The goal is what being connected costs: the peak above the same client right after start.
    above_start = max(samples) - client["rss_start_bytes"]
    return [
        (f"RSS connected, {client['lengths']['memorySeconds']:g} s traffic (first/last/max)",
         f"{samples[0] / MB:.1f} / {samples[-1] / MB:.1f} / {max(samples) / MB:.1f} MB",
         f"{client['rss_start_bytes'] / MB:.1f} MB (at start)",
         f"{above_start / MB:+.1f} MB, late growth {growth / MB:+.2f} MB",
         "< 15 MB above start, no growth", above_start < 15 * MB and growth <= RSS_SLACK_BYTES),
        ("RSS at the end: anonymous / file-backed",
         f"{client['rss_end_anon_bytes'] / MB:.1f} / {client['rss_end_file_bytes'] / MB:.1f} MB", "—", "—",
         "recorded", None),
    ]


def connect_row(client):
    connects = client["connect_ms"]
    reference = statistics.median(client["allocation_ms"]) + statistics.median(client["probe_ms"])
    above = statistics.median(connects) - reference
    return (f"connect, {len(connects)} times (best/median)",
            f"{min(connects):.0f} / {statistics.median(connects):.0f} ms",
            f"{reference:.0f} ms (allocation + probe)", f"{above:+.0f} ms", "< 50 ms above", above < 50)


def install_row(install, reference_seconds):
    best, best_reference = min(install["install_seconds"]), min(reference_seconds)
    return (f"bypass install, {install['bytes'] / MB:.0f} MB, best of {len(reference_seconds)}", f"{best * 1000:.0f} ms",
            f"{best_reference * 1000:.0f} ms (curl + sha256sum + unzip)", f"{best / best_reference:.2f}×", "≤ 1.1×",
            best / best_reference <= 1.1)


def recorded_rows(micros):
    return [
        ("token vault seal + unseal", f"{micros['VaultSealUnseal']:.1f} µs", "—", "—", "recorded", None),
        ("settings write (state.json)", f"{micros['SettingsWrite']:.0f} µs", "—", "—", "recorded", None),
    ]


def rows(core, install, client, reference_seconds):
    micros = core_micros(core)
    return [state_row(micros), *throughput_rows(client), streams_row(client), *memory_rows(client),
            connect_row(client), install_row(install, reference_seconds), *recorded_rows(micros)]


def table(lines):
    header = ("Figure", "Measured", "Reference (same run)", "Ratio", "Goal", "")
    verdict = {True: "ok", False: "MISSED", None: "—"}
    cells = [header] + [(*line[:5], verdict[line[5]]) for line in lines]
    widths = [max(len(row[i]) for row in cells) for i in range(len(header))]
    return "\n".join("  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip() for row in cells)


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def main(core_path, install_path, client_path, reference_install, out_path):
    core, install, client = load(core_path), load(install_path), load(client_path)
    reference_seconds = [float(value) for value in reference_install.split(",")]
    lines = rows(core, install, client, reference_seconds)
    where = machine()
    print(f"{where['cpu']}, {where['cores']} cores, {where['date']}")
    print("lengths: " + ", ".join(f"{name} {value:g}" for name, value in client["lengths"].items()) +
          f", install rounds {len(reference_seconds)}")
    print(table(lines))
    results = {
        "machine": where,
        "lengths": {**client["lengths"], "installRounds": len(reference_seconds), "installBytes": install["bytes"]},
        "goals": [dict(zip(("figure", "measured", "reference", "ratio", "goal", "holds"), line)) for line in lines],
        "core": {b["name"]: {"real_time": b["real_time"], "cpu_time": b["cpu_time"], "unit": b["time_unit"]}
                 for b in core["benchmarks"]},
        "install": {**install, "reference_seconds": reference_seconds},
        "client": client,
    }
    with open(out_path, "w", encoding="utf-8") as out:
        json.dump(results, out, indent=2, ensure_ascii=False)
    return 3 if any(line[5] is False for line in lines) else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:6]))
