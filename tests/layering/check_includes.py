#!/usr/bin/env python3
"""Checks that every module includes only itself and the modules it links, so dependencies point
one way (no two modules link each other), and that the VMM (src/vmm_base, src/devices, src/vmm)
includes nothing of the host side.

A module is a directory under src/ whose CMakeLists.txt declares a library; a source belongs to
the deepest such directory that holds it, and an include "a/b/c.hpp" names the deepest module that
is a prefix of "a/b". A module may include a module that its libraries link, directly or through
others (target_link_libraries, PUBLIC, PRIVATE or INTERFACE alike).

The VMM's folders are layers too: src/vmm_base under src/devices under src/vmm, each linking only
those below it, and the same holds between the modules of one folder (src/devices, with the buses,
the legacy devices and the interrupt controllers, under src/devices/virtio). Within a module it
layers itself by library (see each CMakeLists.txt). Besides these, the VMM includes only the base
toolkit and the image symbols.

Usage: check_includes.py ROOT      exits 1 and prints each offending line when a rule is broken.
"""

import re
import sys
from pathlib import Path

# Modules that the VMM may use besides its own: the dependency-free toolkit and the image symbols.
VMM_MODULES = ("vmm_base", "devices", "vmm")
VMM_MAY_USE = ("base", "images")

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
ADD_LIBRARY = re.compile(r"add_library\(\s*([A-Za-z0-9_]+)")
LINK = re.compile(r"target_link_libraries\(\s*([A-Za-z0-9_]+)([^)]*)\)", re.DOTALL)
SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".cc", ".c", ".inc"}


def in_vmm(module):
    return module.split("/")[0] in VMM_MODULES


def strip_comments(text):
    return "\n".join(line.split("#", 1)[0] for line in text.splitlines())


def read_modules(src):
    """Module name (path relative to src/) -> its library names, and library -> linked names."""
    modules = {}
    links = {}
    for cmake in sorted(src.rglob("CMakeLists.txt")):
        text = strip_comments(cmake.read_text())
        names = ADD_LIBRARY.findall(text)
        if not names:
            continue
        module = cmake.parent.relative_to(src).as_posix()
        modules[module] = set(names)
        for target, rest in LINK.findall(text):
            links.setdefault(target, set()).update(re.findall(r"[A-Za-z0-9_:]+", rest))
    return modules, links


def module_of(path, modules):
    """The deepest module that is `path` or holds it; None outside every module."""
    parts = path.split("/")
    for length in range(len(parts), 0, -1):
        candidate = "/".join(parts[:length])
        if candidate in modules:
            return candidate
    return None


def reachable(module, modules, links):
    """Every library that `module`'s libraries link, directly or through others."""
    seen = set()
    pending = list(modules[module])
    while pending:
        name = pending.pop()
        for linked in links.get(name, ()):
            if linked not in seen:
                seen.add(linked)
                pending.append(linked)
    return seen


def check(root):
    src = root / "src"
    modules, links = read_modules(src)
    library_module = {name: module for module, names in modules.items() for name in names}
    allowed = {}
    for module in modules:
        allowed[module] = {module} | {library_module[n] for n in reachable(module, modules, links)
                                      if n in library_module}
    problems = []
    for module in sorted(modules):
        for other in sorted(allowed[module]):
            if other != module and module in allowed[other] and module < other:
                problems.append(f"src/{module} and src/{other} link each other")
    for path in sorted(src.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        relative = path.relative_to(src).as_posix()
        owner = module_of(str(Path(relative).parent.as_posix()), modules)
        if owner is None:
            continue
        for included in INCLUDE.findall(path.read_text(errors="replace")):
            target = module_of(str(Path(included).parent.as_posix()), modules)
            if target is None or target == owner:
                continue
            if in_vmm(owner):
                if target.split("/")[0] not in VMM_MODULES + VMM_MAY_USE:
                    problems.append(f'src/{relative}: includes "{included}": the VMM uses no host-side module')
                elif in_vmm(target) and target not in allowed[owner]:
                    problems.append(f'src/{relative}: includes "{included}", but {owner} does not link {target}')
            elif target not in allowed[owner]:
                problems.append(f'src/{relative}: includes "{included}", but {owner} does not link {target}')
    return problems


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    problems = check(Path(argv[1]))
    for problem in problems:
        print(problem)
    print(f"{len(problems)} upward or unlinked includes")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
