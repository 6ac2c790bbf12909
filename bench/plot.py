#!/usr/bin/env python3
"""PNG plots from bench/run's summary JSON.

Usage: plot.py RESULTS.json --out PREFIX
Writes PREFIX-latency.png (round-trip percentiles, bridge vs minimal relay vs
direct UDP, 1 and 64 connections) and PREFIX-throughput.png (datagrams per
second against the number of connections, 32 frames in flight each) and, when
the run had them, PREFIX-gametick.png (the game tick's CPU per relayed
datagram and round trip: the bridge, with --batch-delay 500, the minimal
relay, and the data channel beside the same bridge's WebSocket).
Bars and points are medians; the whiskers span min to max.
"""
import argparse
import json

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

TARGETS = [("bridge", "bridge", "#1f77b4"), ("minimal", "minimal relay", "#ff7f0e"), ("direct", "direct UDP", "#2ca02c")]
PERCENTILES = [("round trip p50", "p50"), ("round trip p90", "p90"), ("round trip p99", "p99"),
               ("round trip p99.9", "p99.9")]


def whisker(s):
    return [[s["median"] - s["min"]], [s["max"] - s["median"]]]


def latency_plot(summary, out):
    fig, axes = plt.subplots(1, 2, figsize=(12, 5))
    for ax, scenario, title in ((axes[0], "pingpong_1", "1 connection"), (axes[1], "pingpong_64", "64 connections")):
        rows = summary["figures"].get(scenario, {})
        width = 0.26
        for i, (key, name, colour) in enumerate(TARGETS):
            xs, ys, errs = [], [[], []], []
            for j, (label, _) in enumerate(PERCENTILES):
                s = rows.get(label, {}).get(key)
                if not s:
                    continue
                xs.append(j + (i - 1) * width)
                errs.append(s)
            if not xs:
                continue
            heights = [s["median"] for s in errs]
            lo = [s["median"] - s["min"] for s in errs]
            hi = [s["max"] - s["median"] for s in errs]
            bars = ax.bar(xs, heights, width, label=name, color=colour, yerr=[lo, hi], capsize=3,
                          error_kw={"elinewidth": 1, "ecolor": "#333333"})
            for b, h, s in zip(bars, heights, errs):  # above the whisker
                ax.annotate(f"{h:,.0f}", (b.get_x() + b.get_width() / 2, s["max"]), textcoords="offset points",
                            xytext=(0, 3), ha="center", va="bottom", fontsize=7, rotation=90)
        ax.set_yscale("log")
        ax.set_xticks(range(len(PERCENTILES)))
        ax.set_xticklabels([p for _, p in PERCENTILES])
        ax.set_ylabel("round trip (µs, log scale)")
        rt = rows.get("round trips/s", {})
        sub = ", ".join(f"{name} {rt[k]['median']:,.0f}/s" for k, name, _ in TARGETS if rt.get(k))
        ax.set_title(f"Ping-pong round trip, {title}\n(round trips: {sub})", fontsize=10)
        ax.grid(axis="y", which="both", alpha=0.3)
        ax.legend(fontsize=8, loc="upper left")
        ax.margins(y=0.25)
    fig.suptitle(f"quillmere-wsbridge latency, {summary['date'][:10]} (median of {summary['repetitions']} runs, "
                 "whiskers min–max)", fontsize=11)
    fig.tight_layout()
    fig.savefig(out, dpi=110)
    plt.close(fig)


def throughput_plot(summary, out):
    counts = [1, 4, 16, 64]
    fig, axes = plt.subplots(1, 2, figsize=(12, 5))
    ax = axes[0]
    for offset, (key, name, colour) in zip((0.93, 1.0, 1.07), TARGETS):  # side by side, so whiskers stay apart
        xs, ys, lo, hi = [], [], [], []
        for c in counts:
            s = summary["figures"].get(f"window_{c}", {}).get("datagrams/s", {}).get(key)
            if not s:
                continue
            xs.append(c * offset)
            ys.append(s["median"] / 1000)
            lo.append((s["median"] - s["min"]) / 1000)
            hi.append((s["max"] - s["median"]) / 1000)
        if xs:
            ax.errorbar(xs, ys, yerr=[lo, hi], marker="o", capsize=4, label=name, color=colour)
    ax.set_xscale("log", base=2)
    ax.set_xticks(counts)
    ax.set_xticklabels([str(c) for c in counts])
    ax.set_xlabel("connections (32 frames of 1,200 B in flight each)")
    ax.set_ylabel("relayed datagrams per second (thousands, both directions)")
    ax.set_title("Windowed throughput vs connections", fontsize=10)
    ax.set_ylim(bottom=0)
    ax.grid(alpha=0.3)
    ax.legend(fontsize=8)

    ax = axes[1]
    names, meds, lo, hi, colours = [], [], [], [], []
    for scenario, label in (("window_16", "16 conns"), ("window_64", "64 conns")):
        row = summary["figures"].get(scenario, {}).get("CPU s per million datagrams", {})
        for key, name, colour in TARGETS[:2]:
            s = row.get(key)
            if not s:
                continue
            names.append(f"{name}\n{label}")
            meds.append(s["median"])
            lo.append(s["median"] - s["min"])
            hi.append(s["max"] - s["median"])
            colours.append(colour)
    if names:
        bars = ax.bar(range(len(names)), meds, color=colours, yerr=[lo, hi], capsize=4)
        for b, h in zip(bars, meds):
            ax.annotate(f"{h:.1f}", (b.get_x() + b.get_width() / 2, h), textcoords="offset points", xytext=(8, 2),
                        ha="left", va="bottom", fontsize=8)
        ax.set_xticks(range(len(names)))
        ax.set_xticklabels(names, fontsize=8)
    ax.set_ylabel("CPU seconds (user + system) per million datagrams")
    ax.set_title("Relay CPU per relayed datagram at saturation", fontsize=10)
    ax.grid(axis="y", alpha=0.3)
    fig.suptitle(f"quillmere-wsbridge throughput, {summary['date'][:10]} (median of {summary['repetitions']} runs, "
                 "whiskers min–max)", fontsize=11)
    fig.tight_layout()
    fig.savefig(out, dpi=110)
    plt.close(fig)


GAMETICK_BARS = [("bridge", "bridge", "#1f77b4"), ("bridge-batch500", "bridge\n--batch-delay 500", "#aec7e8"),
                 ("minimal", "minimal relay", "#ff7f0e")]
# wsbridge-channel-load on a bridge with --webrtc: another generator than the bars before.
CHANNEL_BARS = [("channel", "data channel\n(channel-load)", "#9467bd"),
                ("channel-websocket", "its WebSocket\n(channel-load)", "#c5b0d5")]


def gametick_bars(summary):
    """(name, colour, CPU stat, p50 stat, p99 stat) for every game-tick target the run had."""
    bars = []
    rows = summary["figures"].get("gametick", {})
    for key, name, colour in GAMETICK_BARS:
        cpu = rows.get("CPU µs per relayed datagram", {}).get(key)
        if cpu:
            bars.append((name, colour, cpu, rows.get("round trip p50", {}).get(key),
                         rows.get("round trip p99", {}).get(key)))
    channel = summary.get("channel") or {}
    for key, name, colour in CHANNEL_BARS:
        figures = (channel.get(key) or {}).get("figures", {})
        if figures.get("CPU µs per relayed datagram"):
            bars.append((name, colour, figures["CPU µs per relayed datagram"], figures.get("round trip p50 (µs)"),
                         figures.get("round trip p99 (µs)")))
    return bars


def gametick_plot(summary, out):
    bars = gametick_bars(summary)
    if not bars:
        return
    fig, axes = plt.subplots(1, 2, figsize=(12, 5))
    names = [b[0] for b in bars]
    colours = [b[1] for b in bars]
    for ax, index, label in ((axes[0], 2, "CPU µs (user + system) per relayed datagram"),
                             (axes[1], 4, "round trip p99 (µs)")):
        stats = [b[index] or {"median": 0, "min": 0, "max": 0} for b in bars]
        meds = [s["median"] for s in stats]
        drawn = ax.bar(range(len(bars)), meds, color=colours, capsize=4,
                       yerr=[[s["median"] - s["min"] for s in stats], [s["max"] - s["median"] for s in stats]])
        for b, h in zip(drawn, meds):
            ax.annotate(f"{h:.1f}", (b.get_x() + b.get_width() / 2, h), textcoords="offset points", xytext=(8, 2),
                        ha="left", va="bottom", fontsize=8)
        ax.set_xticks(range(len(bars)))
        ax.set_xticklabels(names, fontsize=8)
        ax.set_ylabel(label)
        ax.grid(axis="y", alpha=0.3)
    axes[0].set_title("Relay CPU per datagram at the game tick", fontsize=10)
    axes[1].set_title("Round trip p99 at the game tick", fontsize=10)
    fig.suptitle(f"quillmere-wsbridge game tick, 30 Hz x 2 ports, {summary['date'][:10]} (medians, whiskers "
                 "min–max)", fontsize=11)
    fig.tight_layout()
    fig.savefig(out, dpi=110)
    plt.close(fig)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("results")
    ap.add_argument("--out", required=True, help="prefix of the PNG files")
    args = ap.parse_args()
    summary = json.load(open(args.results))
    latency_plot(summary, args.out + "-latency.png")
    throughput_plot(summary, args.out + "-throughput.png")
    gametick_plot(summary, args.out + "-gametick.png")


if __name__ == "__main__":
    main()
