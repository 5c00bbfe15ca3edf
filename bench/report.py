#!/usr/bin/env python3
"""Turns bench/run.sh's results.tsv into its printed rows, a Markdown table
for BENCHMARKS.md, and the data files bench/plot.sh draws.

  report.py RESULTS.tsv [--group NAME]     the rows (one group, or all)
  report.py RESULTS.tsv --markdown         the figures as Markdown tables
  report.py RESULTS.tsv --plot-data DIR    async.dat and body.dat for gnuplot

Each results line is one run of one command:
  group id role rep wall_s cpu_s maxrss_kib work unit flags peers
role is kz (kzhttp now), before (kzhttp at BEFORE's first revision),
step:REV (at a later revision of BEFORE) or peer. Rates are work /
wall time. Printed values are medians over the repetitions; ratios are
medians of the ratios within each repetition.
"""
import argparse
import collections
import os
import statistics
import sys

Run = collections.namedtuple("Run", "group id role rep wall cpu rss work unit flags peers")


def load(path):
    header, runs = [], []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("#"):
                header.append(line[2:])
                continue
            if not line:
                continue
            g, i, role, rep, wall, cpu, rss, work, unit, flags, peers = line.split("\t")
            runs.append(Run(g, i, role, int(rep), float(wall), float(cpu), int(rss), float(work),
                            unit, flags.split(","), peers))
    return header, runs


class Figure:
    """One command's runs: medians, and each repetition's figures for ratios."""

    def __init__(self, runs):
        first = runs[0]
        self.unit, self.flags, self.peers, self.work = first.unit, first.flags, first.peers, first.work
        # µs per request for request rows, ms per MiB for byte rows.
        scale = 1e6 if self.unit == "req/s" else 1e3
        self.by_rep = {
            "rate": {r.rep: r.work / r.wall for r in runs},
            "cpu": {r.rep: r.cpu / r.work * scale for r in runs},
            "mem": {r.rep: r.rss / 1024.0 for r in runs},
        }
        self.rate, self.cpu, self.mem = (statistics.median(self.by_rep[k].values()) for k in ("rate", "cpu", "mem"))

    @property
    def cpu_unit(self):
        return "µs CPU/request" if self.unit == "req/s" else "ms CPU/MiB"


def ratio(a, b, measure):
    """Median over the repetitions of a / b, each pair run seconds apart, so
    that load changing on a shared machine over the run cancels out."""
    reps = sorted(set(a.by_rep[measure]) & set(b.by_rep[measure]))
    return statistics.median(a.by_rep[measure][r] / b.by_rep[measure][r] for r in reps)


def figures(runs):
    """{group: {(id, role): Figure}} in the order of the results."""
    grouped = collections.OrderedDict()
    for r in runs:
        grouped.setdefault(r.group, collections.OrderedDict()).setdefault((r.id, r.role), []).append(r)
    return collections.OrderedDict(
        (g, collections.OrderedDict((k, Figure(v)) for k, v in cmds.items())) for g, cmds in grouped.items())


def shown(peer):
    return peer.split("~")[0]


def peers_of(cmds, fig):
    every = [i for (i, role) in cmds if role == "peer"]
    return every if fig.peers == "*" else fig.peers.split(",")


def rows(cmds):
    """(row, Figure now, Figure before or None, [(peer, Figure)]) per kzhttp row."""
    for (row, role), fig in cmds.items():
        if role != "kz":
            continue
        yield row, fig, cmds.get((row, "before")), [(p, cmds[(p, "peer")]) for p in peers_of(cmds, fig)]


def steps(cmds, row):
    """[(label, Figure)] from before through the steps to now, when the run
    measured steps between them."""
    chain = [("before", cmds[(row, "before")])] if (row, "before") in cmds else []
    chain += [(role[len("step:"):], fig) for (r, role), fig in cmds.items() if r == row and role.startswith("step:")]
    return chain + [("kzhttp", cmds[(row, "kz")])] if len(chain) > 1 else []


def lines(cmds):
    out = []

    def add(name, a_label, a, b_label, b, word, value, note):
        out.append(f"{name} {a_label}={a:.1f} {b_label}={b:.1f} {word}={value:.2f} ({note})")

    for row, fig, before, peers in rows(cmds):
        for p, pf in peers:
            add(row, "kzhttp", fig.rate, shown(p), pf.rate, "ratio", ratio(fig, pf, "rate"), fig.unit)
        if before:
            add(row, "before", before.rate, "kzhttp", fig.rate, "gain", ratio(fig, before, "rate"), fig.unit)
            for p, pf in peers:
                add(row + "@before", "kzhttp", before.rate, shown(p), pf.rate, "ratio",
                    ratio(before, pf, "rate"), fig.unit)
        chain = steps(cmds, row)
        for measure, suffix, note in (("rate", "", fig.unit), ("cpu", "_cpu", fig.cpu_unit + "; lower is better")):
            if not chain or (measure == "cpu" and "cpu" not in fig.flags):
                continue
            out.append(f"{row}{suffix} steps " + " ".join(f"{k}={getattr(f, measure):.1f}" for k, f in chain)
                       + f" ({note})")
            gains = [ratio(f, prev, measure) if measure == "rate" else ratio(prev, f, measure)
                     for (_, prev), (_, f) in zip(chain, chain[1:])]
            out.append(f"{row}{suffix} step_gains "
                       + " ".join(f"{k}={g:.2f}" for (k, _), g in zip(chain[1:], gains)) + " (each over the one before)")
        for measure, flag, note in (("cpu", "cpu", fig.cpu_unit), ("mem", "mem", "peak MiB")):
            if flag not in fig.flags:
                continue
            note += "; lower is better"
            now = getattr(fig, measure)
            for p, pf in peers:
                add(f"{row}_{measure}", "kzhttp", now, shown(p), getattr(pf, measure), "ratio",
                    ratio(fig, pf, measure), note)
            if before:
                add(f"{row}_{measure}", "before", getattr(before, measure), "kzhttp", now, "gain",
                    ratio(before, fig, measure), note)
        if "perbody" in fig.flags:
            out.append(f"{row}_peak_per_body kzhttp={fig.mem / fig.work:.2f}"
                       + (f" before={before.mem / before.work:.2f}" if before else "")
                       + "".join(f" {shown(p)}={pf.mem / pf.work:.2f}" for p, pf in peers)
                       + " (peak memory / body size)")
    return out


def number(value):
    return f"{value:.0f}" if value >= 100 else f"{value:.1f}"


def markdown(groups):
    """One line per row and measure; each peer as "name value: ratio", with
    the ratio of the BEFORE build after it when the run had one."""
    any_before = any(role == "before" for cmds in groups.values() for (_, role) in cmds)
    head = ["row", "measure", "kzhttp"] + (["before", "gain"] if any_before else []) + \
           ["peers: value, ratio" + (" (ratio before)" if any_before else "")]
    out = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]

    def add(row, measure, label, fig, before, peers):
        cells = [f"`{row}`", label, number(getattr(fig, measure))]
        if any_before:
            if before is None:
                cells += ["", ""]
            else:
                gain = ratio(fig, before, measure) if measure == "rate" else ratio(before, fig, measure)
                cells += [number(getattr(before, measure)), f"{gain:.2f}"]
        vs = []
        for p, pf in peers:
            text = f"{shown(p)} {number(getattr(pf, measure))}: **{ratio(fig, pf, measure):.2f}**"
            if before is not None:
                text += f" ({ratio(before, pf, measure):.2f})"
            vs.append(text)
        cells.append("; ".join(vs))
        out.append("| " + " | ".join(cells) + " |")

    for cmds in groups.values():
        for row, fig, before, peers in rows(cmds):
            add(row, "rate", fig.unit, fig, before, peers)
            if "cpu" in fig.flags:
                add(row, "cpu", fig.cpu_unit, fig, before, peers)
            if "mem" in fig.flags:
                add(row, "mem", "peak MiB", fig, before, peers)
    return out + steps_markdown(groups)


def steps_markdown(groups):
    """With steps: each row's rate at every revision, and its gain over the
    revision before it."""
    chains = [(row, fig.unit, steps(cmds, row)) for cmds in groups.values() for row, fig, _, _ in rows(cmds)]
    chains = [c for c in chains if c[2]]
    if not chains:
        return []
    labels = [label for label, _ in chains[0][2]]
    out = ["", "Each revision's rate and, in brackets, its gain over the revision before it:", "",
           "| row | unit | " + " | ".join(labels) + " |", "|" + "---|" * (len(labels) + 2)]
    for row, unit, chain in chains:
        cells = [number(chain[0][1].rate)]
        cells += [f"{number(f.rate)} ({ratio(f, prev, 'rate'):.2f})" for (_, prev), (_, f) in zip(chain, chain[1:])]
        out.append(f"| `{row}` | {unit} | " + " | ".join(cells) + " |")
    return out


def column(groups, group, ident, role, value):
    fig = groups.get(group, {}).get((ident, role))
    return "?" if fig is None else f"{value(fig):.3f}"


def plot_data(groups, directory):
    """async.dat: P, then req/s and CPU µs of each series; body.dat: MiB,
    then ms and peak MiB of each series. '?' marks a missing figure."""
    os.makedirs(directory, exist_ok=True)
    series = [("async_winhttp_p{}", "kz"), ("async_api_p{}", "kz"), ("libcurl", "peer"), ("curl", "peer"),
              ("async_winhttp_p{}", "before"), ("async_api_p{}", "before")]
    with open(os.path.join(directory, "async.dat"), "w", encoding="utf-8") as f:
        f.write("# P " + " ".join(f"{s.format('P')}/{r}" for s, r in series) + " (req/s, then µs CPU/request)\n")
        for p in (1, 8, 64, 256, 1000):
            g = f"async_p{p}"
            rates = [column(groups, g, s.format(p), r, lambda x: x.rate) for s, r in series]
            cpus = [column(groups, g, s.format(p), r, lambda x: x.cpu) for s, r in series]
            f.write(" ".join([str(p)] + rates + cpus) + "\n")
    series = [("body_{}m", "kz"), ("curl", "peer"), ("httplib", "peer"), ("body_{}m", "before")]
    with open(os.path.join(directory, "body.dat"), "w", encoding="utf-8") as f:
        f.write("# MiB " + " ".join(f"{s.format('N')}/{r}" for s, r in series) + " (ms, then peak MiB)\n")
        for mib in (1, 4, 16, 64, 100):
            g = f"body_{mib}m"
            times = [column(groups, g, s.format(mib), r, lambda x: x.work / x.rate * 1e3) for s, r in series]
            mems = [column(groups, g, s.format(mib), r, lambda x: x.mem) for s, r in series]
            f.write(" ".join([str(mib)] + times + mems) + "\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("results")
    parser.add_argument("--group")
    parser.add_argument("--markdown", action="store_true")
    parser.add_argument("--plot-data")
    args = parser.parse_args()
    header, runs = load(args.results)
    groups = figures(runs)
    if args.plot_data:
        plot_data(groups, args.plot_data)
    elif args.markdown:
        print("\n".join(markdown(groups)))
    elif args.group:
        if args.group not in groups:
            sys.exit(f"report.py: no results for {args.group}")
        print("\n".join(lines(groups[args.group])))
    else:
        print("\n".join(header))
        for cmds in groups.values():
            print("\n".join(lines(cmds)))


if __name__ == "__main__":
    main()
