#!/usr/bin/env python3
"""Reads a scrape of the bridge's /metrics with the Prometheus client's own
text parser, checks what a scraper relies on, and prints every sample as
`name{label="value",...} value`, one a line, for the caller to compare.

Usage: check_exposition.py SCRAPE_FILE
Exits 1, naming each problem on standard error, when the scrape does not
parse or lacks what it should hold.
"""
import math
import sys

from prometheus_client.parser import text_string_to_metric_families

# Family names as the parser gives them: a counter's without its _total.
EXPECTED_TYPES = {
    "quillmere_wsbridge_connections_accepted": "counter",
    "quillmere_wsbridge_connections_open": "gauge",
    "quillmere_wsbridge_connections_ended": "counter",
    "quillmere_wsbridge_handshakes": "counter",
    "quillmere_wsbridge_datagrams": "counter",
    "quillmere_wsbridge_payload_bytes": "counter",
    "quillmere_wsbridge_datagrams_dropped": "counter",
    "quillmere_wsbridge_accept_failures": "counter",
    "quillmere_wsbridge_tls_handshake_failures": "counter",
    "quillmere_wsbridge_handshake_duration_seconds": "histogram",
    "process_cpu_seconds": "counter",
    "process_resident_memory_bytes": "gauge",
    "process_virtual_memory_bytes": "gauge",
    "process_open_fds": "gauge",
    "process_max_fds": "gauge",
    "process_start_time_seconds": "gauge",
}


def histogram_problems(family):
    buckets = [s for s in family.samples if s.name.endswith("_bucket")]
    counts = [s.value for s in family.samples if s.name.endswith("_count")]
    sums = [s for s in family.samples if s.name.endswith("_sum")]
    problems = []
    if not buckets or buckets[-1].labels.get("le") != "+Inf":
        problems.append(f"{family.name}: the last bucket is not le=+Inf")
    bounds = [float(s.labels["le"]) for s in buckets]
    if bounds != sorted(bounds):
        problems.append(f"{family.name}: bucket bounds out of order: {bounds}")
    values = [s.value for s in buckets]
    if values != sorted(values):
        problems.append(f"{family.name}: buckets are not cumulative: {values}")
    if len(counts) != 1 or len(sums) != 1:
        problems.append(f"{family.name}: needs one _count and one _sum")
    elif buckets and counts[0] != buckets[-1].value:
        problems.append(f"{family.name}: _count {counts[0]} is not the +Inf bucket {buckets[-1].value}")
    return problems


def sample_line(sample):
    labels = ",".join(f'{k}="{v}"' for k, v in sorted(sample.labels.items()))
    return f"{sample.name}{{{labels}}} {sample.value!r}" if labels else f"{sample.name} {sample.value!r}"


def main(path):
    with open(path, encoding="utf-8") as scrape:
        text = scrape.read()
    try:
        families = {family.name: family for family in text_string_to_metric_families(text)}
    except Exception as error:  # the parser's own complaint is the finding
        print(f"the scrape does not parse: {error!r}", file=sys.stderr)
        return 1
    problems = []
    for name, kind in EXPECTED_TYPES.items():
        family = families.get(name)
        if family is None:
            problems.append(f"{name}: missing")
        elif family.type != kind:
            problems.append(f"{name}: type {family.type}, expected {kind}")
        elif not family.documentation:
            problems.append(f"{name}: no HELP text")
    for family in families.values():
        if family.type == "histogram":
            problems.extend(histogram_problems(family))
        for sample in family.samples:
            if math.isnan(sample.value) or (family.type == "counter" and sample.value < 0):
                problems.append(f"{sample_line(sample)}: not a count")
    for line in sorted(sample_line(s) for f in families.values() for s in f.samples):
        print(line)
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
