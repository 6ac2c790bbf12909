#!/usr/bin/env python3
"""Turns bench/run's raw loadgen results into <out>.json and <out>.md.

Every figure is the median over the repetitions with its min-max range; the
ratios compare medians (bridge over minimal relay, bridge over direct UDP).
"""
import argparse
import datetime
import json
import os
import platform
import statistics

TARGETS = ("bridge", "minimal", "direct")
TARGET_NAMES = {"bridge": "bridge", "minimal": "minimal relay", "direct": "direct UDP",
                "bridge-batch500": "bridge, --batch-delay 500"}
# The game tick also runs the bridge with its opt-in batching delay, beside the default.
BATCH = "bridge-batch500"
GAMETICK_TARGETS = ("bridge", BATCH, "minimal", "direct")
# The data channel's game tick (wsbridge-channel-load) and the same load over
# the same bridge's WebSocket.
CHANNEL_TARGETS = (("channel", "data channel"), ("channel-websocket", "WebSocket"))


def stat(values):
    values = [v for v in values if v is not None]
    if not values:
        return None
    return {"median": statistics.median(values), "min": min(values), "max": max(values), "n": len(values)}


def get(result, path):
    node = result
    for key in path.split("."):
        if not isinstance(node, dict) or key not in node or node[key] is None:
            return None
        node = node[key]
    return node


# (scenario, metric label, path in a loadgen result, unit, lower is better)
FIGURES = [
    ("pingpong_1", "round trip p50", "latency_us.p50", "µs", True),
    ("pingpong_1", "round trip p90", "latency_us.p90", "µs", True),
    ("pingpong_1", "round trip p99", "latency_us.p99", "µs", True),
    ("pingpong_1", "round trip p99.9", "latency_us.p999", "µs", True),
    ("pingpong_1", "round trips/s", "round_trips_per_s", "/s", False),
    ("pingpong_1", "CPU s per million datagrams", "cpu_s_per_million_datagrams", "s", True),
    ("pingpong_64", "round trip p50", "latency_us.p50", "µs", True),
    ("pingpong_64", "round trip p90", "latency_us.p90", "µs", True),
    ("pingpong_64", "round trip p99", "latency_us.p99", "µs", True),
    ("pingpong_64", "round trip p99.9", "latency_us.p999", "µs", True),
    ("pingpong_64", "round trips/s", "round_trips_per_s", "/s", False),
    ("pingpong_64", "CPU s per million datagrams", "cpu_s_per_million_datagrams", "s", True),
    ("window_16", "datagrams/s", "datagrams_per_s", "/s", False),
    ("window_16", "MB/s", "mb_per_s", "MB/s", False),
    ("window_16", "CPU s per million datagrams", "cpu_s_per_million_datagrams", "s", True),
    ("window_1", "datagrams/s", "datagrams_per_s", "/s", False),
    ("window_4", "datagrams/s", "datagrams_per_s", "/s", False),
    ("window_64", "datagrams/s", "datagrams_per_s", "/s", False),
    ("window_64", "CPU s per million datagrams", "cpu_s_per_million_datagrams", "s", True),
    ("setup_32", "set-ups/s", "setups_per_s", "/s", False),
    ("setup_32", "set-up p50", "latency_us.p50", "µs", True),
    ("setup_32", "set-up p99", "latency_us.p99", "µs", True),
    ("setup_32", "target CPU µs per set-up", "cpu_us_per_setup", "µs", True),
    ("gametick", "round trip p50", "latency_us.p50", "µs", True),
    ("gametick", "round trip p99", "latency_us.p99", "µs", True),
    ("gametick", "round trip p99.9", "latency_us.p999", "µs", True),
    ("gametick", "CPU µs per relayed datagram", "cpu_us_per_datagram", "µs", True),
    ("gametick", "players per core at 30 Hz", "players_per_core", "", False),
]

# The bridge serving wss:// itself (--tls-cert), beside the same bridge in
# plain ws://, in the same repetitions.
TLS_FIGURES = [
    ("setup_32", "set-ups/s", "setups_per_s", "/s"),
    ("setup_32", "target CPU µs per set-up", "cpu_us_per_setup", "µs"),
    ("pingpong_64", "round trip p50", "latency_us.p50", "µs"),
    ("pingpong_64", "round trip p99", "latency_us.p99", "µs"),
    ("pingpong_64", "CPU s per million datagrams", "cpu_s_per_million_datagrams", "s"),
    ("window_16", "datagrams/s", "datagrams_per_s", "/s"),
    ("window_16", "CPU s per million datagrams", "cpu_s_per_million_datagrams", "s"),
]


def tls_summary(by):
    rows = []
    for scenario, label, path, unit in TLS_FIGURES:
        plain = stat([get(r, path) for r in by.get((scenario, "bridge"), [])])
        tls = stat([get(r, path) for r in by.get((scenario, "bridge-tls"), [])])
        if tls:
            rows.append({"scenario": scenario, "metric": label, "unit": unit, "plain": plain, "tls": tls,
                         "tls_over_plain": ratio(tls, plain)})
    return rows


def idle_markdown(idle, title, opened):
    md = [f"## {title}\n",
          f"{opened}, one echo on each, held 2 s, then all closed; RSS and descriptors from /proc/PID/status "
          "and /proc/PID/fd. The first round is the figure: later ones reuse the memory the first one freed.\n",
          "| Round | Connections | RSS before | RSS open | RSS after close | RSS per connection | "
          "Descriptors before / open / after | Descriptors per connection |",
          "|---|---|---|---|---|---|---|---|"]
    for r in idle.get("rounds", []):
        md.append(f"| {r['round']} | {r['opened']:,} (failed {r['failed']}) | {r['before']['rss_kib']:,} KiB | "
                  f"{r['open']['rss_kib']:,} KiB | {r['after']['rss_kib']:,} KiB | "
                  f"{r['rss_bytes_per_conn']:,.0f} B | {r['before']['fds']} / {r['open']['fds']:,} / "
                  f"{r['after']['fds']} | {r['fds_per_conn']:.2f} |")
    md.append("")
    return md


def tls_markdown(rows):
    md = ["## Native TLS (wss://, --tls-cert)\n",
          "The same bridge serving TLS itself (ECDSA P-256 certificate, TLS 1.3, the client verifying it), "
          "in the same repetitions as the plain runs above. A set-up adds the TLS handshake.\n",
          "| Scenario | Figure | Plain ws:// | TLS wss:// | TLS / plain |", "|---|---|---|---|---|"]
    for row in rows:
        r = row["tls_over_plain"]
        md.append(f"| {SCENARIO_NAMES.get(row['scenario'], row['scenario'])} | {row['metric']} | "
                  f"{fmt_stat(row['plain'])} | {fmt_stat(row['tls'])} | {'–' if r is None else f'{r:.2f}x'} |")
    md.append("")
    return md


# Sections of their own, not rows of the main table.
OWN_SECTION = ("gametick",)

SCENARIO_NAMES = {
    "pingpong_1": "ping-pong, 1 connection, 64 B",
    "pingpong_64": "ping-pong, 64 connections, 64 B",
    "window_16": "throughput, 16 conns x 32 in flight, 1,200 B",
    "window_1": "throughput, 1 conn x 32 in flight, 1,200 B",
    "window_4": "throughput, 4 conns x 32 in flight, 1,200 B",
    "window_64": "throughput, 64 conns x 32 in flight, 1,200 B",
    "setup_32": "connection set-up, 32 at a time",
    "gametick": "game tick, 30 Hz x 2 ports, 120 B",
}

# Percentiles whose difference from direct UDP, run by run, is the latency a relay adds.
ADDED = [("p50", "latency_us.p50"), ("p99", "latency_us.p99"), ("p99.9", "latency_us.p999")]


def fmt(v, unit=""):
    if v is None:
        return "–"
    if abs(v) >= 1000:
        return f"{v:,.0f}"
    if abs(v) >= 100:
        return f"{v:.0f}"
    if abs(v) >= 10:
        return f"{v:.1f}"
    return f"{v:.2f}"


def fmt_stat(s):
    if s is None:
        return "–"
    if s["n"] == 1:
        return fmt(s["median"])
    return f"{fmt(s['median'])} ({fmt(s['min'])}–{fmt(s['max'])})"


def ratio(a, b):
    if a is None or b is None or not b["median"]:
        return None
    return a["median"] / b["median"]


def gametick_is_result(r):
    """A game-tick run measures its target only if the generator kept its schedule
    and every connection opened, ran and finished without an error."""
    return bool((r.get("schedule") or {}).get("kept")) and not r.get("open_failed") and not r.get("conn_errors") \
        and r.get("finished") == r.get("opened")


def gametick_summary(runs):
    """Per target: loss, schedule, and the latency added over direct UDP in the
    same repetition."""
    by_rep = {}
    for r in runs:
        if r["scenario"] == "gametick":
            by_rep.setdefault(r["rep"], {})[r["result"]["target"]] = r["result"]
    if not by_rep:
        return None
    out = {}
    for t in GAMETICK_TARGETS:
        rs = [rep[t] for rep in by_rep.values() if t in rep]
        if not rs:
            continue
        added = {}
        if t != "direct":
            for label, path in ADDED:
                added[label] = stat([get(rep[t], path) - get(rep["direct"], path) for rep in by_rep.values()
                                     if get(rep.get(t, {}), path) is not None
                                     and get(rep.get("direct", {}), path) is not None])
        schedule = [r.get("schedule") or {} for r in rs]
        out[t] = {
            "runs": len(rs),
            "results": sum(gametick_is_result(r) for r in rs),
            "kept_schedule": sum(bool(s.get("kept")) for s in schedule),
            "sent": sum(r["sent"] for r in rs),
            "lost": sum(r["lost"] for r in rs),
            "conns_with_loss": sum(r.get("conns_with_loss", 0) for r in rs),
            "added_over_direct_us": added,
            "tick_lateness_p99_us": stat([get(s, "lateness_us.p99") for s in schedule]),
            "ticks": sum(s.get("ticks", 0) for s in schedule),
            "ticks_late": sum(s.get("late", 0) for s in schedule),
            "ticks_behind": sum(s.get("behind", 0) for s in schedule),
            "conns": rs[0]["conns"], "duration_s": rs[0]["duration_s"], "rate_hz": rs[0].get("rate_hz"),
        }
    return out


def gametick_markdown(figures, gt):
    rows = figures.get("gametick", {})
    first = next(iter(gt.values()))
    md = [f"## Game tick: {first['conns']:,} connections x {first['rate_hz']:.0f} Hz x 2 ports, "
          f"{first['duration_s']:.0f} s\n"]
    md.append("Every connection sends one 120 B datagram to each of the two ports per tick, on a timer, the "
              "connections' phases spread evenly over a tick; each port has its own echo server. Round trip per "
              "datagram; added = the target's percentile minus direct UDP's in the same repetition. CPU is the "
              "target's utime+stime over the measured interval per datagram relayed (either way); a player "
              "relays 120 a second. Loss: sent minus echoed, per connection, 1 s after its last send.\n")
    not_results = [TARGET_NAMES[t] for t, g in gt.items() if g["results"] < g["runs"]]
    if not_results:
        md.append(f"**Not a result for {', '.join(not_results)}:** the load generator fell behind its schedule "
                  "(or a connection failed) in at least one run, so those figures measure the generator, "
                  "not the target.\n")
    present = [t for t in GAMETICK_TARGETS if t in gt]
    md.append("| Figure | " + " | ".join(TARGET_NAMES[t][0].upper() + TARGET_NAMES[t][1:] for t in present) + " |")
    md.append("|---|" + "---|" * len(present))

    def line(label, cell):
        md.append(f"| {label} | " + " | ".join(cell(t) for t in present) + " |")

    for label in ("round trip p50", "round trip p99", "round trip p99.9"):
        line(f"{label} (µs)", lambda t, label=label: fmt_stat((rows.get(label) or {}).get(t)))
    for label, _ in ADDED:
        line(f"added over direct UDP, {label} (µs)",
             lambda t, label=label: fmt_stat(gt[t]["added_over_direct_us"].get(label)) if t != "direct" else "–")
    line("lost / sent", lambda t: f"{gt[t]['lost']:,} / {gt[t]['sent']:,}"
         + (f" ({gt[t]['conns_with_loss']} connections)" if gt[t]["lost"] else ""))
    line("CPU µs per relayed datagram", lambda t: fmt_stat((rows.get("CPU µs per relayed datagram") or {}).get(t)))
    line("**players per core at 30 Hz**", lambda t: fmt_stat((rows.get("players per core at 30 Hz") or {}).get(t)))
    line("tick lateness p99 (µs)", lambda t: fmt_stat(gt[t]["tick_lateness_p99_us"]))
    line("generator kept schedule", lambda t: ("yes" if gt[t]["kept_schedule"] == gt[t]["runs"] else
                                               f"**no** ({gt[t]['runs'] - gt[t]['kept_schedule']} of "
                                               f"{gt[t]['runs']} runs; {gt[t]['ticks_late']:,} of "
                                               f"{gt[t]['ticks']:,} ticks late, {gt[t]['ticks_behind']:,} behind)"))
    line("a result", lambda t: "yes" if gt[t]["results"] == gt[t]["runs"] else "**no**")
    md.append("")
    return md


CHANNEL_FIGURES = [
    ("round trip p50 (µs)", "latency_us.p50", "µs"),
    ("round trip p99 (µs)", "latency_us.p99", "µs"),
    ("round trip p99.9 (µs)", "latency_us.p999", "µs"),
    ("CPU µs per relayed datagram", "cpu_us_per_datagram", "µs"),
    ("players per core at 30 Hz", "players_per_core", ""),
    ("set-up of every player (s)", "open_seconds", "s"),
]


def worker_shares(r):
    """The bridge's threads that worked during a run, busiest first, as shares of a core."""
    return [t["share_of_a_core"] for t in r.get("target_threads", []) if t["share_of_a_core"] >= 0.01]


def channel_summary(runs):
    """Per path: the figures over the repetitions, loss, schedule, consent
    checks, and the bridge's busiest threads; the ratio of the channel's CPU
    per datagram to the WebSocket's, from the runs that are results."""
    rs = {t: [r["result"] for r in runs if r["scenario"] == "channel_gametick" and r["result"]["target"] == t]
          for t, _ in CHANNEL_TARGETS}
    if not any(rs.values()):
        return None
    out = {}
    for t, name in CHANNEL_TARGETS:
        results = rs[t]
        if not results:
            continue
        counted = [r for r in results if gametick_is_result(r)]
        shares = [worker_shares(r) for r in results]
        out[t] = {
            "name": name, "runs": len(results), "results": len(counted),
            "figures": {label: stat([get(r, path) for r in counted]) for label, path, _ in CHANNEL_FIGURES},
            "kept_schedule": sum(bool(get(r, "schedule.kept")) for r in results),
            "sent": sum(r["sent"] for r in results), "lost": sum(r["lost"] for r in results),
            "bad": sum(r["bad"] for r in results), "conn_errors": sum(r["conn_errors"] for r in results),
            "open_failed": sum(r["open_failed"] for r in results),
            "consent_sent": sum(get(r, "consent_checks.sent") or 0 for r in results),
            "consent_answered": sum(get(r, "consent_checks.answered") or 0 for r in results),
            "busiest_threads": shares[len(shares) // 2],  # the middle repetition
            "conns": results[0]["conns"], "duration_s": results[0]["duration_s"],
        }
    channel, websocket = out.get("channel"), out.get("channel-websocket")
    if channel and websocket:
        label = "CPU µs per relayed datagram"
        out["cpu_channel_over_websocket"] = ratio(channel["figures"][label], websocket["figures"][label])
    return out


def channel_goal(channel):
    conns = next(v for k, v in channel.items() if isinstance(v, dict))["conns"]
    goal = {"goal": f"data channel: CPU per relayed datagram ≤ 1.2x the WebSocket path's (game tick, {conns} players)",
            "limit": 1.2, "value": channel.get("cpu_channel_over_websocket"), "unit": "x"}
    paths = [channel[t] for t, _ in CHANNEL_TARGETS if t in channel]
    not_results = [p["name"] for p in paths if p["results"] < p["runs"]]
    if not_results:
        goal["value"] = None
        goal["figures"] = f"not a result: the generator fell behind or a player failed in the {', '.join(not_results)} runs"
        return goal
    goal["figures"] = "; ".join(f"{p['name']} {fmt_stat(p['figures']['CPU µs per relayed datagram'])}" for p in paths) + " µs"
    return goal


def channel_markdown(channel):
    paths = [t for t, _ in CHANNEL_TARGETS if t in channel]
    first = channel[paths[0]]
    md = [f"## Data channel at the game tick: {first['conns']:,} players x 30 Hz x 2 ports, {first['duration_s']:.0f} s\n",
          "wsbridge-channel-load plays every browser itself: a DTLS client and an SCTP association over a UDP socket "
          "of its own, keeping the channel with an ICE consent check every 4 to 6 s, 16 set up at a time. The same "
          "bridge (--webrtc, default workers) takes the same tick over its WebSocket in the runs between. Figures "
          "as in the game tick above, from the runs that are results; threads: each of the bridge's busiest "
          "threads' CPU over the measured interval as a share of a core (the middle repetition).\n",
          "| Figure | " + " | ".join(channel[t]["name"] for t in paths) + " | Channel / WebSocket |",
          "|---|" + "---|" * (len(paths) + 1)]
    for label, _, _ in CHANNEL_FIGURES:
        cells = [channel[t]["figures"].get(label) for t in paths]
        r = ratio(cells[0], cells[1]) if len(cells) == 2 else None
        md.append(f"| {label} | " + " | ".join(fmt_stat(c) for c in cells) + f" | {'–' if r is None else f'{r:.2f}x'} |")

    def line(label, cell):
        md.append(f"| {label} | " + " | ".join(cell(channel[t]) for t in paths) + " | |")

    line("lost / sent", lambda p: f"{p['lost']:,} / {p['sent']:,}")
    line("bad / player errors / set-up failures", lambda p: f"{p['bad']} / {p['conn_errors']} / {p['open_failed']}")
    line("consent checks answered / sent", lambda p: f"{p['consent_answered']:,} / {p['consent_sent']:,}")
    line("bridge threads' CPU (share of a core)", lambda p: " ".join(f"{s:.2f}" for s in p["busiest_threads"]) or "–")
    line("generator kept schedule", lambda p: "yes" if p["kept_schedule"] == p["runs"] else
         f"**no** ({p['runs'] - p['kept_schedule']} of {p['runs']} runs)")
    line("a result", lambda p: "yes" if p["results"] == p["runs"] else f"**no** ({p['runs'] - p['results']} runs not)")
    md.append("")
    return md


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--raw", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--reps", type=int, default=0)
    ap.add_argument("--quick", type=int, default=0)
    ap.add_argument("--nofile", type=int, default=0)
    ap.add_argument("--odd", default="")
    ap.add_argument("--soak-echo", default="")
    args = ap.parse_args()

    runs = [json.loads(line) for line in open(args.raw) if line.strip()]
    by = {}
    for r in runs:
        by.setdefault((r["scenario"], r["result"]["target"]), []).append(r["result"])

    figures = {}
    for scenario, label, path, unit, lower in FIGURES:
        row = {"scenario": scenario, "metric": label, "unit": unit, "lower_is_better": lower}
        for t in GAMETICK_TARGETS if scenario == "gametick" else TARGETS:
            row[t] = stat([get(r, path) for r in by.get((scenario, t), [])])
        row["bridge_over_minimal"] = ratio(row["bridge"], row["minimal"])
        row["bridge_over_direct"] = ratio(row["bridge"], row["direct"])
        figures.setdefault(scenario, {})[label] = row

    checks = {}
    for (scenario, target), rs in sorted(by.items()):
        checks[f"{scenario}/{target}"] = {k: sum(r.get(k, 0) or 0 for r in rs)
                                          for k in ("sent", "ok", "bad", "lost", "late", "conn_errors",
                                                    "open_failed", "setup_failures")}

    gametick = gametick_summary(runs)
    tls = tls_summary(by)
    idle = by.get(("idle", "bridge"), [None])[0]
    idle_tls = by.get(("idle", "bridge-tls"), [None])[0]
    soak = by.get(("soak", "bridge"), [None])[0]
    soak_echo = None
    if args.soak_echo and os.path.exists(args.soak_echo):
        lines = [l for l in open(args.soak_echo) if l.startswith("{")]
        soak_echo = json.loads(lines[-1]) if lines else None
    odd = [l.rstrip("\n") for l in open(args.odd)] if args.odd and os.path.exists(args.odd) else []
    odd = [l for l in odd if l.strip()]

    def fig(scenario, label):
        return figures.get(scenario, {}).get(label)

    def over_minimal(scenario, label):
        f = fig(scenario, label)
        return f and f["bridge_over_minimal"]

    def ranges(scenario, label, *targets):
        f = fig(scenario, label) or {}
        return "; ".join(f"{t} {fmt_stat(f.get(t))}" for t in targets)

    def bridge_median(scenario, label):
        f = fig(scenario, label)
        return f and f["bridge"] and f["bridge"]["median"]

    goals = []
    goals.append({"goal": "CPU per relayed datagram, 16 conns x 32 in flight x 1,200 B, ≤ 0.35x minimal relay",
                  "limit": 0.35, "value": over_minimal("window_16", "CPU s per million datagrams"), "unit": "x",
                  "figures": ranges("window_16", "CPU s per million datagrams", "bridge", "minimal") + " s/M"})
    goals.append({"goal": "CPU per relayed datagram, 64 connections ping-pong, ≤ 0.5x minimal relay",
                  "limit": 0.5, "value": over_minimal("pingpong_64", "CPU s per million datagrams"), "unit": "x",
                  "figures": ranges("pingpong_64", "CPU s per million datagrams", "bridge", "minimal") + " s/M"})
    goals.append({"goal": "1 busy connection (32 in flight, 1,200 B): datagrams/s ≥ 1.0x minimal relay",
                  "limit": 1.0, "value": over_minimal("window_1", "datagrams/s"), "unit": "x", "at_least": True,
                  "figures": ranges("window_1", "datagrams/s", "bridge", "minimal") + " /s"})
    goals.append({"goal": "bridge CPU per connection set-up ≤ 100 µs (32 at a time)", "limit": 100,
                  "value": bridge_median("setup_32", "target CPU µs per set-up"), "unit": "µs",
                  "figures": ranges("setup_32", "target CPU µs per set-up", "bridge", "minimal") + " µs"})
    goals.append({"goal": "1-connection CPU per round trip ≤ 1.0x minimal relay", "limit": 1.0,
                  "value": over_minimal("pingpong_1", "CPU s per million datagrams"), "unit": "x",
                  "figures": ranges("pingpong_1", "CPU s per million datagrams", "bridge", "minimal") + " s/M"})
    goals.append({"goal": "1-connection round trip p50 ≤ 1.05x minimal relay", "limit": 1.05,
                  "value": over_minimal("pingpong_1", "round trip p50"), "unit": "x",
                  "figures": ranges("pingpong_1", "round trip p50", "bridge", "minimal") + " µs"})
    goals.append({"goal": "1-connection round trip p99 ≤ 1.05x minimal relay", "limit": 1.05,
                  "value": over_minimal("pingpong_1", "round trip p99"), "unit": "x",
                  "figures": ranges("pingpong_1", "round trip p99", "bridge", "minimal") + " µs"})
    if idle:
        rounds = idle.get("rounds", [])
        first = rounds[0] if rounds else None
        goals.append({"goal": "bridge RSS per idle relaying connection ≤ 8 KiB", "limit": 8192,
                      "value": first and first["rss_bytes_per_conn"], "unit": "B"})
        if idle_tls and idle_tls.get("rounds"):
            goals.append({"goal": "bridge RSS per idle relaying connection over native TLS ≤ 24 KiB",
                          "limit": 24576, "value": idle_tls["rounds"][0]["rss_bytes_per_conn"], "unit": "B"})
        if len(rounds) >= 2:
            drift = rounds[-1]["after"]["rss_kib"] - rounds[0]["after"]["rss_kib"]
            goals.append({"goal": "no RSS growth after the connections close (last round's after-close RSS minus "
                                  "the first round's)", "limit": 0.02 * max(1, rounds[0]["open"]["rss_kib"]),
                          "value": drift, "unit": "KiB"})
    if gametick and "bridge" in gametick:
        goals.append({"goal": "game tick: no datagram lost (bridge)", "limit": 0,
                      "value": gametick["bridge"]["lost"], "unit": "datagrams"})
        cpu_goal = {"goal": "game tick: bridge CPU per relayed datagram ≤ 0.5x minimal relay", "limit": 0.5,
                    "value": over_minimal("gametick", "CPU µs per relayed datagram"), "unit": "x",
                    "figures": ranges("gametick", "CPU µs per relayed datagram", "bridge", "minimal") + " µs"}
        cpu = fig("gametick", "CPU µs per relayed datagram") or {}
        if cpu.get(BATCH):
            # The opt-in's figure stands beside the default's, never in its place.
            cpu_goal["opt_in"] = {"option": "--batch-delay 500", "value": ratio(cpu[BATCH], cpu.get("minimal")),
                                  "figures": f"{fmt_stat(cpu[BATCH])} µs"}
            cpu_goal["figures"] += f"; with --batch-delay 500 {fmt_stat(cpu[BATCH])} µs"
        goals.append(cpu_goal)
        # A run where the generator fell behind measures the generator: such a
        # run cannot decide the comparison either way.
        results = {t: gametick.get(t) or {} for t in ("bridge", "minimal")}
        added = {t: r.get("added_over_direct_us", {}).get("p99") for t, r in results.items()}
        not_results = [t for t, r in results.items() if r and r.get("kept_schedule", 0) < r.get("runs", 0)]
        if not_results:
            goals.append({"goal": "game tick: added p99 over direct UDP ≤ the minimal relay's", "limit": 1.0,
                          "value": None, "unit": "x",
                          "figures": f"not a result: the generator fell behind in the {', '.join(not_results)} run"})
        elif added["bridge"] and added["minimal"]:
            goals.append({"goal": "game tick: added p99 over direct UDP ≤ the minimal relay's", "limit": 1.0,
                          "value": added["bridge"]["median"] / added["minimal"]["median"], "unit": "x",
                          "figures": f"bridge {fmt_stat(added['bridge'])}; minimal {fmt_stat(added['minimal'])} µs"})
    channel = channel_summary(runs)
    if channel:
        goals.append(channel_goal(channel))

    def met(g, v):
        return None if v is None else (v >= g["limit"] if g.get("at_least") else v <= g["limit"])

    for g in goals:
        g["met"] = met(g, g["value"])
        if g.get("opt_in"):
            g["opt_in"]["met"] = met(g, g["opt_in"]["value"])

    summary = {
        "date": datetime.datetime.utcnow().strftime("%Y-%m-%dT%H:%M:%SZ"),
        "machine": {"cores": os.cpu_count(), "kernel": platform.release(), "descriptor_limit": args.nofile,
                    "note": "2 cores shared with other developers' builds: absolute figures are noisy, "
                            "ratios matter more"},
        "repetitions": args.reps,
        "quick": bool(args.quick),
        "figures": figures,
        "goals": goals,
        "checks": checks,
        "idle": idle,
        "idle_tls": idle_tls,
        "soak": soak,
        "soak_echo_server": soak_echo,
        "gametick": gametick,
        "channel": channel,
        "tls": tls,
        "bridge_log_lines_besides_milestones": odd,
        "raw": runs,
    }
    with open(args.out + ".json", "w") as f:
        json.dump(summary, f, indent=1, ensure_ascii=False)

    md = []
    md.append(f"# Benchmarks {summary['date'][:10]}{' (quick run)' if args.quick else ''}\n")
    md.append(f"{os.cpu_count()} cores shared with other work, loopback only; every figure is the median of "
              f"{args.reps} alternating run(s) (bridge, minimal relay, direct UDP, ...) with its min–max range. "
              "Ratios compare medians. Datagrams count both directions (one echo = two relayed datagrams); "
              "MB/s counts payload bytes both ways.\n")
    md.append("| Scenario | Figure | Bridge | Minimal relay | Direct UDP | Bridge / minimal | Bridge / direct |")
    md.append("|---|---|---|---|---|---|---|")
    for scenario, rows in figures.items():
        if scenario in OWN_SECTION:
            continue
        for label, row in rows.items():
            r1, r2 = row["bridge_over_minimal"], row["bridge_over_direct"]
            md.append(f"| {SCENARIO_NAMES.get(scenario, scenario)} | {label} | {fmt_stat(row['bridge'])} | "
                      f"{fmt_stat(row['minimal'])} | {fmt_stat(row['direct'])} | "
                      f"{'–' if r1 is None else f'{r1:.2f}x'} | {'–' if r2 is None else f'{r2:.2f}x'} |")
    md.append("")
    md.append("## Goals\n")
    md.append("Figures are medians with their min–max range over the repetitions.\n")
    md.append("| Goal | Measured | Figures (range) | Met |")
    md.append("|---|---|---|---|")
    def shown(g, v):
        return "–" if v is None else (f"{v:.2f}x" if g["unit"] == "x" else
                                      f"{v:,} {g['unit']}" if isinstance(v, int) else f"{fmt(v)} {g['unit']}")

    def yes_no(m):
        return "–" if m is None else ("yes" if m else "no")

    for g in goals:
        measured, met = shown(g, g["value"]), yes_no(g["met"])
        opt_in = g.get("opt_in")
        if opt_in:  # the default's figure first, the opt-in's beside it
            measured += f" (with {opt_in['option']}: {shown(g, opt_in['value'])})"
            met += f" (with {opt_in['option']}: {yes_no(opt_in['met'])})"
        md.append(f"| {g['goal']} | {measured} | {g.get('figures', '')} | {met} |")
    md.append("")
    if gametick:
        md += gametick_markdown(figures, gametick)
    if channel:
        md += channel_markdown(channel)
    if tls:
        md += tls_markdown(tls)
    if idle:
        md += idle_markdown(idle, "Idle capacity (bridge)",
                            f"Connections opened as far as the descriptor limit ({args.nofile}) allows")
    if idle_tls:
        md += idle_markdown(idle_tls, "Idle capacity over native TLS (wss://, --tls-cert)",
                            f"{idle_tls['conns']:,} connections opened, each with its TLS handshake")
    if soak:
        tp = soak["target_process"]
        md.append(f"## {soak['conns']:,} connections relaying ping-pong for {soak['duration_s']:.0f} s (bridge)\n")
        md.append(f"Datagrams sent {soak['sent']:,}, echoed intact {soak['ok']:,}, lost {soak['lost']:,}, "
                  f"late {soak['late']:,}, bad {soak['bad']:,}; connection errors {soak['conn_errors']}, "
                  f"open failures {soak['open_failed']}; {soak['round_trips_per_s']:,.0f} round trips/s, "
                  f"p50 {soak['latency_us']['p50']:.0f} µs, p99 {soak['latency_us']['p99']:.0f} µs"
                  + (f"; the echo server received {soak_echo['received']:,} and sent {soak_echo['sent']:,}"
                     if soak_echo else "") + ".\n")
        md.append("| | Before | During | After close |")
        md.append("|---|---|---|---|")
        md.append(f"| Bridge RSS | {tp['before']['rss_kib']:,} KiB | {tp['during']['rss_kib']:,} KiB | "
                  f"{tp['after']['rss_kib']:,} KiB |")
        md.append(f"| Bridge descriptors | {tp['before']['fds']} | {tp['during']['fds']:,} | {tp['after']['fds']} |")
        md.append("")
    md.append("## Checks\n")
    md.append("Every echoed payload carries a connection id, a sequence number and a pattern; totals over all runs:\n")
    md.append("| Scenario/target | Sent | OK | Bad | Lost | Late | Connection errors |")
    md.append("|---|---|---|---|---|---|---|")
    for key, c in checks.items():
        md.append(f"| {key} | {c['sent']:,} | {c['ok']:,} | {c['bad']} | {c['lost']} | {c['late']} | "
                  f"{c['conn_errors'] + c['open_failed'] + c['setup_failures']} |")
    md.append("")
    md.append(f"Bridge log lines other than connection milestones: {len(odd)}"
              + (" (first ones in the JSON)." if odd else "."))
    md.append("")
    base = os.path.basename(args.out)
    md.append(f"Plots: `{base}-latency.png`, `{base}-throughput.png`, `{base}-gametick.png`.")
    with open(args.out + ".md", "w") as f:
        f.write("\n".join(md) + "\n")


if __name__ == "__main__":
    main()
