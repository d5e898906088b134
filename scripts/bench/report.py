#!/usr/bin/env python3
"""Prints the benchmark's table from the raw figures of scripts/bench.sh.

    report.py <results folder> <payload>...

Each figure is the median of its runs with the spread (min-max) beside it.
Files: <payload>-ours-<n>.txt and <payload>-nsis-<n>.txt (korva_launch),
<payload>-parts-<n>.txt (payload_bench install), <payload>-floor-<n>.txt
(payload_bench floor, in the same rounds as the installs), <payload>-size-*.txt
(bytes).
"""
import glob
import os
import statistics
import sys

PAUSE_MS = 800.0
STATUSES = [
    (8, "Bestaande installatie controleren..."),
    (15, "Windows-omgeving controleren..."),
    (30, "Releasepakket controleren..."),
    (55, "Programma veilig plaatsen..."),
    (82, "Snelkoppelingen en verwijderfunctie instellen..."),
    (95, "KorvaLendo starten..."),
    (100, "Installatie voltooid."),
]
# The serial sum of the work: each part alone, one after another. Raw figures
# of an older benchmark lack remove_staged; it then counts nothing.
WORK = ["digest", "inflate", "write_staged", "write_incoming", "check_digests", "remove_staged", "children"]


def read_launch(path):
    run = {"status": {}}
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            word, _, rest = line.rstrip("\n").partition(" ")
            if word == "status":
                ms, _, text = rest.partition(" ")
                run["status"].setdefault(text, float(ms))
            elif word == "exit":
                ms, _, code = rest.partition(" ")
                run["exit"], run["code"] = float(ms), int(code)
            elif word == "failure":
                run["failure"] = rest
            elif word in ("window", "load", "peak_working_set", "peak_private"):
                run[word] = float(rest)
    if "failure" in run or run.get("code", 1) != 0:
        raise SystemExit(f"{path}: the install failed: {run.get('failure', 'exit code %s' % run.get('code'))}")
    return run


def phases(run):
    """The phases of one of our installs, from the status changes."""
    # A status that came and went between two polls counts as taking no time.
    times = []
    later = run["exit"]
    for _, text in reversed(STATUSES):
        later = run["status"].get(text, later)
        times.append(later)
    t8, t15, t30, t55, t82, t95, t100 = reversed(times)
    return {
        "window": run.get("window", float("nan")),
        "start": t8,
        "appcheck": t15 - t8,
        "environment": t30 - t15,
        "staging": t55 - t30,
        "transaction": t82 - t55,
        "shell": t95 - t82,
        "launch": t100 - t95,
        "finish": run["exit"] - t100 - PAUSE_MS,
        "total": run["exit"],
        "total_wo_pause": run["exit"] - PAUSE_MS,
        "peak_private": run["peak_private"],
        "peak_working_set": run["peak_working_set"],
        "load": run["load"],
    }


def read_pairs(path):
    out = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2:
                try:
                    out[parts[0]] = float(parts[1])
                except ValueError:
                    pass
    return out


def runs_of(results, payload, kind):
    return sorted(glob.glob(os.path.join(results, f"{payload}-{kind}-[0-9]*.txt")),
                  key=lambda p: int(p.rsplit("-", 1)[1][:-4]))


class Figure:
    def __init__(self, values):
        self.values = [v for v in values if v == v]
        self.median = statistics.median(self.values) if self.values else float("nan")

    def cell(self, unit="ms"):
        if not self.values:
            return "-"
        lo, hi = min(self.values), max(self.values)
        if unit == "MiB":
            f = lambda v: f"{v / 1048576:.1f}"
        elif unit == "ms/file":
            f = lambda v: f"{v:.3f}"
        elif unit == "x":
            f = lambda v: f"{v:.2f}"
        else:
            f = lambda v: f"{v:.0f}"
        if len(self.values) == 1 or lo == hi:
            return f(self.median)
        return f"{f(self.median)} ({f(lo)}-{f(hi)})"


def main():
    results, payloads = sys.argv[1], sys.argv[2:]
    data = {}
    floor_data = {}
    for p in payloads:
        ours = [phases(read_launch(f)) for f in runs_of(results, p, "ours")]
        nsis = [read_launch(f) for f in runs_of(results, p, "nsis")]
        parts = [read_pairs(f) for f in runs_of(results, p, "parts")]
        floors = [read_pairs(f) for f in runs_of(results, p, "floor")]
        for part in parts:
            if "child_reg_x7" in part:  # an older benchmark's name, for its seven runs
                part.setdefault("child_reg", part["child_reg_x7"])
                part.setdefault("reg_runs", 7)
            part["work"] = sum(part.get(k, 0.0) for k in WORK)
        sizes = {k: int(open(os.path.join(results, f"{p}-size-{k}.txt")).read())
                 for k in ("setup", "archive", "nsis")}
        data[p] = (ours, nsis, parts, sizes)
        floor_data[p] = floors

    rows = []

    def section(title):
        rows.append((title, None))

    def row(label, per_payload, unit="ms"):
        rows.append((label, [per_payload(p).cell(unit) if per_payload(p) else "-" for p in payloads]))

    def ours_fig(key, minus=None):
        def get(p):
            ours, _, parts, _ = data[p]
            vals = [o[key] for o in ours]
            if minus:
                # the median of the part measured alone, taken off each run
                vals = [v - Figure([x[minus] for x in parts]).median for v in vals]
            return Figure(vals)
        return get

    def reg_runs():
        # how many reg.exe runs the installer makes, as the parts counted them
        counts = {int(x["reg_runs"]) for p in payloads for x in data[p][2] if "reg_runs" in x}
        return "/".join(str(c) for c in sorted(counts)) or "?"

    def parts_fig(key):
        return lambda p: Figure([x.get(key, float("nan")) for x in data[p][2]])

    def nsis_fig(key):
        return lambda p: Figure([n[key] for n in data[p][1]])

    def ratio(num, den):
        return lambda p: Figure([num(p).median / den(p).median])

    section("Our install, timed from outside by its status line (ms)")
    row("  start to a visible window", ours_fig("window"))
    if "default" in payloads:
        row("  the same / that of the default payload (target at 100 MiB <= 1.25)",
            lambda p: Figure([ours_fig("window")(p).median / ours_fig("window")("default").median]), "x")
    row("  start to the first status (8)", ours_fig("start"))
    # The running check and the SQLite probe start once the window is shown:
    # what is left of them when the driver asks for their answers shows here.
    row("  running-application check (tasklist), left after start-up", ours_fig("appcheck"))
    row("  SQLite probe left after start-up, folders", ours_fig("environment"))
    row("  digest (measured alone)", parts_fig("digest"))
    row("  extraction + uninstaller copy", ours_fig("staging", minus="digest"))
    row("  transaction (copies, moves, checks)", ours_fig("transaction"))
    row(f"  shell integration (powershell beside reg.exe x{reg_runs()})", ours_fig("shell"))
    row("  start of the application", ours_fig("launch"))
    row("  done to exit minus the pause: staging removed, process ended (target at 20,000 files <= 1500)",
        ours_fig("finish"))
    rows.append(("  fixed pause", ["800"] * len(payloads)))
    row("  whole install", ours_fig("total"))
    row("  whole install without the pause", ours_fig("total_wo_pause"))

    section("NSIS installer of the same files, /S (ms)")
    row("  whole install", nsis_fig("exit"))

    section("The work an install must do, each part alone over the same bytes (ms)")
    row("  SHA-256 of the archive (bcrypt)", parts_fig("digest"))
    row("  inflate", parts_fig("inflate"))
    row("  write+flush the staged files and uninstaller", parts_fig("write_staged"))
    row("  write+flush the incoming copies", parts_fig("write_incoming"))
    row("  the check's digests: staged bytes on the way, placed file read", parts_fig("check_digests"))
    row("  remove the staged files and the staging folder", parts_fig("remove_staged"))
    row("  child processes, one after another", parts_fig("children"))
    row("    tasklist", parts_fig("child_tasklist"))
    row("    powershell (shortcuts)", parts_fig("child_powershell"))
    row(f"    reg.exe x{reg_runs()}, one after another", parts_fig("child_reg"))
    row("    the application (started)", parts_fig("child_application"))
    row("  serial sum of the work", parts_fig("work"))
    row("  (not in the sum) CRC-32 of the content", parts_fig("crc"))
    row("  (not in the sum) moves, written through", parts_fig("rename"))
    row("  (not in the sum) writing without flush", parts_fig("write_plain"))
    row("  (not in the sum) SQLite probe", parts_fig("sqlite_probe"))
    section("Overlaps: the installer's side-by-side runs, measured alone (ms)")
    row("  tasklist and the SQLite probe together", parts_fig("checks_together"))
    row(f"  reg.exe x{reg_runs()} together", parts_fig("reg_together"))
    row(f"  powershell and reg.exe x{reg_runs()} together (first install)", parts_fig("shell_together"))
    row("  the same one after another (powershell + reg.exe)",
        lambda p: Figure([x["child_powershell"] + x["child_reg"] for x in data[p][2] if "child_reg" in x]))
    section("The installer's own functions in one process (ms)")
    row("  extractArchive", parts_fig("ours_extract"))
    row("  copyFile of the uninstaller", parts_fig("ours_uninstaller"))
    row("  installFilesTransaction", parts_fig("ours_transaction"))
    row("  extractArchive into a leftover staging folder", parts_fig("leftover_extract"))
    row("  clearing that leftover at a run's start (removeAllUnlessHeld)", parts_fig("clear_leftover"))

    section("The floor: the mandated file calls alone, in the same rounds as the installs (ms)")

    def floor_fig(key):
        return lambda p: Figure([x.get(key, float("nan")) for x in floor_data[p]])

    def unpack_place(p):
        # our unpacking and placement phases: the digest+extraction phase and
        # the transaction
        return Figure([o["staging"] + o["transaction"] for o in data[p][0]])

    def by_round(num, key):
        # the ratio in each round, floor and install taken one after another
        def get(p):
            ours, floors = data[p][0], floor_data[p]
            return Figure([num(o) / f[key] for o, f in zip(ours, floors) if f.get(key)])
        return get

    row("  staging: every file written and flushed, 8 in flight", floor_fig("floor_staging"))
    row("  placement: examine, folder, leftover, copy+flush, move, read both back", floor_fig("floor_placement"))
    row("  the floor", floor_fig("floor"))
    row("  ours: digest+extraction and transaction phases", unpack_place)
    row("  ours in the floor's process: extractArchive and uninstaller copy", floor_fig("ours_unpack"))
    row("  ours in the floor's process: installFilesTransaction", floor_fig("ours_place"))
    row("    the same / the floor, by round",
        lambda p: Figure([(x["ours_unpack"] + x["ours_place"]) / x["floor"] for x in floor_data[p]
                          if "ours_place" in x]), "x")
    row("    ours' digest+extraction phase / floor staging", by_round(lambda o: o["staging"], "floor_staging"), "x")
    row("    ours' transaction phase / floor placement", by_round(lambda o: o["transaction"], "floor_placement"), "x")
    row("  ours' phases / the floor, by round (target <= 1.3 at 2,000 and 20,000 files)",
        by_round(lambda o: o["staging"] + o["transaction"], "floor"), "x")
    row("  whole ours without the pause / the floor, by round", by_round(lambda o: o["total_wo_pause"], "floor"), "x")
    row("  NSIS / the floor, by round",
        lambda p: Figure([n["exit"] / f["floor"] for n, f in zip(data[p][1], floor_data[p]) if f.get("floor")]), "x")

    section("Ratios (of medians)")
    row("  whole ours without pause / serial sum of the work (target <= 0.9 default, <= 1.0 at 100 MiB)",
        ratio(ours_fig("total_wo_pause"), parts_fig("work")), "x")
    def after_start(p):
        return Figure([o["total_wo_pause"] - o["start"] for o in data[p][0]])

    row("  the same from the first status (process start and window left out)",
        ratio(after_start, parts_fig("work")), "x")
    row("  ours without pause / NSIS (target <= 6 default, <= 4.5 at 100 MiB)",
        ratio(ours_fig("total_wo_pause"), nsis_fig("exit")), "x")
    row("  whole ours / NSIS", ratio(ours_fig("total"), nsis_fig("exit")), "x")

    def staging_work(p):
        parts = data[p][2]
        return Figure([x["digest"] + x["inflate"] + x["write_staged"] for x in parts])

    def transaction_work(p):
        parts = data[p][2]
        return Figure([x["write_incoming"] + x["check_digests"] for x in parts])

    row("  digest+extraction phase / (digest+inflate+write staged)", ratio(ours_fig("staging"), staging_work), "x")
    row("  transaction phase / (write incoming+check digests)", ratio(ours_fig("transaction"), transaction_work),
        "x")
    row("  clearing a leftover staging folder / unpacking as many files (target at 20,000 files <= 0.5)",
        ratio(parts_fig("clear_leftover"), parts_fig("leftover_extract")), "x")

    section("Where ours spends more than NSIS (medians, ms)")

    def difference(p):
        ours, nsis, _, _ = data[p]
        return Figure([Figure([o["total_wo_pause"] for o in ours]).median - Figure([n["exit"] for n in nsis]).median])

    def flushes(p):
        parts = data[p][2]
        return Figure([x["write_staged"] + x["write_incoming"] - x["write_plain"] for x in parts])

    def explained(p):
        parts = data[p][2]
        return Figure([x["digest"] + x["check_digests"] + x["children"] + x["write_staged"] + x["write_incoming"]
                       - x["write_plain"] for x in parts])

    def staging_removal(p):
        return Figure([o["finish"] for o in data[p][0]])

    def unexplained(p):
        return Figure([difference(p).median - explained(p).median - staging_removal(p).median])

    row("  ours without pause minus NSIS", difference)
    row("  digest of the archive", parts_fig("digest"))
    row("  the check's two digests", parts_fig("check_digests"))
    row("  flushes and the second copy of each file", flushes)
    row("  child processes (NSIS works in-process)", parts_fig("children"))
    row("  removing the staging folder, process end", staging_removal)
    row("  left unexplained", unexplained)

    section("Per file placed (ms per file)")

    def files_placed(p):
        return Figure([x["files"] for x in data[p][2]]).median

    def per_file(fig):
        return lambda p: Figure([v / files_placed(p) for v in fig(p).values])

    def file_phases(p):
        # the phases that grow with the number of files: digest, extraction
        # and uninstaller copy, transaction
        return Figure([o["staging"] + o["transaction"] for o in data[p][0]])

    row("  ours, whole install without the pause", per_file(ours_fig("total_wo_pause")), "ms/file")
    row("  ours, digest+extraction and transaction phases", per_file(file_phases), "ms/file")
    row("    extraction + uninstaller copy", per_file(ours_fig("staging", minus="digest")), "ms/file")
    row("    transaction", per_file(ours_fig("transaction")), "ms/file")
    row("  NSIS, whole install", per_file(nsis_fig("exit")), "ms/file")
    row("  ours / NSIS, whole install without the pause", ratio(per_file(ours_fig("total_wo_pause")),
                                                               per_file(nsis_fig("exit"))), "x")
    first = payloads[0]
    row(f"  ours' phases per file / that of the {first} payload (target at 20,000 files <= 1.3 of 2,000)",
        lambda p: Figure([per_file(file_phases)(p).median / per_file(file_phases)(first).median]), "x")

    def marginal(fig):
        # the cost of each file more than the previous payload has
        def get(p):
            i = payloads.index(p)
            if i == 0:
                return None
            q = payloads[i - 1]
            more = files_placed(p) - files_placed(q)
            if more <= 0:
                return None
            return Figure([(fig(p).median - fig(q).median) / more])
        return get

    row("  ours' phases, each file more than the previous payload", marginal(file_phases), "ms/file")
    row("  ours, whole install, each file more", marginal(ours_fig("total_wo_pause")), "ms/file")
    row("  NSIS, whole install, each file more", marginal(nsis_fig("exit")), "ms/file")

    section("Memory and size")
    row("  peak private memory (MiB)", ours_fig("peak_private"), "MiB")
    row("  peak working set, mapped archive pages included (MiB)", ours_fig("peak_working_set"), "MiB")
    base = payloads[0]
    rows.append((f"  peak private minus that of the {base} payload (MiB)",
                 [f"{(ours_fig('peak_private')(p).median - ours_fig('peak_private')(base).median) / 1048576:.1f}"
                  for p in payloads]))
    rows.append(("  largest file, the uninstaller (MiB)",
                 [f"{data[p][3]['setup'] / 1048576:.1f}" for p in payloads]))
    rows.append(("  installer (bytes)", [str(data[p][3]["setup"]) for p in payloads]))
    rows.append(("  embedded archive (bytes)", [str(data[p][3]["archive"]) for p in payloads]))
    rows.append(("  stub = installer - archive (bytes; target < 1048576)",
                 [str(data[p][3]["setup"] - data[p][3]["archive"]) for p in payloads]))
    rows.append(("  NSIS installer (bytes)", [str(data[p][3]["nsis"]) for p in payloads]))
    rows.append(("  files placed / bytes placed",
                 [f"{Figure([x['files'] for x in data[p][2]]).median:.0f} / "
                  f"{Figure([x['bytes'] for x in data[p][2]]).median:.0f}" for p in payloads]))
    loads = lambda p: Figure([o["load"] for o in data[p][0]] + [n["load"] for n in data[p][1]])
    rows.append(("  load average at the runs' start",
                 [f"{loads(p).median:.2f} ({min(loads(p).values):.2f}-{max(loads(p).values):.2f})"
                  for p in payloads]))
    rows.append(("  runs per figure", [str(len(data[p][0])) for p in payloads]))
    # Raw figures of an older benchmark lack the pool's size.
    rows.append(("  files flushed at once (the pool's size)",
                 [f"{Figure([x['flushes_in_flight'] for x in data[p][2] if 'flushes_in_flight' in x]).median:.0f}"
                  if any("flushes_in_flight" in x for x in data[p][2]) else "-" for p in payloads]))

    def name(p):
        if p == "default":
            return p
        if p.startswith("files"):
            return f"+{int(p[5:]):,} files"
        return f"{p} MiB"

    names = [name(p) for p in payloads]
    width = max(len(r[0]) for r in rows)
    cols = [max([len(n)] + [len(r[1][i]) for r in rows if r[1]]) for i, n in enumerate(names)]
    print(" " * width + "  " + "  ".join(n.rjust(c) for n, c in zip(names, cols)))
    for label, cells in rows:
        if cells is None:
            print()
            print(label)
        else:
            print(label.ljust(width) + "  " + "  ".join(c.rjust(w) for c, w in zip(cells, cols)))


if __name__ == "__main__":
    main()
