#!/usr/bin/env python3
"""Checks that every module includes only modules it lists in its DEPS.

A module is a `tev_module(<name> SOURCES ... DEPS ...)` in a CMakeLists.txt
under src/; it owns the files of its folder and of the folders below that do
not hold a module of their own. `#include "x/y/z.h"` names the module whose
folder is the longest prefix of x/y. An include of another module must be
backed by a direct dependency (DEPS, or target_link_libraries on the module's
target): linking through a third module hides the edge and lets the one-way
graph rot unseen, since a later change to that third module's DEPS breaks an
unrelated build, or a cycle appears that CMake does not see.

    scripts/check_module_deps.py [source root, default src]

Prints one line per finding and exits 1 when there is any.
"""
import os
import re
import sys

MODULE_RE = re.compile(r"\btev_module\(\s*([A-Za-z0-9_]+)(.*?)\)", re.S)
LINK_RE = re.compile(r"\btarget_link_libraries\(\s*tev_([A-Za-z0-9_]+)(.*?)\)", re.S)
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
SOURCE_EXTS = (".h", ".hpp", ".cpp", ".cc", ".inc")


def strip_comments(text):
    return re.sub(r"#[^\n]*", "", text)


def read_modules(root):
    """Maps module name -> (folder relative to root, set of direct deps)."""
    modules = {}
    for folder, _, files in os.walk(root):
        if "CMakeLists.txt" not in files:
            continue
        with open(os.path.join(folder, "CMakeLists.txt"), encoding="utf-8") as f:
            text = strip_comments(f.read())
        rel = os.path.relpath(folder, root).replace(os.sep, "/")
        for name, body in MODULE_RE.findall(text):
            deps_part = body.split("DEPS", 1)[1] if "DEPS" in body else ""
            deps = set(re.findall(r"\btev_([A-Za-z0-9_]+)", deps_part))
            modules[name] = (rel, deps)
        for name, body in LINK_RE.findall(text):
            if name in modules:
                modules[name][1].update(re.findall(r"\btev_([A-Za-z0-9_]+)", body))
    return modules


def owner(path, folders):
    """The module whose folder is the longest prefix of `path`, or None."""
    best, best_len = None, -1
    for folder, name in folders.items():
        if (path == folder or path.startswith(folder + "/")) and len(folder) > best_len:
            best, best_len = name, len(folder)
    return best


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "src"
    modules = read_modules(root)
    folders = {folder: name for name, (folder, _) in modules.items()}
    findings = []
    for folder, _, files in os.walk(root):
        for file in sorted(files):
            if not file.endswith(SOURCE_EXTS):
                continue
            path = os.path.join(folder, file)
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            module = owner(os.path.dirname(rel), folders)
            if module is None:
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            deps = modules[module][1]
            for line_no, included in (
                (text.count("\n", 0, m.start()) + 1, m.group(1)) for m in INCLUDE_RE.finditer(text)
            ):
                target = owner(os.path.dirname(included), folders)
                if target is None or target == module or target in deps:
                    continue
                findings.append(
                    f"{root}/{rel}:{line_no}: module {module} includes \"{included}\" of module "
                    f"{target}, which is not in its DEPS"
                )
    for line in findings:
        print(line)
    if findings:
        print(f"module deps: {len(findings)} include(s) of undeclared modules", file=sys.stderr)
        return 1
    print(f"module deps: {len(modules)} modules, every include declared")
    return 0


if __name__ == "__main__":
    sys.exit(main())
