#!/usr/bin/env python3
"""check_build_flags.py fuzz|sanitize: configures that instrumented build (scripts/instrumented_builds.sh)
in a temporary folder and compiles a one-line source with every distinct set of options its
compile commands hold (include paths, definitions and file names aside), so that an option the
build's compiler does not know, given to every source or to one, fails here in seconds instead of
in `make fuzz` or `make sanitize` after the fact. Any message of the compiler fails the check.
Exits 77 (skipped) when the build's compiler is not installed."""
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SKIPPED = 77


def cmake_args(build):
    name = {"fuzz": "FUZZ_CMAKE_ARGS", "sanitize": "SANITIZE_CMAKE_ARGS"}[build]
    script = f'source "{ROOT}/scripts/instrumented_builds.sh"; printf "%s\\n" "${{{name}[@]}}"'
    out = subprocess.run(["bash", "-c", script], check=True, capture_output=True, text=True).stdout
    return [line for line in out.splitlines() if line]


def compilers(args):
    found = {}
    for arg in args:
        for var in ("CMAKE_C_COMPILER", "CMAKE_CXX_COMPILER"):
            if arg.startswith(f"-D{var}="):
                found[var] = arg.split("=", 1)[1]
    return found


# Options that name files or places rather than choose how to compile, with their argument when
# they take one.
DROP_WITH_ARG = {"-o", "-c", "-MF", "-MT", "-MQ", "-isystem", "-I", "-include", "-D"}
DROP_PREFIX = ("-I", "-D", "-MF", "-MT", "-MQ", "-MD", "-MMD", "-isystem", "-Winvalid-pch")


def option_set(entry):
    words = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    compiler, rest = words[0], words[1:]
    kept, skip = [], False
    for word in rest:
        if skip:
            skip = False
            continue
        if word in DROP_WITH_ARG:
            skip = True
            continue
        if word.startswith(DROP_PREFIX) or word == entry["file"] or word.endswith(os.path.basename(entry["file"])):
            continue
        kept.append(word)
    language = "c" if entry["file"].endswith(".c") else "c++"
    return (compiler, language, tuple(kept))


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in ("fuzz", "sanitize"):
        print(__doc__, file=sys.stderr)
        return 2
    build = sys.argv[1]
    args = cmake_args(build)
    for var, program in compilers(args).items():
        if shutil.which(program) is None:
            print(f"{program} is not installed: the {build} build's options are not checked")
            return SKIPPED
    with tempfile.TemporaryDirectory(prefix=f"mnera-flags-{build}-") as temp:
        folder = os.path.join(temp, "build")
        configure = subprocess.run(["cmake", "-S", ROOT, "-B", folder, *args], capture_output=True, text=True)
        if configure.returncode != 0:
            print(configure.stdout[-4000:], configure.stderr[-4000:], sep="\n", file=sys.stderr)
            print(f"the {build} build does not configure", file=sys.stderr)
            return 1
        with open(os.path.join(folder, "compile_commands.json")) as f:
            entries = json.load(f)
        sets = {}
        for entry in entries:
            sets.setdefault(option_set(entry), entry["file"])
        failures = 0
        for (compiler, language, options), example in sorted(sets.items()):
            source = os.path.join(temp, "check.c" if language == "c" else "check.cpp")
            with open(source, "w") as f:
                f.write("int mnera_flags_check = 0;\n")
            run = subprocess.run([compiler, *options, "-x", language, "-c", source, "-o", os.devnull],
                                 capture_output=True, text=True)
            if run.returncode != 0 or run.stderr.strip():
                failures += 1
                print(f"{compiler} refuses the options of {os.path.relpath(example, ROOT)} and others like it:",
                      file=sys.stderr)
                print("  " + " ".join(options), file=sys.stderr)
                print("  " + run.stderr.strip().replace("\n", "\n  "), file=sys.stderr)
        print(f"{build} build: {len(sets)} option set(s) of {len(entries)} compile command(s) checked")
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
