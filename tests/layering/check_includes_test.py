#!/usr/bin/env python3
"""The include check passes a tree whose includes follow its links and catches each kind of break
planted in it: an upward include, an include of a module not linked, two modules that link each
other, a device including the VMM layer above it, a legacy device including the virtio module above
it in the same folder, and a VMM source including a host-side module."""

import subprocess
import sys
import tempfile
from pathlib import Path

CHECKER = Path(__file__).with_name("check_includes.py")

# A small tree: base at the bottom, host above it, boxes above host; the VMM links base and images.
TREE = {
    "src/base/CMakeLists.txt": "add_library(tavrok_base fd.cpp)\n",
    "src/base/fd.cpp": '#include "base/fd.hpp"\n',
    "src/base/fd.hpp": "#pragma once\n",
    "src/images/CMakeLists.txt": "add_library(tavrok_images images.cpp)\n",
    "src/images/images.hpp": "#pragma once\n",
    "src/host/CMakeLists.txt": "add_library(tavrok_host error.cpp)\ntarget_link_libraries(tavrok_host PUBLIC tavrok_base)\n",
    "src/host/error.hpp": '#pragma once\n#include "base/fd.hpp"\n',
    "src/boxes/CMakeLists.txt": "add_library(tavrok_boxes store.cpp)\n"
                                "target_link_libraries(tavrok_boxes\n  PUBLIC tavrok_host fmt::fmt)\n",
    "src/boxes/store.cpp": '#include "boxes/store.hpp"\n#include "host/error.hpp"\n#include "base/fd.hpp"\n'
                           '#include <vector>\n',
    "src/vmm/CMakeLists.txt": "add_library(tavrok_vmm vmm.cpp)\n"
                              "target_link_libraries(tavrok_vmm PRIVATE tavrok_base tavrok_images tavrok_devices)\n",
    "src/vmm/vmm.cpp": '#include "base/fd.hpp"\n#include "images/images.hpp"\n#include "devices/bus.hpp"\n',
    "src/devices/CMakeLists.txt": "add_library(tavrok_devices bus.cpp)\nadd_subdirectory(virtio)\n",
    "src/devices/legacy/irqchip.hpp": '#pragma once\n#include "devices/bus.hpp"\n',
    "src/devices/virtio/CMakeLists.txt": "add_library(tavrok_virtio mmio.cpp)\n"
                                         "target_link_libraries(tavrok_virtio PUBLIC tavrok_devices)\n",
    "src/devices/virtio/mmio.cpp": '#include "devices/virtio/mmio.hpp"\n#include "devices/legacy/irqchip.hpp"\n',
}

# Each plant: a file written over the tree, and the text the checker must print for it.
PLANTS = [
    ("upward include", {"src/host/error.cpp": '#include "boxes/store.hpp"\n'},
     'src/host/error.cpp: includes "boxes/store.hpp", but host does not link boxes'),
    ("include of a module not linked", {"src/images/images.cpp": '#include "host/error.hpp"\n'},
     'src/images/images.cpp: includes "host/error.hpp", but images does not link host'),
    ("modules that link each other",
     {"src/host/CMakeLists.txt": "add_library(tavrok_host error.cpp)\n"
                                 "target_link_libraries(tavrok_host PUBLIC tavrok_base PRIVATE tavrok_boxes)\n"},
     "src/boxes and src/host link each other"),
    ("VMM including the host side",
     {"src/vmm/CMakeLists.txt": "add_library(tavrok_vmm vmm.cpp)\n"
                                "target_link_libraries(tavrok_vmm PRIVATE tavrok_base tavrok_host)\n",
      "src/vmm/vmm.cpp": '#include "host/error.hpp"\n'},
     'src/vmm/vmm.cpp: includes "host/error.hpp": the VMM uses no host-side module'),
    ("device including the VMM above it", {"src/devices/bus.cpp": '#include "vmm/vmm.hpp"\n'},
     'src/devices/bus.cpp: includes "vmm/vmm.hpp", but devices does not link vmm'),
    ("legacy device including the virtio module above it in its own folder",
     {"src/devices/legacy/irqchip.hpp": '#pragma once\n#include "devices/virtio/device_error.hpp"\n'},
     'src/devices/legacy/irqchip.hpp: includes "devices/virtio/device_error.hpp", '
     'but devices does not link devices/virtio'),
    ("device including the host side", {"src/devices/bus.cpp": '#include "boxes/store.hpp"\n'},
     'src/devices/bus.cpp: includes "boxes/store.hpp": the VMM uses no host-side module'),
]


def lay_out(root, files):
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def run_checker(root):
    return subprocess.run([sys.executable, str(CHECKER), str(root)], capture_output=True, text=True)


def main():
    failures = []
    with tempfile.TemporaryDirectory() as clean:
        lay_out(Path(clean), TREE)
        result = run_checker(Path(clean))
        if result.returncode != 0:
            failures.append(f"clean tree refused:\n{result.stdout}{result.stderr}")
    for name, files, expected in PLANTS:
        with tempfile.TemporaryDirectory() as planted:
            lay_out(Path(planted), TREE)
            lay_out(Path(planted), files)
            result = run_checker(Path(planted))
            if result.returncode != 1 or expected not in result.stdout.splitlines():
                failures.append(f"{name}: exit {result.returncode}, wanted the line\n  {expected}\n"
                                f"got:\n{result.stdout}{result.stderr}")
    for failure in failures:
        print(failure)
    print(f"{len(PLANTS) + 1 - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
