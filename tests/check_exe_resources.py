#!/usr/bin/python3
"""Reads the resources back from the built exe (with Debian's pefile):
the application manifest's settings, the version information, equal to the
product's version, and the icon group with every size from 16 to 256.

usage: check_exe_resources.py EXE VERSION
"""

import struct
import sys
import xml.etree.ElementTree as ET

import pefile

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
ICON_SIZES = {16, 20, 24, 32, 40, 48, 64, 96, 128, 256}
WINDOWS_10 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"  # Windows 11 shares it

NS = {
    "v1": "urn:schemas-microsoft-com:asm.v1",
    "v3": "urn:schemas-microsoft-com:asm.v3",
    "compat": "urn:schemas-microsoft-com:compatibility.v1",
    "ws2005": "http://schemas.microsoft.com/SMI/2005/WindowsSettings",
    "ws2016": "http://schemas.microsoft.com/SMI/2016/WindowsSettings",
    "ws2019": "http://schemas.microsoft.com/SMI/2019/WindowsSettings",
}


def resources(pe):
    """{type: {name or id: bytes of its first language}}"""
    found = {}
    if not hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        return found
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for entry in kind.directory.entries:
            lang = entry.directory.entries[0]
            data = pe.get_data(lang.data.struct.OffsetToData, lang.data.struct.Size)
            found.setdefault(kind.id, {})[entry.id if entry.name is None else str(entry.name)] = data
    return found


def manifest_problems(text):
    problems = []
    root = ET.fromstring(text)
    level = root.find("v3:trustInfo/v3:security/v3:requestedPrivileges/v3:requestedExecutionLevel", NS)
    if level is None or level.get("level") != "asInvoker":
        problems.append("manifest: requestedExecutionLevel is not asInvoker")
    os_ids = {e.get("Id", "").lower() for e in root.findall("compat:compatibility/compat:application/compat:supportedOS", NS)}
    if WINDOWS_10 not in os_ids:
        problems.append(f"manifest: no supportedOS entry for Windows 10 and 11 ({sorted(os_ids)})")
    controls = [a for a in root.findall("v1:dependency/v1:dependentAssembly/v1:assemblyIdentity", NS)
                if a.get("name") == "Microsoft.Windows.Common-Controls"]
    if not controls or controls[0].get("version") != "6.0.0.0":
        problems.append("manifest: no dependency on Common Controls 6.0.0.0")
    settings = root.find("v3:application/v3:windowsSettings", NS)
    if settings is None:
        return problems + ["manifest: no windowsSettings"]
    awareness = settings.find("ws2016:dpiAwareness", NS)
    if awareness is None or awareness.text.split(",")[0].strip() != "PerMonitorV2":
        problems.append("manifest: dpiAwareness does not ask for PerMonitorV2 first")
    aware = settings.find("ws2005:dpiAware", NS)
    if aware is None or aware.text.strip().lower() != "true/pm":
        problems.append("manifest: no dpiAware true/pm for older Windows")
    if settings.find("ws2019:activeCodePage", NS) is not None:
        problems.append("manifest: sets an active code page")
    return problems


def version_problems(pe, version):
    problems = []
    strings = {}
    for info in getattr(pe, "FileInfo", [[]])[0]:
        for table in getattr(info, "StringTable", []):
            strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    wanted = {"ProductName": "ZEL Tunnel", "FileDescription": "ZEL Tunnel",
              "ProductVersion": version, "FileVersion": version,
              "OriginalFilename": "zel-tunnel.exe"}
    for key, value in wanted.items():
        if strings.get(key) != value:
            problems.append(f"version information: {key} is {strings.get(key)!r}, not {value!r}")
    fixed = pe.VS_FIXEDFILEINFO[0] if getattr(pe, "VS_FIXEDFILEINFO", None) else None
    numbers = [int(n) for n in version.split(".")] + [0]
    ms, ls = (numbers[0] << 16) | numbers[1], (numbers[2] << 16) | numbers[3]
    if fixed is None or (fixed.FileVersionMS, fixed.FileVersionLS,
                         fixed.ProductVersionMS, fixed.ProductVersionLS) != (ms, ls, ms, ls):
        problems.append(f"version information: the fixed file version is not {version}.0")
    return problems


def icon_problems(found):
    groups = found.get(RT_GROUP_ICON, {})
    if not groups:
        return ["no icon group"]
    group = groups[min(groups, key=str)]
    _, kind, count = struct.unpack_from("<HHH", group)
    if kind != 1:
        return ["the icon group is no icon"]
    sizes, problems = set(), []
    for i in range(count):
        width, height, _, _, _, bits, size, ident = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
        side = width or 256
        sizes.add(side)
        image = found.get(RT_ICON, {}).get(ident)
        if image is None or len(image) != size:
            problems.append(f"icon {side}: image {ident} is missing or of the wrong length")
        elif bits != 32 or (height or 256) != side:
            problems.append(f"icon {side}: {width}x{height} at {bits} bits")
    if sizes != ICON_SIZES:
        problems.append(f"icon sizes {sorted(sizes)}, not {sorted(ICON_SIZES)}")
    return problems


def main():
    exe, version = sys.argv[1:3]
    pe = pefile.PE(exe)
    found = resources(pe)
    problems = []
    manifest = found.get(RT_MANIFEST, {}).get(1)
    if manifest is None:
        problems.append("no application manifest (RT_MANIFEST 1)")
    else:
        problems += manifest_problems(manifest)
    problems += version_problems(pe, version)
    problems += icon_problems(found)
    if problems:
        sys.exit("\n".join(problems))
    print(f"{exe}: manifest, version {version} and {len(ICON_SIZES)} icon sizes, as expected")


if __name__ == "__main__":
    main()
