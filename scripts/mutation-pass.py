#!/usr/bin/env python3
"""Mutation testing by hand: one source mutation at a time, the unit's tests run against it.

Each unit names a source file (optionally only some of its functions), the test targets that
exercise it and the CTest names that run them. For each mutant (a comparison flipped, a bound
moved by one, && and || swapped, a negation dropped, a boolean or status return replaced, an
early return, continue or single-line statement deleted) the script builds the targets in a
scratch copy of the tree and runs the tests: a failing test kills the mutant; a mutant that
does not compile is stillborn and not counted. The work tree itself is never touched.

  scripts/mutation-pass.py --list                         the units
  scripts/mutation-pass.py dispatcher volume-insert      run units (all mutants)
  scripts/mutation-pass.py dispatcher --dry-run          print the mutants only
  scripts/mutation-pass.py dispatcher --survivors        rerun the survivors of the last run
  scripts/mutation-pass.py dispatcher --lines 120-180    only mutants on those lines
Options: --workers N (scratch copies, one build job each; default 3), --scratch DIR (default
build/mutation; runs at the same time need their own), --prepare-jobs N (the first build of
each copy; default 4), --timeout S (per test run; default 3 x the unmutated run + 30 s), --stages
'A,B;C' with --targets X,Y (other tests, e.g. to count what the tests of before killed),
--results SUFFIX (results in DIR/UNIT-SUFFIX.json).
A unit may first build targets of the firmware build (board-loader-images: the loader's
per-source images), in a firmware build of each scratch copy; a scratch folder whose copies
link the work tree's firmware build (every other unit) gets its own build in place of the link.
Results: DIR/UNIT.json (every mutant and its fate) and a summary with the survivors.
"""

import argparse
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The stages of every volume editor unit: the tests of all its units, then those on Debian's
# OVMF image and through kovdb.
VOLUME_STAGES = [["VolumeViewTest", "ImageTreeTest", "RunAddressTest", "VolumeBuildTest",
                  "CandidateTest", "InsertTest", "RefitTest", "LargeFileTest", "LzmaSectionTest"],
                 ["OvmfInsertTest"], ["KovdbTest"]]

# name: (source, functions or None for the whole file, stages of tests). Each stage is a list
# of gtest targets, built and run (CTest names equal to target names) only when the mutant
# survived the stages before it: the cheap, close tests first.
UNITS = {
    "dispatcher": ("host/pei/Dispatcher.cpp", None,
                   [["DispatcherTest", "BoardModuleDispatchTest", "ModuleDriverTest"],
                    ["KovdbDispatchTest", "KovdbTest"]]),
    # The volume editor, a unit per source.
    "volume-view": ("host/volume/VolumeView.cpp", None, VOLUME_STAGES),
    "volume-tree": ("host/volume/ImageTree.cpp", None, VOLUME_STAGES),
    "volume-run-address": ("host/volume/RunAddress.cpp", None, VOLUME_STAGES),
    "volume-build": ("host/volume/VolumeBuild.cpp", None, VOLUME_STAGES),
    "volume-candidate": ("host/volume/Candidate.cpp", None, VOLUME_STAGES),
    "volume-insert": ("host/volume/Insert.cpp", None, VOLUME_STAGES),
    "volume-refit": ("host/volume/Refit.cpp", None, VOLUME_STAGES),
    "boot-checks": ("kovdb/platform/emulated/Boot.cpp",
                    ["Boot", "ReadBack", "CheckDispatch", "RegisterConsumer", "PlayBoard",
                     "CheckBoardModule", "CheckConsumers", "ReadSku", "Migrate",
                     "CheckDatabase", "Notified"],
                    [["BootChecksTest"],
                     ["KovdbTest", "KovdbBoardTest", "KovdbDispatchTest", "KovdbBootImageTest",
                      "KovdbBadInputTest"]]),
    "board-checks": ("kovdb/platform/BoardChecks.cpp", None,
                     [["BootChecksTest", "QemuChecksTest"], ["KovdbTest"]]),
    "probe-log": ("kovdb/platform/qemu/ProbeLog.cpp", None, [["ProbeLogTest", "QemuChecksTest"]]),
    # The checks only: building the image and running QEMU are left to the qemu boots.
    "qemu-checks": ("kovdb/platform/qemu/QemuRun.cpp",
                    ["Evaluate", "Passed", "SkuSame", "BlobSame", "CheckPoint", "CheckDatabase",
                     "CheckPerformance", "DistinctGuids", "FirstBlob", "Judge"],
                    [["ProbeLogTest", "QemuChecksTest"]]),
    "board-loader": ("firmware/board-loader/BoardLoader.cpp", None,
                     [["BoardLoaderTest", "BoardLoaderDatabaseTest", "BoardModuleDispatchTest",
                       "BoardModuleTest"], ["KovdbBoardTest", "KovdbDispatchTest"]]),
    # The loader as the firmware build compiles it: every per-source image (and the fixed
    # source's version-2 image) built from the mutated source, then the tests that run the
    # images in the image runner (the native loader they link is mutated too, but
    # BoardLoaderImageTest runs the images alone).
    "board-loader-images": ("firmware/board-loader/BoardLoader.cpp", None,
                            [["BoardLoaderImageTest"], ["BoardModuleDispatchTest"]]),
}

# Units whose stages first build these targets of the firmware build (build/firmware of each
# scratch copy, configured with the work tree's native tools) from the mutated source.
FIRMWARE_TARGETS = {
    "board-loader-images": ["firmware_image"],  # the loader's images and the database's
}

# ---- mutants ----------------------------------------------------------------------------------

BINARY = [(" == ", " != "), (" != ", " == "), (" < ", " <= "), (" <= ", " < "),
          (" > ", " >= "), (" >= ", " > "), (" && ", " || "), (" || ", " && ")]
STATUS_SWAP = {"EFI_SUCCESS": "EFI_UNSUPPORTED"}
STATEMENT = re.compile(r"^\s*(?!(?:if|for|while|switch|case|default|else|do|return|const|static|"
                       r"auto|using|namespace|typedef|struct|class|template)\b)"
                       r"[A-Za-z_][\w:.\[\]>()*&-]*(?:\s*(?:=|\+=|-=|\|=|&=|<<=)\s*.+|\(.*\)|\+\+|--);$")


def blank_strings(line):
    """The line with string and character literal contents and // comments blanked."""
    out, i, quote = [], 0, None
    while i < len(line):
        c = line[i]
        if quote:
            if c == "\\":
                out.append("  ")
                i += 2
                continue
            out.append(c if c == quote else " ")
            if c == quote:
                quote = None
        elif c in "\"'":
            quote = c
            out.append(c)
        elif line.startswith("//", i):
            out.append(" " * (len(line) - i))
            break
        else:
            out.append(c)
        i += 1
    return "".join(out)


def function_lines(lines, names):
    """Line indexes inside the bodies of the named functions (definitions at any indent)."""
    keep = set()
    pattern = re.compile(r"^\s*(?:[\w:<>,*& ]+[\s*&])?(?:\w+::)?(" + "|".join(map(re.escape, names)) +
                         r")\(.*\)\s*(?:const\s*)?\{\s*$")
    i = 0
    while i < len(lines):
        if pattern.match(lines[i]):
            depth, j = 0, i
            while j < len(lines):
                text = blank_strings(lines[j])
                depth += text.count("{") - text.count("}")
                keep.add(j)
                if depth == 0 and j > i:
                    break
                j += 1
            i = j
        i += 1
    return keep


def mutants_of(path, functions=None):
    with open(path) as f:
        lines = f.read().split("\n")
    allowed = function_lines(lines, functions) if functions else None
    result = []
    in_block_comment = False
    for index, line in enumerate(lines):
        if allowed is not None and index not in allowed:
            continue
        stripped = line.strip()
        if in_block_comment:
            in_block_comment = "*/" not in stripped
            continue
        if stripped.startswith("/*"):
            in_block_comment = "*/" not in stripped
            continue
        if not stripped or stripped.startswith("#") or stripped.startswith("//"):
            continue
        code = blank_strings(line)

        def add(start, end, new, kind):
            result.append({"line": index + 1, "start": start, "end": end, "old": line[start:end],
                           "new": new, "kind": kind, "text": line})

        for old, new in BINARY:
            for m in re.finditer(re.escape(old), code):
                add(m.start(), m.end(), new, "operator")
        for m in re.finditer(r"(?<![\w.])(\d+)(u?)\b(?!\.)", code):
            before = code[:m.start()].rstrip()
            if before.endswith(("<", "<=", ">", ">=", "==", "!=", "+", "-", "%")) and \
                    not before.endswith(("->", "<<", ">>")):
                value = int(m.group(1))
                add(m.start(1), m.end(1), str(value + 1), "bound+1")
                if value > 0:
                    add(m.start(1), m.end(1), str(value - 1), "bound-1")
        for m in re.finditer(r"!(?!=)(?=[A-Za-z_(])", code):
            add(m.start(), m.end(), "", "negation")
        for m in re.finditer(r"\breturn (true|false);", code):
            add(m.start(1), m.end(1), "false" if m.group(1) == "true" else "true", "return")
        for m in re.finditer(r"\breturn (EFI_\w+);", code):
            new = STATUS_SWAP.get(m.group(1), "EFI_SUCCESS")
            add(m.start(1), m.end(1), new, "status")
        for m in re.finditer(r"\breturn ([0-9]);", code):
            add(m.start(1), m.end(1), "0" if m.group(1) != "0" else "1", "exit")
        if re.match(r"^\s*(continue|break|return\b.*);\s*$", code) and code.count("(") == \
                code.count(")"):
            previous = blank_strings(lines[index - 1]).strip() if index > 0 else ""
            following = blank_strings(lines[index + 1]).strip() if index + 1 < len(lines) else ""
            if previous.endswith("{") and following == "}" and not stripped.startswith("return {"):
                if stripped.startswith("return") and previous.startswith(("if", "} else")):
                    add(0, len(line), "", "delete")
                elif not stripped.startswith("return"):
                    add(0, len(line), "", "delete")
        elif STATEMENT.match(code) and code.count("(") == code.count(")"):
            add(0, len(line), "", "delete")
    for number, m in enumerate(result):
        m["id"] = number
    return result


def apply(text_lines, mutant):
    lines = list(text_lines)
    i = mutant["line"] - 1
    lines[i] = lines[i][:mutant["start"]] + mutant["new"] + lines[i][mutant["end"]:]
    return "\n".join(lines)


# ---- scratch copies ---------------------------------------------------------------------------

IGNORED = {".git", "build", ".cache", "__pycache__"}


def sync_tree(source, target, link_firmware=True):
    """Copies the work tree into target, writing only files whose content changed; links the
    work tree's firmware build into it unless link_firmware is false."""
    for directory, subdirs, files in os.walk(source):
        subdirs[:] = [d for d in subdirs if d not in IGNORED]
        rel = os.path.relpath(directory, source)
        os.makedirs(os.path.join(target, rel), exist_ok=True)
        for name in files:
            src, dst = os.path.join(directory, name), os.path.join(target, rel, name)
            with open(src, "rb") as f:
                data = f.read()
            try:
                with open(dst, "rb") as f:
                    if f.read() == data:
                        continue
            except FileNotFoundError:
                pass
            with open(dst, "wb") as f:
                f.write(data)
            shutil.copymode(src, dst)
    firmware = os.path.join(source, "build", "firmware")
    link = os.path.join(target, "build", "firmware")
    if link_firmware and os.path.isdir(firmware) and not os.path.lexists(link):
        os.makedirs(os.path.dirname(link), exist_ok=True)
        os.symlink(firmware, link)


def run(command, cwd, timeout=None):
    try:
        done = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, timeout=timeout)
        return done.returncode, done.stdout
    except subprocess.TimeoutExpired as expired:
        return "timeout", expired.stdout or ""


class Worker:
    def __init__(self, directory, stages, targets, prepare_jobs=4, firmware=None):
        self.directory, self.stages, self.targets = directory, stages, targets
        self.prepare_jobs = prepare_jobs
        self.firmware = firmware or []
        self.build = os.path.join(directory, "build", "debug")
        self.firmware_build = os.path.join(directory, "build", "firmware-obj")
        self.firmware_output = os.path.join(directory, "build", "firmware")

    def prepare(self):
        sync_tree(ROOT, self.directory, link_firmware=not self.firmware)
        # Configured again each time: tests added to the work tree since are then targets.
        code, out = run(["cmake", "--preset", "debug"], self.directory)
        if code != 0:
            raise SystemExit("cmake --preset debug failed in %s:\n%s" % (self.directory, out))
        if self.firmware:
            # A firmware build of its own (not the work tree's, linked by other units), with the
            # work tree's native tools (debug build), which no mutant changes.
            if os.path.islink(self.firmware_output):
                os.unlink(self.firmware_output)
            if not os.path.exists(os.path.join(self.firmware_build, "CMakeCache.txt")):
                tools = os.path.join(ROOT, "build", "debug", "tools")
                code, out = run(["cmake", "--preset", "firmware", "-DKOV_HOST_TOOLS_DIR=" + tools],
                                self.directory)
                if code != 0:
                    raise SystemExit("cmake --preset firmware failed in %s:\n%s" %
                                     (self.directory, out))
            code, out = self.compile_firmware(None, jobs=self.prepare_jobs)
            if code != 0:
                raise SystemExit("the unmutated firmware does not build in %s:\n%s" %
                                 (self.directory, out[-4000:]))
        code, out = self.compile(self.targets or sum(self.stages, []), None,
                                 jobs=self.prepare_jobs)
        if code != 0:
            raise SystemExit("the unmutated tree does not build in %s:\n%s" % (self.directory,
                                                                               out[-4000:]))

    def compile(self, targets, timeout, jobs=1):
        return run(["cmake", "--build", self.build, "-j%d" % jobs, "--target"] + targets,
                   self.directory, timeout)

    def compile_firmware(self, timeout, jobs=1):
        return run(["cmake", "--build", self.firmware_build, "-j%d" % jobs, "--target"] +
                   self.firmware, self.directory, timeout)

    def test(self, names, timeout):
        return run(["ctest", "--test-dir", self.build, "-R", "^(%s)$" % "|".join(names),
                    "--timeout", str(int(timeout)), "--stop-on-failure", "-j1"], self.directory,
                   timeout + 60)

    # The mutant's fate: stillborn (no build), killed (by the tests named in how) or survived.
    def judge(self, timeout):
        if self.firmware:
            code, out = self.compile_firmware(900)
            if code != 0:
                return "stillborn", ""
        for number, stage in enumerate(self.stages):
            targets = stage if not self.targets else self.targets if number == 0 else []
            if targets:
                code, out = self.compile(targets, 900)
                if code != 0:
                    return "stillborn", ""
            code, out = self.test(stage, timeout)
            if code != 0:
                if code == "timeout" or "Timeout" in out:
                    return "killed", "timeout"
                return "killed", ",".join(re.findall(r"\d+ - (\S+) \(", out))
        return "survived", ""


def run_unit(name, args):
    source, functions, stages = UNITS[name]
    targets = None
    if args.stages:
        stages = [stage.split(",") for stage in args.stages.split(";")]
        targets = args.targets.split(",") if args.targets else None
    path = os.path.join(ROOT, source)
    with open(path) as f:
        original = f.read().split("\n")
    mutants = mutants_of(path, functions)
    results_path = os.path.join(args.scratch, name + (args.results or "") + ".json")
    if args.survivors:
        with open(results_path) as f:
            previous = json.load(f)
        # Matched by the text of their line (the nearest line of that text, each once), so that
        # lines added or removed since do not matter.
        chosen = []
        for old in previous["mutants"]:
            if old.get("fate") != "survived":
                continue
            same = [m for m in mutants if (m["text"], m["start"], m["new"]) ==
                    (old["text"], old["start"], old["new"]) and m not in chosen]
            if same:
                chosen.append(min(same, key=lambda m: abs(m["line"] - old["line"])))
        mutants = chosen
    if args.lines:
        low, high = (int(x) for x in args.lines.split("-"))
        mutants = [m for m in mutants if low <= m["line"] <= high]
    if args.dry_run:
        for m in mutants:
            print("%s:%d %-9s %r -> %r" % (source, m["line"], m["kind"], m["old"], m["new"]))
        print("%d mutants" % len(mutants))
        return None
    os.makedirs(args.scratch, exist_ok=True)
    workers = [Worker(os.path.join(args.scratch, "copy%d" % i), stages, targets, args.prepare_jobs,
                      FIRMWARE_TARGETS.get(name))
               for i in range(args.workers)]
    print("%s: %d mutants, preparing %d scratch copies" % (name, len(mutants), len(workers)),
          flush=True)
    for worker in workers:  # one at a time, each with 4 build jobs
        worker.prepare()
    started = time.time()
    code, out = workers[0].test(sum(stages, []), 1500)
    baseline = time.time() - started
    if code != 0:
        raise SystemExit("%s: the tests fail without a mutation:\n%s" % (name, out[-4000:]))
    timeout = args.timeout or baseline * 3 + 30
    print("%s: unmutated tests pass in %.1f s; test timeout %d s" % (name, baseline, timeout),
          flush=True)

    free = list(workers)
    lock = threading.Lock()
    done = [0]

    def one(mutant):
        with lock:
            worker = free.pop()
        target = os.path.join(worker.directory, source)
        try:
            with open(target, "w") as f:
                f.write(apply(original, mutant))
            mutant["fate"], mutant["how"] = worker.judge(timeout)
        finally:
            with open(target, "w") as f:
                f.write("\n".join(original))
            with lock:
                free.append(worker)
                done[0] += 1
                print("[%d/%d] %s:%d %s %r -> %r: %s %s" % (
                    done[0], len(mutants), source, mutant["line"], mutant["kind"],
                    mutant["old"].strip(), mutant["new"], mutant["fate"],
                    mutant.get("how", "")), flush=True)
        return mutant

    with concurrent.futures.ThreadPoolExecutor(len(workers)) as pool:
        list(pool.map(one, mutants))
    # Rebuild the unmutated source so the copies are left as they were.
    for worker in workers:
        if worker.firmware:
            worker.compile_firmware(900, jobs=args.prepare_jobs)
        worker.compile(worker.targets or sum(stages, []), 900, jobs=args.prepare_jobs)
    counted = [m for m in mutants if m["fate"] != "stillborn"]
    survivors = [m for m in counted if m["fate"] == "survived"]
    summary = {"unit": name, "source": source, "mutants": mutants,
               "counted": len(counted), "killed": len(counted) - len(survivors),
               "survived": len(survivors),
               "stillborn": len(mutants) - len(counted)}
    if not args.survivors and not args.lines:
        with open(results_path, "w") as f:
            json.dump(summary, f, indent=1)
    else:
        with open(os.path.join(args.scratch, name + (args.results or "") + "-rerun.json"), "w") as f:
            json.dump(summary, f, indent=1)
    print("%s: %d mutants (%d stillborn not counted): %d killed, %d survived" % (
        name, len(counted), summary["stillborn"], summary["killed"], len(survivors)))
    for m in survivors:
        print("  survived %s:%d %s %r -> %r" % (source, m["line"], m["kind"], m["old"].strip(),
                                                  m["new"]))
    return summary


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("units", nargs="*")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--dry-run", action="store_true")
    parser.add_argument("--survivors", action="store_true")
    parser.add_argument("--lines")
    parser.add_argument("--workers", type=int, default=3)
    parser.add_argument("--prepare-jobs", type=int, default=4,
                        help="build jobs for the first build of each scratch copy (default 4)")
    parser.add_argument("--stages", help="other tests: CTest names, stages split by ';'")
    parser.add_argument("--targets", help="with --stages: build these targets (comma-separated)")
    parser.add_argument("--results", help="suffix of the results file (e.g. -before)")
    parser.add_argument("--timeout", type=float)
    parser.add_argument("--scratch", default=os.path.join(ROOT, "build", "mutation"))
    args = parser.parse_args()
    args.scratch = os.path.abspath(args.scratch)
    if args.list or not args.units:
        for name, (source, functions, stages) in UNITS.items():
            print("%-14s %s%s; tests %s" % (name, source,
                                            " (" + ", ".join(functions) + ")" if functions else "",
                                            " then ".join(",".join(s) for s in stages)))
        return 0
    unknown = [u for u in args.units if u not in UNITS]
    if unknown:
        print("mutation-pass: no unit named %s (units: %s)" % (", ".join(unknown),
                                                              ", ".join(UNITS)), file=sys.stderr)
        return 2
    if args.workers < 1:
        print("mutation-pass: --workers must be at least 1", file=sys.stderr)
        return 2
    status = 0
    for name in args.units:
        summary = run_unit(name, args)
        if summary and summary["survived"]:
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
