#!/usr/bin/env python3
"""The release's bill of materials against the files and the build roots.

    sbom_test.py RELEASE SOURCE

Every jar, package and native of RELEASE is in the document with its
SHA-256, as SHA256SUMS has it. Each native is linked, in the document, to
the packages that own the C++ and C runtime archives in the root it was
built in, at the versions that root's dpkg database holds: found here by
the archives' own paths (tools/debian11-root for the Linux libraries, this
machine for the DLL), not by the names the document uses. The JDK owning
javac is the jars' build tool.
"""
import glob
import hashlib
import json
import os
import shutil
import subprocess
import sys

release, source = sys.argv[1:3]
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def dpkg(root, *args):
    return subprocess.run(["dpkg-query", "--admindir=" + os.path.join(root, "var/lib/dpkg"), *args], check=True,
                          capture_output=True, text=True).stdout.strip()


def owner(root, path):
    package = dpkg(root, "-S", path).splitlines()[0].split(": ", 1)[0].split(":")[0]
    return package, dpkg(root, "-W", "-f", "${Version}", package)


def root_of(*args):
    return subprocess.run([os.path.join(source, "tools/debian11-root"), *args], check=True, capture_output=True,
                          text=True).stdout.strip()


documents = glob.glob(os.path.join(release, "quendrax-*.spdx.json"))
if len(documents) != 1:
    sys.exit(f"expected one quendrax-*.spdx.json in {release}, found {documents}")
with open(documents[0], encoding="utf-8") as f:
    document = json.load(f)
check(document.get("spdxVersion") == "SPDX-2.3", "not an SPDX 2.3 document")
check(document.get("dataLicense") == "CC0-1.0", "dataLicense is not CC0-1.0")
packages = {p["SPDXID"]: p for p in document["packages"]}
by_name = {p["name"]: p for p in document["packages"] if "packageFileName" in p}
links = {(r["spdxElementId"], r["relationshipType"], r["relatedSpdxElement"]) for r in document["relationships"]}

# The artifacts: each file's SHA-256, here, in the document and in SHA256SUMS.
sums = {}
with open(os.path.join(release, "SHA256SUMS")) as f:
    for line in f:
        digest, name = line.split()
        sums[name] = digest
with open(documents[0], "rb") as f:
    check(sums.get(os.path.basename(documents[0])) == hashlib.sha256(f.read()).hexdigest(),
          "SHA256SUMS does not hold the bill of materials' SHA-256")
for name in sorted(os.listdir(release)):
    if not name.endswith((".jar", ".deb", ".so", ".dll")):
        continue
    with open(os.path.join(release, name), "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    listed = by_name.get(name)
    check(listed is not None, f"{name} is not in the document")
    if listed:
        value = [c["checksumValue"] for c in listed["checksums"] if c["algorithm"] == "SHA256"]
        check(value == [digest], f"{name}: the document's SHA-256 {value} is not the file's {digest}")
        check(("SPDXRef-DOCUMENT", "DESCRIBES", listed["SPDXID"]) in links, f"the document does not describe {name}")
    check(sums.get(name) == digest, f"{name}: SHA256SUMS has {sums.get(name)}, the file {digest}")
arm64 = by_name.get("linux-aarch64/libQuendrax.so")
check(arm64 is not None, "the arm64 library is not in the document")
if arm64:
    jar = subprocess.run(["unzip", "-p", os.path.join(release, "quendrax.jar"), "linux-aarch64/libQuendrax.so"],
                         check=True, capture_output=True).stdout
    check(arm64["checksums"][0]["checksumValue"] == hashlib.sha256(jar).hexdigest(),
          "the arm64 library's SHA-256 is not that of quendrax.jar's copy")


def one(pattern):
    found = sorted(glob.glob(pattern))
    if len(found) != 1:
        sys.exit(f"expected one {pattern}, found {found}")
    return found[0]


# The runtimes each native links in, found by their archives in its root.
x86_root, arm64_root = root_of(), root_of("aarch64")
expected = {
    "libQuendrax.so": (x86_root, ["usr/lib/gcc/x86_64-linux-gnu/*/libstdc++.a", "usr/lib/gcc/x86_64-linux-gnu/*/libgcc.a"]),
    "linux-aarch64/libQuendrax.so": (arm64_root, ["usr/lib/gcc-cross/aarch64-linux-gnu/*/libstdc++.a",
                                                  "usr/lib/gcc-cross/aarch64-linux-gnu/*/libgcc.a"]),
    "Quendrax.dll": ("/", ["usr/lib/gcc/x86_64-w64-mingw32/*-posix/libstdc++.a",
                           "usr/lib/gcc/x86_64-w64-mingw32/*-posix/libgcc.a",
                           "usr/x86_64-w64-mingw32/lib/libmingwex.a", "usr/x86_64-w64-mingw32/lib/libwinpthread.a"]),
}


def components_of(native, relationship):
    ident = by_name[native]["SPDXID"] if native in by_name else None
    return [packages[b] for (a, kind, b) in links if a == ident and kind == relationship]


def purl_package(component):
    refs = [r["referenceLocator"] for r in component.get("externalRefs", []) if r["referenceType"] == "purl"]
    return refs[0].split("/")[-1].split("@")[0] if refs else None


for native, (root, patterns) in expected.items():
    linked = components_of(native, "STATIC_LINK")
    for pattern in patterns:
        path = "/" + os.path.relpath(one(os.path.join(root, pattern)), root)
        package, version = owner(root, path)
        matching = [c for c in linked if purl_package(c) == package]
        check(matching, f"{native}: no component for {package}, which owns {path} in its root")
        for c in matching:
            check(c["versionInfo"] == version, f"{native}: {package} is {c['versionInfo']} in the document, "
                  f"{version} in the root")
            check(c.get("licenseDeclared", "NOASSERTION") != "NOASSERTION", f"{c['name']} has no license")
    check(len(linked) >= 2, f"{native}: {len(linked)} runtimes linked")

javac = os.path.realpath(shutil.which("javac"))
jdk_package, jdk_version = owner("/", javac)
for jar in ("quendrax.jar", "quendrax-api.jar", "quendrax-testkit.jar"):
    ident = by_name[jar]["SPDXID"] if jar in by_name else None
    tools = [packages[a] for (a, kind, b) in links if b == ident and kind == "BUILD_TOOL_OF"]
    check([purl_package(t) for t in tools] == [jdk_package], f"{jar}: built by {[t['name'] for t in tools]}")
    check(all(t["versionInfo"] == jdk_version for t in tools), f"{jar}: the JDK's version is not {jdk_version}")

if failures:
    print("\n".join(failures), file=sys.stderr)
    sys.exit(1)
print(f"{len(by_name)} artifacts and {len(packages) - len(by_name)} components as the files and the roots have them")
