#!/usr/bin/env python3
"""What the core module is made of, from the linker's map of it
(scripts/package.sh links the module with -Map=<release tree>/core-module.map):
the bytes of code and data each part brings to the file, whisper.cpp with ggml next to
Murmurly's own and the C and C++ runtime's.

    tests/package/module_share.py build-release/core-module.map
"""
import re
import sys

# An input section: " .text.name  0xADDRESS  0xSIZE  file", where a long
# section name puts the rest on the next line.
SECTION = re.compile(r"^ (\.[^\s]+)?\s+0x[0-9a-f]+\s+0x([0-9a-f]+)\s+(\S.*)$")
KEPT = re.compile(r"^\.(text|rodata|data|tdata|init_array|fini_array|gcc_except_table|eh_frame|data\.rel\.ro)")


def part_of(path):
    if re.search(r"/lib(whisper|ggml[\w-]*)\.a\(", path):
        return "whisper.cpp and ggml"
    if path.startswith("/usr/") or path.startswith("/lib"):
        return "C and C++ runtime"
    return "Murmurly"


def main(map_path):
    sizes = {}
    pending = None
    in_memory_map = False
    for line in open(map_path, encoding="utf-8", errors="replace"):
        if line.startswith("Linker script and memory map"):
            in_memory_map = True
            continue
        if not in_memory_map:
            continue
        if line.startswith(" .") and len(line.split()) == 1:
            pending = line.strip()
            continue
        match = SECTION.match(line)
        section = None
        if match:
            section = match.group(1) or pending
        pending = None
        if not match or not section or not KEPT.match(section):
            continue
        size = int(match.group(2), 16)
        part = part_of(match.group(3))
        sizes[part] = sizes.get(part, 0) + size
    total = sum(sizes.values())
    if total == 0:
        sys.exit(f"module_share: no sections found in {map_path}")
    for part, size in sorted(sizes.items(), key=lambda item: -item[1]):
        print(f"{part}: {size / 1e6:.2f} MB ({100 * size / total:.0f} %)")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: module_share.py MAP")
    main(sys.argv[1])
